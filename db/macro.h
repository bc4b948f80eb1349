// The user's macros.
#ifndef ZEL_DB_MACRO_H_
#define ZEL_DB_MACRO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/macro.h"

namespace db {

base::Result<std::string> CreateMacro(std::int64_t userId, const std::string& name, const std::string& events,
                                      const std::string& recordingOptions);
base::Error UpdateMacro(const domains::Macro& macro);
base::Error UpdateMacroCloudLastUpdatedTime(const std::string& id, const std::string& stamp);
base::Result<std::vector<domains::Macro>> MacrosForUser(std::int64_t userId, bool includeDeleted);
// No row: an empty record and no error.
base::Result<domains::Macro> FindMacroById(const std::string& id);
// Deletes the macro's bindings and marks it deleted, in one transaction.
base::Error DeleteMacro(const std::string& id);
base::Result<std::vector<domains::Macro>> FindNewMacros();
base::Error MarkMacroAsNew(const std::string& id);
base::Error ClearNewMacroFlags();
base::Result<bool> IsMacroNameAvailable(const std::string& name, const std::string& macroId, std::int64_t userId);
base::Error ReplaceMacroId(const std::string& oldId, const std::string& newId);

base::Result<domains::Macro> transformToMacro(const Row& row);

}  // namespace db

#endif  // ZEL_DB_MACRO_H_
