// The user's commands and the factory commands they are copied from.
#ifndef ZEL_DB_ZEL_COMMAND_H_
#define ZEL_DB_ZEL_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/zel_command.h"
#include "utils/pair.h"

namespace db {

extern const std::string SELECT_ZEL_COMMAND_QUERY;

// Inserts a command with a new UUID id; the database assigns its local id,
// never reusing one. Returns the id.
base::Result<std::string> CreateZelCommand(std::int64_t userId, const std::string& commandType,
                                           const std::string& name, const std::string& path,
                                           const std::string& params, std::int64_t linkedApplicationId);
// The local id and the owner never change.
base::Error UpdateZelCommand(const domains::ZelCommand& command);
base::Error UpdateZelCommandParams(const std::string& id, const std::string& params);
// Deletes the command's bindings, then the command, in one transaction.
base::Error DeleteZelCommand(const std::string& id);
// Removes a deleted configuration from the current user's "deploy_configs"
// commands: a command left with no configuration is deleted, one that lost
// entries is stored as {"configIds":[...]}, any other is left untouched. A
// command whose parameters do not parse is logged and skipped. One
// transaction.
base::Error DeleteFromZelCommandsReferencesForConfig(const std::string& configId);
// No row: an empty record and no error.
base::Result<domains::ZelCommand> FindZelCommandById(const std::string& id);
base::Result<domains::ZelCommand> FindZelCommandByLocalId(std::int64_t localId);
base::Result<std::vector<domains::ZelCommand>> ZelCommandsForUser(std::int64_t userId);
// 0 with the failure when the lookup fails.
base::Result<std::int64_t> ZelCommandGetLocalIdById(const std::string& id);
// Copies a factory command to the user's commands; returns the new id.
base::Result<std::string> copyInitialZelCommandToZelCommands(std::int64_t initialId, std::int64_t userId);
// The user's commands bound by the given bindings. The ids are bound
// parameters, in statements of at most kMaxIdsPerStatement each; an empty
// list reads nothing.
inline constexpr std::size_t kMaxIdsPerStatement = 500;
base::Result<std::vector<domains::ZelCommand>> getZelCommandsForBindingIds(std::int64_t userId,
                                                                          const std::vector<std::int64_t>& bindingIds);
std::string convertIntArrayToJoinedString(const std::vector<std::int64_t>& values, const std::string& separator);
// "?,?,?" for n placeholders.
std::string Placeholders(std::size_t n);

base::Result<domains::ZelCommand> transformToZelCommand(const Row& row);
base::Result<utils::Pair<std::string, std::string>> transformToIdParamStrPair(const Row& row);

}  // namespace db

#endif  // ZEL_DB_ZEL_COMMAND_H_
