/*
 * Keeps the zel_commands table: creating, changing, finding and deleting a user's commands and
 * copying factory ones. Reads share one column list and one row converter, so the two have to
 * change together. Single-record finds go through FirstCommand, which turns a missing row into an
 * empty record. Both deletes run in InTransaction; removing a configuration reads the user's
 * deploy commands, then rewrites or deletes each through the same functions other callers use.
 * Failures come back in the error part of a result, so check that before using the value.
 */
#include "db/zel_command.h"

#include <nlohmann/json.hpp>

#include "db/bindings.h"
#include "db/configuration.h"
#include "db/statements.h"
#include "logger/logger.h"

namespace db {

// The text stops before FROM, with a trailing space, so that each reader can append its own table
// and condition. The column order is the order in which transformToZelCommand scans.
const std::string SELECT_ZEL_COMMAND_QUERY =
    "SELECT id, local_id, user_id, command_type, display_name, path, params, linked_application_id ";

// Scan fills by position: a column added to the query needs a field here in the same place. The
// record is returned even when Scan fails, so its fields mean nothing until the error has been
// checked.
base::Result<domains::ZelCommand> transformToZelCommand(const Row& row) {
  domains::ZelCommand c;
  base::Error err =
      row.Scan(c.Id, c.LocalId, c.UserId, c.CommandType, c.DisplayName, c.Path, c.Params, c.LinkedApplicationId);
  return base::Result<domains::ZelCommand>(std::move(c), err);
}

base::Result<utils::Pair<std::string, std::string>> transformToIdParamStrPair(const Row& row) {
  utils::Pair<std::string, std::string> p;
  base::Error err = row.Scan(p.First, p.Second);
  return base::Result<utils::Pair<std::string, std::string>>(std::move(p), err);
}

base::Result<std::string> CreateZelCommand(std::int64_t userId, const std::string& commandType,
                                           const std::string& name, const std::string& path,
                                           const std::string& params, std::int64_t linkedApplicationId) {
  // The statement names neither id nor local_id: InsertUID supplies the first, the database the
  // second.
  return InsertUID(
      "insert into zel_commands(user_id, command_type, display_name, path, params, linked_application_id) values "
      "(?, ?, ?, ?, ?, ?)",
      Params(userId, commandType, name, path, params, linkedApplicationId));
}

// user_id and local_id are absent from the SET list, so changes a caller made to those two fields
// are ignored. The id comes last in Params because its placeholder is in the WHERE clause.
base::Error UpdateZelCommand(const domains::ZelCommand& c) {
  return UpdateQuery(
      "update zel_commands set command_type = ?, display_name = ?, path = ?, params = ?, linked_application_id = ? "
      "where id = ?",
      Params(c.CommandType, c.DisplayName, c.Path, c.Params, c.LinkedApplicationId, c.Id));
}

base::Error UpdateZelCommandParams(const std::string& id, const std::string& params) {
  return UpdateQuery("update zel_commands set params = ? where id = ?", Params(params, id));
}

base::Error DeleteZelCommand(const std::string& id) {
  return InTransaction([&]() -> base::Error {
    // Bindings go first, while the command they refer to still exists; if that fails, the command
    // is not touched.
    if (auto err = deleteBindingsForZelCommand(id); err.failed()) return err;
    return DeleteQuery("DELETE FROM zel_commands WHERE id = ?", Params(id));
  });
}

namespace {

// The "configIds" of a deploy command's parameters; an error when the text
// is not a JSON object or an entry is not a text. A missing list is empty.
base::Result<std::vector<std::string>> DeployConfigIds(const std::string& params) {
  // With exceptions switched off, bad JSON gives a discarded value, which the next line turns into
  // an error.
  nlohmann::json doc = nlohmann::json::parse(params, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Error("the parameters are not a JSON object");
  std::vector<std::string> ids;
  auto it = doc.find("configIds");
  // The caller deletes a command whose list is empty, so {"other":1} and {"configIds":null} both
  // lead to a deletion.
  if (it == doc.end() || it->is_null()) return ids;
  if (!it->is_array()) return base::Error("\"configIds\" is not a list");
  for (const auto& entry : *it) {
    // One bad entry fails the whole list: [1,"B"] gives an error rather than "B" alone, and the
    // caller then leaves that command as it is.
    if (!entry.is_string()) return base::Error("an entry of \"configIds\" is not a text");
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

}  // namespace

base::Error DeleteFromZelCommandsReferencesForConfig(const std::string& configId) {
  return InTransaction([&]() -> base::Error {
    // The rows are collected before the loop starts, so the updates and deletes below do not
    // disturb a running query.
    auto pairs = QueryRows<utils::Pair<std::string, std::string>>(
        "select id, params from zel_commands where command_type = ? and user_id = " + std::string(kCurrentUserId),
        Params("deploy_configs"), transformToIdParamStrPair);
    if (pairs.error.failed()) return pairs.error;
    for (const auto& [id, params] : pairs.value) {
      auto ids = DeployConfigIds(params);
      if (ids.error.failed()) {
        // One broken command must not keep every configuration from being
        // deleted.
        logger::Error("Skipping deploy command {} with unreadable parameters: {}\r\n", id, ids.error.message());
        continue;
      }
      std::vector<std::string> kept;
      // Moving the strings out empties them but leaves the length of ids.value unchanged, and the
      // size comparison below relies on that.
      for (auto& c : ids.value) {
        if (c != configId) kept.push_back(std::move(c));
      }
      if (kept.empty()) {
        // Also reached when the list was empty from the start, not just when configId was its last
        // entry. DeleteZelCommand calls InTransaction inside the one already running, so
        // InTransaction has to allow nesting.
        if (auto err = DeleteZelCommand(id); err.failed()) return err;
      } else if (kept.size() < ids.value.size()) {
        // Reached when at least one entry was dropped: removing "B" from ["B","B","C"] keeps 1 of
        // 3, and {"configIds":["C"]} is stored. The object is built from the list alone, so other
        // keys of the old parameters are not carried over.
        nlohmann::json doc = {{"configIds", kept}};
        if (auto err = UpdateZelCommandParams(id, doc.dump()); err.failed()) return err;
      }
    }
    return {};
  });
}

namespace {

// A missing row is not a failure here: callers recognise it by the empty Id of the record. If
// several rows match, the first one wins.
base::Result<domains::ZelCommand> FirstCommand(const std::string& sql, const Values& values) {
  auto r = QueryRows<domains::ZelCommand>(sql, values, transformToZelCommand);
  if (r.error.failed()) return base::Result<domains::ZelCommand>(domains::ZelCommand(), r.error);
  if (r.value.empty()) return domains::ZelCommand();
  return std::move(r.value.front());
}

}  // namespace

base::Result<domains::ZelCommand> FindZelCommandById(const std::string& id) {
  return FirstCommand(SELECT_ZEL_COMMAND_QUERY + "FROM zel_commands WHERE id = ?", Params(id));
}

base::Result<domains::ZelCommand> FindZelCommandByLocalId(std::int64_t localId) {
  return FirstCommand(SELECT_ZEL_COMMAND_QUERY + "FROM zel_commands WHERE local_id = ?", Params(localId));
}

base::Result<std::vector<domains::ZelCommand>> ZelCommandsForUser(std::int64_t userId) {
  return QueryList<domains::ZelCommand>(SELECT_ZEL_COMMAND_QUERY + "FROM zel_commands WHERE user_id = ?",
                                          Params(userId), transformToZelCommand);
}

// For an unknown id the result is the LocalId of an empty record, 0, without an error.
base::Result<std::int64_t> ZelCommandGetLocalIdById(const std::string& id) {
  auto c = FindZelCommandById(id);
  if (c.error.failed()) return base::Result<std::int64_t>(0, c.error);
  return c.value.LocalId;
}

// Unlike the finds above, an unknown initialId is an error, since QueryRow reports that no row was
// found; nothing is inserted then. The copy starts with linked application 0.
base::Result<std::string> copyInitialZelCommandToZelCommands(std::int64_t initialId, std::int64_t userId) {
  std::int64_t id = 0;
  std::string type, name, path, params;
  if (auto err = QueryRow("select id, command_type, display_name, path, params from initial_zel_commands where id = ?",
                          Params(initialId), id, type, name, path, params);
      err.failed()) {
    return base::Result<std::string>(std::string(), err);
  }
  return CreateZelCommand(userId, type, name, path, params, 0);
}

// Each placeholder takes at most two characters, so the reserve covers the text: n = 3 gives
// "?,?,?", 5 of 6 reserved. n = 0 gives an empty text.
std::string Placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// With 1200 ids the loop runs three times, for 500, 500 and 200 ids. A failing chunk discards what
// the earlier ones found, so a caller gets no partial list.
base::Result<std::vector<domains::ZelCommand>> getZelCommandsForBindingIds(std::int64_t userId,
                                                                          const std::vector<std::int64_t>& bindingIds) {
  std::vector<domains::ZelCommand> out;
  for (std::size_t start = 0; start < bindingIds.size(); start += kMaxIdsPerStatement) {
    std::size_t n = std::min(kMaxIdsPerStatement, bindingIds.size() - start);
    Values values;
    // One more than the ids, because userId is bound first, matching the first placeholder; a full
    // chunk binds 501 values.
    values.reserve(n + 1);
    values.emplace_back(userId);
    for (std::size_t i = 0; i < n; ++i) values.emplace_back(bindingIds[start + i]);
    auto r = QueryRows<domains::ZelCommand>(
        SELECT_ZEL_COMMAND_QUERY +
            " from zel_commands where user_id = ? and id in (select zel_command_id from bindings b where b.id in (" +
            Placeholders(n) + "))",
        values, transformToZelCommand);
    if (r.error.failed()) return base::Result<std::vector<domains::ZelCommand>>({}, r.error);
    // A command bound from bindings of two chunks is listed once.
    for (auto& c : r.value) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o.Id == c.Id;
      if (!seen) out.push_back(std::move(c));
    }
  }
  return out;
}

std::string convertIntArrayToJoinedString(const std::vector<std::int64_t>& values, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace db
