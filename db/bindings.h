// Key bindings of configurations and the factory bindings new
// configurations receive.
//
// Statements that select bindings by configuration id see only the current
// user's rows: every user's copy of an immutable configuration has the same
// id, and one user's changes must never reach another's copy.
#ifndef ZEL_DB_BINDINGS_H_
#define ZEL_DB_BINDINGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/binding.h"
#include "domains/configuration.h"
#include "domains/json_list.h"

namespace db {

// Inserts one binding of the current user; empty playback options are
// stored as the default text. Returns the row id.
base::Result<std::int64_t> CreateBinding(const domains::Binding& binding);
// Replaces the configuration's bindings with the given ones, in one
// transaction: a failing insert leaves the previous bindings in place.
base::Error setBindingsForConfig(const std::string& configId, const std::vector<domains::Binding>& bindings);
base::Error removeBindingsForConfig(const std::string& configId);
base::Error deleteBindingsForConfig(const std::string& configId);
base::Error deleteBindingsForMacro(const std::string& macroId);
base::Error deleteBindingsForZelCommand(const std::string& commandId);

// The configuration's bindings that name an action; others are left out
// (with a debug line).
base::Result<std::vector<domains::Binding>> BindingsForConfig(const std::string& configId);
base::Result<std::vector<domains::Binding>> findAllBindingsByType(const std::string& type);
base::Result<std::vector<std::string>> FindConfigsByMacro(const std::string& id);
base::Result<std::vector<domains::MacroBindingWithEvents>> MacrosBindingsWithEventsForConfig(
    const std::string& configId);
base::Result<std::vector<domains::MacroBindingWithEvents>> MacrosBindingsWithEventsForConfigAndMacro(
    const std::string& configId, const std::string& macroId);
base::Result<std::vector<domains::TransparentMacroBinding>> TransparentMacroBindingsForConfig(
    const std::string& configId);
base::Result<std::vector<domains::OSMacroBinding>> OSMacroBindingsForConfig(const std::string& configId);
base::Result<std::vector<domains::ZelCommandBinding>> ZelCommandBindingsForConfig(const std::string& configId);

// Factory bindings, their commands copied to the user's commands; absent
// (null) when no row matches.
using BindingList = base::Result<domains::OptionalList<domains::Binding>>;
BindingList LoadInitialBindingsForDevice(std::int64_t userId, std::int64_t deviceId);
BindingList LoadInitialBindingsForImmutableConfig(std::int64_t userId, std::int64_t immutableConfigId);
BindingList LoadInitialBindingsForInitialConfig(std::int64_t userId, std::int64_t initialConfigId);
BindingList LoadInitialBindingsForNewConfig(std::int64_t userId, std::int64_t deviceId);

// Puts real configuration ids in place of the placeholders in the
// parameters of the commands bound in the configurations.
base::Error UpdateZelCommandParamsForConfigurationSet(std::int64_t userId, std::int64_t deviceId,
                                                      const std::vector<domains::Configuration>& configurations,
                                                      const std::string& defaultConfigId,
                                                      const std::map<std::int64_t, std::string>& initialConfigIds);
// Replaces every complete occurrence of each placeholder (one not followed
// by a decimal digit).
std::string ReplacePlaceholders(const std::string& text, const std::map<std::string, std::string>& table);

base::Result<domains::Binding> transformToBinding(const Row& row);
// The columns transformToBinding reads, as "select ... from bindings ".
extern const std::string SELECT_BINDING_QUERY;
// Whether a stored binding names an action; logs the debug line when not.
bool IsUsableBinding(const domains::Binding& binding);
base::Result<domains::InitialBinding> transformToInitialBinding(const Row& row);

}  // namespace db

#endif  // ZEL_DB_BINDINGS_H_
