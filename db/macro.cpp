/*
 * Stores macros as rows of one table and turns rows back into records. Reads of whole records
 * share kSelect and go through List to transformToMacro, so the column list and the Scan call have
 * to change together. Deleting hides a macro by setting is_deleted, and a query that should leave
 * such rows out has to say so itself.
 */
#include "db/macro.h"

#include "db/bindings.h"
#include "db/statements.h"

namespace db {

namespace {

// The order has to match the Scan in transformToMacro, which fills by position. The space at the
// end lets callers append their where clause directly.
const std::string kSelect =
    "select id, name, events, recording_options, cloud_last_updated_at, is_deleted from macros ";

base::Result<std::vector<domains::Macro>> List(const std::string& sql, const Values& values) {
  return QueryList<domains::Macro>(sql, values, transformToMacro);
}

}  // namespace

base::Result<domains::Macro> transformToMacro(const Row& row) {
  domains::Macro m;
  base::Error err = row.Scan(m.Id, m.Name, m.Events, m.RecordingOptions, m.CloudLastUpdatedAt, m.IsDeleted);
  return base::Result<domains::Macro>(std::move(m), err);
}

base::Result<std::string> CreateMacro(std::int64_t userId, const std::string& name, const std::string& events,
                                      const std::string& recordingOptions) {
  return InsertUID("insert into macros(user_id, name, events, recording_options) values (?, ?, ?, ?)",
                   Params(userId, name, events, recordingOptions));
}

// Leaves cloud_last_updated_at and is_new alone; they have their own functions below.
base::Error UpdateMacro(const domains::Macro& m) {
  return UpdateQuery("update macros set name = ?, events = ?, recording_options = ?, is_deleted = ? where id = ?",
                     Params(m.Name, m.Events, m.RecordingOptions, m.IsDeleted, m.Id));
}

base::Error UpdateMacroCloudLastUpdatedTime(const std::string& id, const std::string& stamp) {
  // Stops on a failed read. An unknown id is not an error for FindMacroById, so it goes on to the
  // update.
  if (auto found = FindMacroById(id); found.error.failed()) return found.error;
  return UpdateQuery("update macros set cloud_last_updated_at = ? where id = ?", Params(stamp, id));
}

base::Result<std::vector<domains::Macro>> MacrosForUser(std::int64_t userId, bool includeDeleted) {
  // Without deleted macros the text ends in "where user_id = ? and is_deleted = 0"; the parameter
  // is the same in both cases.
  return List(kSelect + "where user_id = ?" + (includeDeleted ? "" : " and is_deleted = 0"), Params(userId));
}

base::Result<domains::Macro> FindMacroById(const std::string& id) {
  auto r = List(kSelect + "where id = ?", Params(id));
  if (r.error.failed()) return base::Result<domains::Macro>(domains::Macro(), r.error);
  // Has to come before front(), which is undefined on an empty vector.
  if (r.value.empty()) return domains::Macro();
  return std::move(r.value.front());
}

base::Error DeleteMacro(const std::string& id) {
  return InTransaction([&]() -> base::Error {
    // Returning the error here skips the update, so a macro whose bindings could not be removed is
    // not marked as deleted.
    if (auto err = deleteBindingsForMacro(id); err.failed()) return err;
    return UpdateQuery("update macros set is_deleted = 1 where id = ?", Params(id));
  });
}

base::Result<std::vector<domains::Macro>> FindNewMacros() { return List(kSelect + "where is_new = 1", {}); }

base::Error MarkMacroAsNew(const std::string& id) {
  if (auto found = FindMacroById(id); found.error.failed()) return found.error;
  return UpdateQuery("update macros set is_new = 1 where id = ?", Params(id));
}

// Has no where clause, so the flags of all users are cleared.
base::Error ClearNewMacroFlags() { return UpdateQuery("update macros set is_new = 0", {}); }

// Ignores upper and lower case, so "Copy" blocks "copy". Leaving out macroId lets a macro keep its
// own name, and a deleted macro's name is free again. A failed query gives false with the error.
base::Result<bool> IsMacroNameAvailable(const std::string& name, const std::string& macroId, std::int64_t userId) {
  std::int64_t count = 0;
  base::Error err = QueryRow(
      "select count(*) from macros where user_id = ? and is_deleted = 0 and id != ? and lower(name) = lower(?)",
      Params(userId, macroId, name), count);
  return base::Result<bool>(err.ok() && count == 0, err);
}

base::Error ReplaceMacroId(const std::string& oldId, const std::string& newId) {
  // The new id is bound first, since it belongs to the set clause.
  return UpdateQuery("update macros set id = ? where id = ?", Params(newId, oldId));
}

}  // namespace db
