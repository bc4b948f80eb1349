/*
 * Stores and reads key bindings, turns factory rows into bindings for a user, and fills real
 * configuration ids into command parameters. Each read pairs a select text with a function that
 * scans the row by position, so columns and scan order have to change together. Factory bindings
 * come back without a row id or configuration id; saving them through setBindingsForConfig
 * supplies the latter, and the database assigns the former. Placeholder replacement finds commands
 * by binding row id, so it has to come after the bindings are saved and read back.
 */
#include "db/bindings.h"

#include "db/configuration.h"
#include "db/statements.h"
#include "db/zel_command.h"
#include "logger/logger.h"

namespace db {

namespace {

// Starts with " and", so it fits only after an existing where condition. The user is part of the
// SQL text and not a parameter, so the parameter lists below do not include it.
const std::string kOwnRows = " and user_id = " + std::string(kCurrentUserId);
}  // namespace

// The trailing space lets callers append "where ..." directly. The column order is the one
// transformToBinding scans.
const std::string SELECT_BINDING_QUERY =
    "select id, config_id, trigger_data, type, macro_id, zel_command_id, transparent_macro_data, "
    "playback_options_data, os_macro_type, is_passthrough from bindings ";

namespace {

const std::string& kSelectBinding = SELECT_BINDING_QUERY;

}  // namespace

// The value is returned together with any scan error, so a caller has to look at the error before
// using the binding.
base::Result<domains::Binding> transformToBinding(const Row& row) {
  domains::Binding b;
  base::Error err = row.Scan(b.Id, b.ConfigId, b.TriggerData, b.Type, b.MacroId, b.ZelCommandId,
                             b.TransparentMacroData, b.PlaybackOptionsData, b.OSMacroType, b.IsPassthrough);
  return base::Result<domains::Binding>(std::move(b), err);
}

// Matches the seven columns selected in loadInitialBindings, which have no configuration, macro or
// OS macro among them.
base::Result<domains::InitialBinding> transformToInitialBinding(const Row& row) {
  domains::InitialBinding b;
  base::Error err = row.Scan(b.Id, b.TriggerData, b.Type, b.InitialZelCommandId, b.TransparentMacroData,
                             b.PlaybackOptionsData, b.IsPassthrough);
  return base::Result<domains::InitialBinding>(std::move(b), err);
}

// Ten columns but nine parameters: user_id is filled by the SQL text. The binding's own Id is not
// written, so saving a binding that was read earlier makes a row with a new id.
base::Result<std::int64_t> CreateBinding(const domains::Binding& b) {
  return Insert(
      "insert into bindings(config_id, trigger_data, type, macro_id, zel_command_id, transparent_macro_data, "
      "playback_options_data, os_macro_type, is_passthrough, user_id) values (?, ?, ?, ?, ?, ?, ?, ?, ?, " +
          std::string(kCurrentUserId) + ")",
      Params(b.ConfigId, b.TriggerData, b.Type, b.MacroId, b.ZelCommandId, b.TransparentMacroData,
             b.PlaybackOptionsData.empty() ? std::string(domains::kDefaultPlaybackOptions) : b.PlaybackOptionsData,
             b.OSMacroType, b.IsPassthrough));
}

base::Error removeBindingsForConfig(const std::string& configId) {
  return DeleteQuery("delete from bindings where config_id = ?" + kOwnRows, Params(configId));
}

base::Error deleteBindingsForConfig(const std::string& configId) { return removeBindingsForConfig(configId); }

base::Error setBindingsForConfig(const std::string& configId, const std::vector<domains::Binding>& bindings) {
  return InTransaction([&]() -> base::Error {
    // The old rows have to go first. The deletion selects by configuration, so run after the
    // inserts it would remove the new rows too.
    if (auto err = removeBindingsForConfig(configId); err.failed()) return err;
    // Taken by value because ConfigId is overwritten while the caller's list is const. Bindings
    // read from one configuration can thus be stored under another.
    for (domains::Binding b : bindings) {
      b.ConfigId = configId;
      if (auto r = CreateBinding(b); r.error.failed()) return r.error;
    }
    return {};
  });
}

namespace {

// Reads all bindings of the type, then deletes the matching ones by row id. The flag picks the
// compared field: with type "macro" and true it is MacroId, otherwise ZelCommandId. A row of
// another type stays even if it carries the same id.
base::Error DeleteBindingsOfTypeFor(const std::string& type, const std::string& id, bool byMacro) {
  return InTransaction([&]() -> base::Error {
    auto all = findAllBindingsByType(type);
    if (all.error.failed()) return all.error;
    for (const auto& b : all.value) {
      if ((byMacro ? b.MacroId : b.ZelCommandId) != id) continue;
      // An error ends the walk and is returned from the transaction body, so the remaining matches
      // are not tried.
      if (auto err = DeleteQuery("delete from bindings where id = ?", Params(b.Id)); err.failed()) return err;
    }
    return {};
  });
}

}  // namespace

base::Error deleteBindingsForMacro(const std::string& macroId) {
  return DeleteBindingsOfTypeFor("macro", macroId, true);
}

base::Error deleteBindingsForZelCommand(const std::string& commandId) {
  return DeleteBindingsOfTypeFor("zel_command", commandId, false);
}

// Unusable rows are filtered after reading, so the result can be shorter than the number of stored
// rows; they are skipped here, not deleted.
base::Result<std::vector<domains::Binding>> BindingsForConfig(const std::string& configId) {
  auto r = QueryRows<domains::Binding>(kSelectBinding + "where config_id = ?" + kOwnRows, Params(configId),
                                       transformToBinding);
  if (r.error.failed()) return base::Result<std::vector<domains::Binding>>({}, r.error);
  std::vector<domains::Binding> out;
  out.reserve(r.value.size());
  for (auto& b : r.value) {
    if (IsUsableBinding(b)) out.push_back(std::move(b));
  }
  return out;
}

// A macro or command id is enough, whatever the type. Without either, only the two types that keep
// their action in the binding itself pass: "os_macro" with no ids is usable, "macro" with no ids
// is not.
bool IsUsableBinding(const domains::Binding& b) {
  if (!b.MacroId.empty() || !b.ZelCommandId.empty() || b.Type == "transparent_macro" || b.Type == "os_macro") {
    return true;
  }
  logger::Debug("Not appending binding because it is being recognized as borked");
  return false;
}

// Has no user condition, unlike the selections by configuration id.
base::Result<std::vector<domains::Binding>> findAllBindingsByType(const std::string& type) {
  return QueryList<domains::Binding>(kSelectBinding + "where type = ?", Params(type), transformToBinding);
}

// The one id is bound to both placeholders, so this serves macros and commands alike. A
// configuration appears once per matching binding, so the list may hold duplicates.
base::Result<std::vector<std::string>> FindConfigsByMacro(const std::string& id) {
  return QueryList<std::string>("select config_id from bindings where macro_id = ? or zel_command_id = ?",
                                            Params(id, id), TransformToString);
}

namespace {

// Shared by both macro queries below; the events come from the macros table, the other three
// values from the binding.
base::Result<domains::MacroBindingWithEvents> transformToMacroBindingsWithEvents(const Row& row) {
  domains::MacroBindingWithEvents b;
  base::Error err = row.Scan(b.TriggerData, b.Events, b.PlaybackOptionsData, b.IsPassthrough);
  return base::Result<domains::MacroBindingWithEvents>(std::move(b), err);
}

base::Result<domains::TransparentMacroBinding> transformToTransparentMacroBinding(const Row& row) {
  domains::TransparentMacroBinding b;
  base::Error err = row.Scan(b.TriggerData, b.TransparentMacroData, b.PlaybackOptionsData, b.IsPassthrough);
  return base::Result<domains::TransparentMacroBinding>(std::move(b), err);
}

base::Result<domains::OSMacroBinding> transformToOSMacroBinding(const Row& row) {
  domains::OSMacroBinding b;
  base::Error err = row.Scan(b.TriggerData, b.OSMacroType, b.PlaybackOptionsData, b.IsPassthrough);
  return base::Result<domains::OSMacroBinding>(std::move(b), err);
}

base::Result<domains::ZelCommandBinding> transformToZelCommandBinding(const Row& row) {
  domains::ZelCommandBinding b;
  base::Error err = row.Scan(b.TriggerData, b.ZelCommandId, b.PlaybackOptionsData, b.IsPassthrough);
  return base::Result<domains::ZelCommandBinding>(std::move(b), err);
}

// The counterpart of kOwnRows for joins, where the column has to be tied to the bindings alias
// "b".
const std::string kOwnBindings = " and b.user_id = " + std::string(kCurrentUserId);

}  // namespace

// The inner join leaves out a binding whose macro row is absent or marked as deleted, even though
// the binding itself is still stored.
base::Result<std::vector<domains::MacroBindingWithEvents>> MacrosBindingsWithEventsForConfig(
    const std::string& configId) {
  return QueryList<domains::MacroBindingWithEvents>(
      "select b.trigger_data, m.events, b.playback_options_data, b.is_passthrough from bindings b, macros m where "
      "b.config_id = ? and b.type = ? and b.macro_id = m.id and m.is_deleted = 0" +
          kOwnBindings,
      Params(configId, "macro"), transformToMacroBindingsWithEvents);
}

base::Result<std::vector<domains::MacroBindingWithEvents>> MacrosBindingsWithEventsForConfigAndMacro(
    const std::string& configId, const std::string& macroId) {
  return QueryList<domains::MacroBindingWithEvents>(
      "select b.trigger_data, m.events, b.playback_options_data, b.is_passthrough from bindings b, macros m where "
      "b.config_id = ? and b.type = ? and b.macro_id = ? and b.macro_id = m.id" +
          kOwnBindings,
      Params(configId, "macro", macroId), transformToMacroBindingsWithEvents);
}

// The macro data lies in the binding row, so no join is needed and no macros row has to exist.
base::Result<std::vector<domains::TransparentMacroBinding>> TransparentMacroBindingsForConfig(
    const std::string& configId) {
  return QueryList<domains::TransparentMacroBinding>(
      "select trigger_data, transparent_macro_data, playback_options_data, is_passthrough from bindings where "
      "config_id = ? and type = ?" +
          kOwnRows,
      Params(configId, "transparent_macro"), transformToTransparentMacroBinding);
}

base::Result<std::vector<domains::OSMacroBinding>> OSMacroBindingsForConfig(const std::string& configId) {
  return QueryList<domains::OSMacroBinding>(
      "select trigger_data, os_macro_type, playback_options_data, is_passthrough from bindings where config_id = ? "
      "and type = ?" +
          kOwnRows,
      Params(configId, "os_macro"), transformToOSMacroBinding);
}

// The join matches on the command's id but returns its local_id, so ZelCommandId in these results
// is not the value stored in the binding. A binding without a command row is left out.
base::Result<std::vector<domains::ZelCommandBinding>> ZelCommandBindingsForConfig(const std::string& configId) {
  return QueryList<domains::ZelCommandBinding>(
      "select b.trigger_data, z.local_id, b.playback_options_data, b.is_passthrough from bindings b, zel_commands z "
      "where b.config_id = ? and b.type = ? and b.zel_command_id = z.id" +
          kOwnBindings,
      Params(configId, "zel_command"), transformToZelCommandBinding);
}

namespace {

// The condition is appended straight after the table name, so it has to start with a space and
// "where", and its placeholders have to agree with the values. Besides reading, this copies
// commands for the user, so calling it is not free of side effects.
BindingList loadInitialBindings(std::int64_t userId, const std::string& condition, const Values& values) {
  auto rows = QueryRows<domains::InitialBinding>(
      "select id, trigger_data, type, initial_zel_command_id, transparent_macro_data, playback_options_data, "
      "is_passthrough from initial_bindings" +
          condition,
      values, transformToInitialBinding);
  if (rows.error.failed()) return BindingList(std::nullopt, rows.error);
  // Starts as null and is created by the first binding kept, which lets callers tell "nothing to
  // load" from a list.
  domains::OptionalList<domains::Binding> out;
  base::Error last_copy;
  for (const auto& row : rows.value) {
    std::string command_id;
    bool copied = true;
    // Zero means that the row names no command; the binding then keeps an empty command id, as a
    // transparent macro does.
    if (row.InitialZelCommandId != 0) {
      auto copy = copyInitialZelCommandToZelCommands(row.InitialZelCommandId, userId);
      last_copy = copy.error;
      copied = copy.ok();
      command_id = copy.value;
    }
    // A binding whose command could not be copied is dropped, since it would have no command to
    // refer to; the other rows are still handled.
    if (!copied) continue;
    domains::Binding b;
    b.TriggerData = row.TriggerData;
    b.Type = row.Type;
    b.ZelCommandId = command_id;
    b.TransparentMacroData = row.TransparentMacroData;
    b.PlaybackOptionsData = row.PlaybackOptionsData;
    b.IsPassthrough = row.IsPassthrough;
    if (!out) out.emplace();
    out->push_back(std::move(b));
  }
  return BindingList(std::move(out), last_copy);
}

}  // namespace

BindingList LoadInitialBindingsForDevice(std::int64_t userId, std::int64_t deviceId) {
  return loadInitialBindings(userId, " where default_config_device_id = ?", Params(deviceId));
}

BindingList LoadInitialBindingsForImmutableConfig(std::int64_t userId, std::int64_t immutableConfigId) {
  return loadInitialBindings(userId, " where immutable_config_id = ?", Params(immutableConfigId));
}

BindingList LoadInitialBindingsForInitialConfig(std::int64_t userId, std::int64_t initialConfigId) {
  return loadInitialBindings(userId, " where initial_config_id = ?", Params(initialConfigId));
}

// Returns a subset of what LoadInitialBindingsForDevice finds: only the device's rows flagged for
// new configurations.
BindingList LoadInitialBindingsForNewConfig(std::int64_t userId, std::int64_t deviceId) {
  return loadInitialBindings(userId, " where default_config_device_id = ? and add_to_new_configs = 1",
                             Params(deviceId));
}

// Makes one pass from left to right. After a replacement it goes on behind the placeholder, so an
// inserted value is not searched again, even if it contains '#'.
std::string ReplacePlaceholders(const std::string& text, const std::map<std::string, std::string>& table) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // Placeholders are looked for only at '#', so a table key that starts with another character
    // has no effect.
    if (text[i] == '#') {
      for (const auto& [placeholder, value] : table) {
        // An empty key would match without moving the position forward, and the loop would never
        // end.
        if (placeholder.empty() || text.compare(i, placeholder.size(), placeholder) != 0) continue;
        std::size_t end = i + placeholder.size();
        // Keeps a short number from matching the front of a longer one. In "#INITIALCONFIG_12" the
        // key "#INITIALCONFIG_1" fits but is followed by '2', so it is passed over and the search
        // goes on to "#INITIALCONFIG_12". If no key fits, the text stays as it is.
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') continue;
        out += value;
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

base::Error UpdateZelCommandParamsForConfigurationSet(std::int64_t userId, std::int64_t deviceId,
                                                      const std::vector<domains::Configuration>& configurations,
                                                      const std::string& defaultConfigId,
                                                      const std::map<std::int64_t, std::string>& initialConfigIds) {
  std::vector<std::int64_t> binding_ids;
  for (const auto& c : configurations) {
    // A configuration may carry no binding list at all, which is different from an empty one and
    // must not be dereferenced.
    if (!c.Bindings) continue;
    for (const auto& b : *c.Bindings) binding_ids.push_back(b.Id);
  }
  std::map<std::string, std::string> table;
  // For device 7 the key is "#DEFAULTCONFIG_DEVICE_7"; an initial configuration 3 likewise gives
  // "#INITIALCONFIG_3".
  table["#DEFAULTCONFIG_DEVICE_" + std::to_string(deviceId)] = defaultConfigId;
  for (const auto& [initial, id] : initialConfigIds) table["#INITIALCONFIG_" + std::to_string(initial)] = id;
  auto commands = getZelCommandsForBindingIds(userId, binding_ids);
  if (commands.error.failed()) return commands.error;
  for (auto& c : commands.value) {
    std::string params = ReplacePlaceholders(c.Params, table);
    // Commands without a known placeholder come out unchanged and are not written back.
    if (params == c.Params) continue;
    c.Params = std::move(params);
    (void)UpdateZelCommand(c);
  }
  return {};
}

}  // namespace db
