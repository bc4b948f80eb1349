// What a device can do for game events, asked of its description: the
// named device functions are evaluated anew on every call (nothing is
// cached) and their Lisp results turned into plain values. Diagnostics go
// to standard output, beside the interpreter's own.
#include <cstdio>

#include "device/support/runtime.h"
#include "game_events/game_events.h"
#include "ostrum/frame.h"
#include "ostrum/printer.h"

namespace game_events {
namespace {

// Looks the device up anew and narrows the id to 32 bits, the width that the device lookup is
// given.
base::Result<ostrum::Data*> Call(std::int64_t pid, std::string_view name) {
  return device::support::EvalDeviceFunction(device::support::GetDeviceWithPID(static_cast<std::uint32_t>(pid)), name);
}

// Flushes after each message, so it appears at once even when standard output is buffered for a
// pipe or file.
void Say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The doubled braces are the format library's escape for single ones: the message "boom" gives
// &errors.errorString{s:"boom"}.
std::string Detail(const base::Error& e) { return fmt::format("&errors.errorString{{s:\"{}\"}}", e.message()); }

bool IsText(const ostrum::Data* d) {
  return ostrum::TagOf(d) == ostrum::StringType || ostrum::TagOf(d) == ostrum::SymbolType;
}

// Shared by the three zone counters. A failed call gives 0 together with the error, while a result
// that is not an integer gives 0 without one, so only the error tells a caller that the device
// function failed.
base::Result<std::int64_t> ZoneCount(std::int64_t pid, std::string_view function) {
  base::Result<ostrum::Data*> r = Call(pid, function);
  if (r.error.failed()) {
    Say(fmt::format("error calling {} function: {}\n", function, Detail(r.error)));
    return {0, r.error};
  }
  if (ostrum::TagOf(r.value) == ostrum::IntegerType) return r.value->integer;
  Say("returning 0 because data was nil or not an integer\n");
  return 0;
}

}  // namespace

base::Result<std::vector<std::string>> GetDeviceTypesForProductId(std::int64_t pid) {
  base::Result<ostrum::Data*> r = Call(pid, "device-type");
  std::vector<std::string> types;
  // The null check must come first, before the cell is examined. A nil result is an empty list,
  // and a value that is not a list also yields no types.
  if (r.value != nullptr && (ostrum::NilP(r.value) || ostrum::IsConsType(r.value))) {
    for (ostrum::Data* c = r.value; ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
      // Elements that are neither strings nor symbols are skipped without an error.
      if (IsText(ostrum::Car(c))) types.emplace_back(ostrum::TextOf(ostrum::Car(c)));
    }
  }
  // Passes on the error of the call beside whatever was collected, so callers have to check it
  // before they take an empty list to mean that there are no types.
  return {types, r.error};
}

base::Result<std::string> GetMainLightingTypeForProductId(std::int64_t pid) {
  base::Result<ostrum::Data*> r = Call(pid, "base-lighting-type");
  if (r.error.ok() && IsText(r.value)) return std::string(ostrum::TextOf(r.value));
  // Reached both on a failed call and on a result that is not text. In the second case the error
  // is clear and the empty string is all that a caller sees.
  return {std::string(), r.error};
}

base::Result<bool> IsGameIntegrationDevice(std::int64_t pid) {
  base::Result<ostrum::Data*> r = Call(pid, "interface");
  if (r.error.failed()) {
    Say(fmt::format("error calling interface function: {}\n", Detail(r.error)));
    return {false, r.error};
  }
  // Only the presence of the slot counts, its value is not read. A frame without it marks the
  // device as usable.
  if (ostrum::TagOf(r.value) == ostrum::FrameType) return !ostrum::FrameOf(r.value)->HasSlot("unsupported-device:");
  Say("returning false because data was nil or not a frame\n");
  return false;
}

std::vector<std::int64_t> GetConnectedGameIntegrationDeviceIds() {
  std::vector<std::int64_t> kept;
  for (std::int64_t pid : device::support::ConnectedDeviceIds()) {
    // The error is dropped on purpose of the filter: a device whose query fails has the value
    // false and is left out like an unsupported one.
    if (IsGameIntegrationDevice(pid).value) kept.push_back(pid);
  }
  return kept;
}

base::Result<std::int64_t> NumberOfLightingZonesForDevice(std::int64_t pid) {
  return ZoneCount(pid, "number-of-lighting-zones");
}
base::Result<std::int64_t> NumberOfTactileZonesForDevice(std::int64_t pid) {
  return ZoneCount(pid, "number-of-tactile-zones");
}
base::Result<std::int64_t> NumberOfScreenZonesForDevice(std::int64_t pid) {
  return ZoneCount(pid, "number-of-screen-zones");
}

// Returns a plain bool, so a failed call and a device that answers no look the same to callers;
// the difference is only printed.
bool isRgbPerZoneDevice(std::int64_t pid) {
  base::Result<ostrum::Data*> r = Call(pid, "is-rgb-per-key-zone-device");
  if (r.error.failed()) {
    Say(fmt::format("error calling is-rgb-per-key-zone-device function: {}\n", Detail(r.error)));
    return false;
  }
  if (ostrum::TagOf(r.value) == ostrum::BooleanType) return r.value->boolean;
  Say("returning false because data was nil or not a boolean\n");
  return false;
}

std::vector<std::int64_t> getConnectedGameIntegrationRgbPerZoneDeviceIds() {
  std::vector<std::int64_t> kept;
  // Starts from the devices already accepted for game integration, so each of those is asked a
  // second question and the order of the ids is kept.
  for (std::int64_t pid : GetConnectedGameIntegrationDeviceIds()) {
    if (isRgbPerZoneDevice(pid)) kept.push_back(pid);
  }
  return kept;
}

// Turns each slot of the device's zone frame into an entry that maps the zone name to its key
// codes. A device that is not per-key RGB, or that returns no frame, gives an empty map without an
// error.
base::Result<std::map<std::string, std::vector<std::int64_t>>> GetCustomZoneKeyArraysForPerKeyRgbDevice(
    std::int64_t pid) {
  std::map<std::string, std::vector<std::int64_t>> zones;
  if (!isRgbPerZoneDevice(pid)) return zones;
  base::Result<ostrum::Data*> r = Call(pid, "zones-in-interface");
  if (r.error.failed()) {
    Say(fmt::format("error calling zones-in-interface function: {}\n", Detail(r.error)));
    return {zones, r.error};
  }
  if (ostrum::TagOf(r.value) != ostrum::FrameType) return zones;
  ostrum::FrameOf(r.value)->ForEachSlot([&](ostrum::Data* slot, ostrum::Data* value) {
    // A nil slot passes this check and becomes a zone with no keys; a slot holding a single number
    // or string is left out altogether.
    if (!ostrum::NilP(value) && !ostrum::IsConsType(value)) return;
    std::vector<std::int64_t> keys;
    for (ostrum::Data* c = value; ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
      if (ostrum::TagOf(ostrum::Car(c)) == ostrum::IntegerType) keys.push_back(ostrum::Car(c)->integer);
    }
    std::string name(ostrum::TextOf(slot));
    // Slot names are written with a colon, so "wasd:" becomes "wasd". Every colon is removed, not
    // just the last.
    std::erase(name, ':');
    zones[name] = std::move(keys);
  });
  return zones;
}

// Accepts a specifier in three forms: the fixed name, which is true even with no device connected,
// a device id, or a device type. The last two are compared with the per-key RGB devices connected
// at the moment.
bool doesSpecifierIncludeAnyPerKeyRgbDevices(const std::string& specifier) {
  if (specifier == "rgb-per-key-zones") return true;
  for (std::int64_t pid : getConnectedGameIntegrationRgbPerZoneDeviceIds()) {
    // Compares text, so the id must be in plain decimal: for the device 4660, "4660" matches and
    // "04660" does not.
    if (std::to_string(pid) == specifier) return true;
    base::Result<std::vector<std::string>> types = GetDeviceTypesForProductId(pid);
    if (types.error.failed()) return false;
    for (const std::string& type : types.value) {
      if (type == specifier) return true;
    }
  }
  return false;
}

}  // namespace game_events
