/*
 * Turns the name of an operating-system action, such as "copy", into the key events that trigger
 * it. A name is looked up in the macOS or Linux table, the matching row's modifiers are counted,
 * and the builder for that count passes them to Combo, which lays out presses, a pause and
 * releases. An unknown name is logged and gives no events. OSMacros hands out one shared table
 * object, which is the Linux one.
 */
#include "models/macro/os_macros.h"

#include <array>
#include <span>
#include <string_view>

#include "logger/logger.h"

namespace models::macro {

namespace {

using device::driver::DeviceEvent;

// The same value as the plain key kind in macro_model.cpp; modifiers and keys both use it.
constexpr std::uint8_t kComboKeyKind = 2;
constexpr std::uint8_t kKeyboardPage = 1;
constexpr std::uint8_t kConsumerPage = 12;

// extraData tells the two apart, 1 for press and 0 for release. The timestamp is 0 in both, as the
// wait comes from a separate pause event.
DeviceEvent Press(std::uint16_t key, std::uint8_t page = kKeyboardPage) { return {kComboKeyKind, page, key, 1, 0}; }
DeviceEvent Release(std::uint16_t key, std::uint8_t page = kKeyboardPage) { return {kComboKeyKind, page, key, 0, 0}; }

// Presses in order, the pause, releases in reverse order.
Events Combo(std::span<const std::uint16_t> modifiers, std::uint16_t key, std::uint8_t page = kKeyboardPage) {
  Events events;
  // Exact size: each modifier and the key give two events and the pause one. One modifier makes 5
  // events, three make 9.
  events.reserve(2 * modifiers.size() + 3);
  // Modifiers go on the keyboard page whatever page the key has, and they must be down before the
  // key.
  for (std::uint16_t m : modifiers) events.push_back(Press(m));
  events.push_back(Press(key, page));
  events.push_back(delayEvent);
  events.push_back(Release(key, page));
  // The key is up by now, and the modifiers follow last to first: after Control, Shift, Z the
  // releases are Z, Shift, Control.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) events.push_back(Release(*m));
  return events;
}

// One row of a table: up to three modifiers (0 ends the list) and the key.
struct Entry {
  std::string_view name;
  std::array<std::uint16_t, 3> modifiers;
  std::uint16_t key;
  // Rows that name no page get the keyboard page; the Linux brightness rows set another.
  std::uint8_t page = kKeyboardPage;
};

// Counts the modifiers up to the first 0 and calls the builder for that number. {0xE3, 0xE1, 0}
// counts 2. With all three places filled the bound ends the count at 3, before an index past the
// array is read.
Events Build(const Entry& e) {
  std::size_t n = 0;
  while (n < e.modifiers.size() && e.modifiers[n] != 0) ++n;
  switch (n) {
    case 0:
      // Just this case passes the page on, so a row's page takes effect only without modifiers.
      return makeSingleKey(e.key, e.page);
    case 1:
      return makeOneModifierCombo(e.modifiers[0], e.key);
    case 2:
      return makeTwoModifierCombo(e.modifiers[0], e.modifiers[1], e.key);
    default:
      return makeThreeModifierCombo(e.modifiers[0], e.modifiers[1], e.modifiers[2], e.key);
  }
}

// Compares names exactly, including case, and takes the first match, so a repeated name would hide
// the later row. `unknown` is the start of the warning, which differs between the tables.
template <std::size_t N>
std::optional<Events> Lookup(const std::array<Entry, N>& table, const std::string& name, const char* unknown) {
  for (const Entry& e : table) {
    if (e.name == name) return Build(e);
  }
  // The name is passed as an argument, not as the format, so braces in it are printed as they are.
  logger::Warn("{}{}", unknown, name);
  return std::nullopt;
}

// Usages of the USB keyboard page.
constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kLeftShift = 0xE1;
constexpr std::uint16_t kLeftAlt = 0xE2;
constexpr std::uint16_t kLeftGui = 0xE3;  // Command on macOS, Super on Linux
constexpr std::uint16_t kCommand = kLeftGui;
constexpr std::uint16_t kSuper = kLeftGui;
// Letters count up from A at 0x04, so C is 0x06 and Z is 0x1D.
constexpr std::uint16_t kC = 0x06;
constexpr std::uint16_t kD = 0x07;
constexpr std::uint16_t kQ = 0x14;
constexpr std::uint16_t kV = 0x19;
constexpr std::uint16_t kW = 0x1A;
constexpr std::uint16_t kX = 0x1B;
constexpr std::uint16_t kZ = 0x1D;
// Digits start with 1 at 0x1E, so 3 is 0x20.
constexpr std::uint16_t k3 = 0x20;
constexpr std::uint16_t k4 = 0x21;
constexpr std::uint16_t kLeftBracket = 0x2F;
constexpr std::uint16_t kRightBracket = 0x30;
constexpr std::uint16_t kF11 = 0x44;
constexpr std::uint16_t kPrintScreen = 0x46;
constexpr std::uint16_t kScrollLock = 0x47;
constexpr std::uint16_t kPause = 0x48;
constexpr std::uint16_t kRightArrow = 0x4F;
constexpr std::uint16_t kLeftArrow = 0x50;
constexpr std::uint16_t kDownArrow = 0x51;
constexpr std::uint16_t kUpArrow = 0x52;
// Usages of the consumer page.
constexpr std::uint16_t kBrightnessUp = 0x6F;
constexpr std::uint16_t kBrightnessDown = 0x70;

// Modifier places that a row does not fill become 0, which ends the list for Build. The size must
// follow the rows: too many do not compile, and too few leave an entry with an empty name that an
// empty lookup would match. Brightness uses plain keyboard keys here.
constexpr std::array<Entry, 21> kDarwinTable{{
    {"cut", {kCommand}, kX},
    {"copy", {kCommand}, kC},
    {"paste", {kCommand}, kV},
    {"undo", {kCommand}, kZ},
    {"redo", {kCommand, kLeftShift}, kZ},
    {"back", {kCommand}, kLeftBracket},
    {"forward", {kCommand}, kRightBracket},
    {"up_level", {kCommand}, kUpArrow},
    {"down_level", {kCommand}, kDownArrow},
    {"close_window", {kCommand}, kW},
    {"close_application", {kCommand}, kQ},
    {"show_desktop", {}, kF11},
    {"mission_control", {kLeftControl}, kUpArrow},
    {"mission_control_left", {kLeftControl}, kLeftArrow},
    {"mission_control_right", {kLeftControl}, kRightArrow},
    {"capture_screen", {kCommand, kLeftShift, kLeftControl}, k3},
    {"capture_window", {kCommand, kLeftShift, kLeftControl}, k4},
    {"capture_screen_to_file", {kCommand, kLeftShift}, k3},
    {"capture_window_to_file", {kCommand, kLeftShift}, k4},
    {"monitor_brightness_up", {}, kPause},
    {"monitor_brightness_down", {}, kScrollLock},
}};

// Holds the same names as the macOS table, so a stored name works with either; add new names to
// both. For "mission_control" Super is the key itself, not a modifier, so it is pressed and
// released alone.
constexpr std::array<Entry, 21> kLinuxTable{{
    {"cut", {kLeftControl}, kX},
    {"copy", {kLeftControl}, kC},
    {"paste", {kLeftControl}, kV},
    {"undo", {kLeftControl}, kZ},
    {"redo", {kLeftControl, kLeftShift}, kZ},
    {"back", {kLeftAlt}, kLeftArrow},
    {"forward", {kLeftAlt}, kRightArrow},
    {"up_level", {kLeftAlt}, kUpArrow},
    {"down_level", {kLeftAlt}, kDownArrow},
    {"close_window", {kLeftControl}, kW},
    {"close_application", {kLeftControl}, kQ},
    {"show_desktop", {kSuper}, kD},
    {"mission_control", {}, kSuper},
    {"mission_control_left", {kLeftControl, kLeftAlt}, kLeftArrow},
    {"mission_control_right", {kLeftControl, kLeftAlt}, kRightArrow},
    {"capture_screen", {kLeftControl}, kPrintScreen},
    {"capture_window", {kLeftControl, kLeftAlt}, kPrintScreen},
    {"capture_screen_to_file", {}, kPrintScreen},
    {"capture_window_to_file", {kLeftAlt}, kPrintScreen},
    // The Linux driver sink maps these consumer keys to the brightness keys.
    {"monitor_brightness_up", {}, kBrightnessUp, kConsumerPage},
    {"monitor_brightness_down", {}, kBrightnessDown, kConsumerPage},
}};

}  // namespace

// An empty modifier list leaves three events: press, pause, release.
Events makeSingleKey(std::uint16_t key, std::uint8_t page) { return Combo({}, key, page); }

Events makeOneModifierCombo(std::uint16_t modifier, std::uint16_t key) {
  // Combo gets a view of this local array; that is enough, since it copies the values into events
  // before returning.
  const std::array<std::uint16_t, 1> m{modifier};
  return Combo(m, key);
}

Events makeTwoModifierCombo(std::uint16_t modifier1, std::uint16_t modifier2, std::uint16_t key) {
  const std::array<std::uint16_t, 2> m{modifier1, modifier2};
  return Combo(m, key);
}

Events makeThreeModifierCombo(std::uint16_t modifier1, std::uint16_t modifier2, std::uint16_t modifier3,
                              std::uint16_t key) {
  // For the macOS "capture_screen" row this presses 0xE3, 0xE1, 0xE0 and 0x20, pauses, then
  // releases them in the opposite order.
  const std::array<std::uint16_t, 3> m{modifier1, modifier2, modifier3};
  return Combo(m, key);
}

std::optional<Events> darwinOSMacrosModel::GetEventsForMacro(const std::string& name) const {
  return Lookup(kDarwinTable, name, "Unknown Mac OS macro type: ");
}

std::optional<Events> linuxOSMacrosModel::GetEventsForMacro(const std::string& name) const {
  return Lookup(kLinuxTable, name, "Unknown OS macro type: ");
}

// The choice of table is made here and nowhere else; OSMacros uses whatever this returns.
std::shared_ptr<const IOSMacros> makeIOSMacros() { return std::make_shared<linuxOSMacrosModel>(); }

const IOSMacros& OSMacros() {
  // Built on the first call, and C++ makes that initialisation happen once even with several
  // threads. The static pointer keeps the object alive, so callers may hold the returned
  // reference.
  static const std::shared_ptr<const IOSMacros> table = makeIOSMacros();
  return *table;
}

}  // namespace models::macro
