// Key bindings: a trigger on a device tied to an action inside one
// configuration, and the forms in which bindings are deployed. The data
// fields travel as JSON strings that hold JSON documents.
#ifndef ZEL_DOMAINS_BINDING_H_
#define ZEL_DOMAINS_BINDING_H_

#include <cstdint>
#include <string>

namespace domains {

// The text stored for a binding created without playback options.
inline constexpr const char* kDefaultPlaybackOptions = "{ \"type\": 0, \"num_repeat\": 1, \"repeat_delay\": 15}";

// The stored form, and the only binding type here that can be read as well as written. Equality
// covers ConfigId too, so a binding with ConfigId "c1" that goes through JSON and back no longer
// equals the original.
struct Binding {
  std::int64_t Id = 0;
  std::string ConfigId;  // never in JSON
  std::string TriggerData;
  std::string Type;
  std::string MacroId;
  // Text here but a number in ZelCommandBinding, so making one from the other takes a translation
  // of the id, not a copy.
  std::string ZelCommandId;
  std::string TransparentMacroData;
  std::string PlaybackOptionsData;
  std::string OSMacroType;
  bool IsPassthrough = false;

  friend bool operator==(const Binding&, const Binding&) = default;
};

template <typename Json>
void to_json(Json& j, const Binding& b) {
  j = Json::object();
  j["Id"] = b.Id;
  // The key has no _data ending, unlike playback_options_data; from_json looks for the same
  // spelling.
  j["trigger"] = b.TriggerData;
  j["type"] = b.Type;
  j["macro_id"] = b.MacroId;
  j["zel_command_id"] = b.ZelCommandId;
  j["transparent_macro_data"] = b.TransparentMacroData;
  j["playback_options_data"] = b.PlaybackOptionsData;
  j["os_macro_type"] = b.OSMacroType;
  j["is_passthrough"] = b.IsPassthrough;
}

// Absent keys turn into empty text, 0 or false, while a null or wrongly typed value makes value()
// throw. Members are assigned one after another, so a throw leaves b partly changed.
template <typename Json>
void from_json(const Json& j, Binding& b) {
  b.Id = j.value("Id", std::int64_t{0});
  // Drops an id left from an earlier use of b. A caller that needs the owner has to set it after
  // reading.
  b.ConfigId.clear();
  b.TriggerData = j.value("trigger", std::string());
  b.Type = j.value("type", std::string());
  b.MacroId = j.value("macro_id", std::string());
  b.ZelCommandId = j.value("zel_command_id", std::string());
  b.TransparentMacroData = j.value("transparent_macro_data", std::string());
  // A missing key gives empty text, not kDefaultPlaybackOptions.
  b.PlaybackOptionsData = j.value("playback_options_data", std::string());
  b.OSMacroType = j.value("os_macro_type", std::string());
  b.IsPassthrough = j.value("is_passthrough", false);
}

// A factory binding (written under its field names).
struct InitialBinding {
  std::int64_t Id = 0;
  std::string TriggerData;
  std::string Type;
  std::int64_t InitialZelCommandId = 0;
  std::string TransparentMacroData;
  std::string PlaybackOptionsData;
  bool IsPassthrough = false;

  friend bool operator==(const InitialBinding&, const InitialBinding&) = default;
};

// These keys are the field names, so Binding's from_json would find only Id in this output and
// take everything else as missing: it looks for trigger, not TriggerData.
template <typename Json>
void to_json(Json& j, const InitialBinding& b) {
  j = Json::object();
  j["Id"] = b.Id;
  j["TriggerData"] = b.TriggerData;
  j["Type"] = b.Type;
  j["InitialZelCommandId"] = b.InitialZelCommandId;
  j["TransparentMacroData"] = b.TransparentMacroData;
  j["PlaybackOptionsData"] = b.PlaybackOptionsData;
  j["IsPassthrough"] = b.IsPassthrough;
}

// A binding ready to be deployed as a device macro.
struct MacroBindingWithEvents {
  std::string TriggerData;
  std::string PlaybackOptionsData;
  std::string Events;
  bool IsPassthrough = false;

  friend bool operator==(const MacroBindingWithEvents&, const MacroBindingWithEvents&) = default;
};

// The text members are written as strings without being parsed: a TriggerData of {"a":1} comes out
// as "{\"a\":1}", and the receiver has to parse it a second time.
template <typename Json>
void to_json(Json& j, const MacroBindingWithEvents& b) {
  j = Json::object();
  j["TriggerData"] = b.TriggerData;
  j["PlaybackOptionsData"] = b.PlaybackOptionsData;
  j["Events"] = b.Events;
  // Lower case although the other keys are field names; the four deployable forms share this mix.
  j["is_passthrough"] = b.IsPassthrough;
}

// Same frame as MacroBindingWithEvents, with TransparentMacroData in place of Events.
struct TransparentMacroBinding {
  std::string TriggerData;
  std::string PlaybackOptionsData;
  std::string TransparentMacroData;
  bool IsPassthrough = false;

  friend bool operator==(const TransparentMacroBinding&, const TransparentMacroBinding&) = default;
};

template <typename Json>
void to_json(Json& j, const TransparentMacroBinding& b) {
  j = Json::object();
  j["TriggerData"] = b.TriggerData;
  j["PlaybackOptionsData"] = b.PlaybackOptionsData;
  j["TransparentMacroData"] = b.TransparentMacroData;
  j["is_passthrough"] = b.IsPassthrough;
}

// Names its action by OSMacroType alone, with no event or macro data beside it.
struct OSMacroBinding {
  std::string TriggerData;
  std::string PlaybackOptionsData;
  std::string OSMacroType;
  bool IsPassthrough = false;

  friend bool operator==(const OSMacroBinding&, const OSMacroBinding&) = default;
};

template <typename Json>
void to_json(Json& j, const OSMacroBinding& b) {
  j = Json::object();
  j["TriggerData"] = b.TriggerData;
  j["PlaybackOptionsData"] = b.PlaybackOptionsData;
  j["OSMacroType"] = b.OSMacroType;
  j["is_passthrough"] = b.IsPassthrough;
}

// A command binding as the device receives it: the command's local id, not
// its UUID.
struct ZelCommandBinding {
  std::string TriggerData;
  std::string PlaybackOptionsData;
  std::int64_t ZelCommandId = 0;
  bool IsPassthrough = false;

  friend bool operator==(const ZelCommandBinding&, const ZelCommandBinding&) = default;
};

template <typename Json>
void to_json(Json& j, const ZelCommandBinding& b) {
  j = Json::object();
  j["TriggerData"] = b.TriggerData;
  j["PlaybackOptionsData"] = b.PlaybackOptionsData;
  j["ZelCommandId"] = b.ZelCommandId;
  j["is_passthrough"] = b.IsPassthrough;
}

}  // namespace domains

#endif  // ZEL_DOMAINS_BINDING_H_
