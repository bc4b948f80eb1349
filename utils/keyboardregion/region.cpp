/*
 * Translates the client's keyboard region text into a layout name and remembers the latest result.
 * SetRegionFromClient lowers the case, maps the text through one table and stores the name under
 * the mutex, from where the getters copy it. The same table serves both kinds of text: dotted
 * identifiers are searched for a key, others are compared by code. The process-wide instance sits
 * in a slot that can be swapped.
 */
#include "utils/keyboardregion/region.h"

#include <array>
#include <utility>

#include "logger/logger.h"

namespace utils::keyboardregion {

namespace {

struct Row {
  std::string_view key;      // identifier text searched for
  std::string_view xkbCode;  // XKB layout code of the same layout
  std::string_view layout;
};

// Tried in order: "keylayout.swissgerman" must come before
// "keylayout.german", which it contains.
constexpr std::array<Row, 18> kLayouts{{
    {"keylayout.us", "us", "us_english"},
    {"keylayout.british", "gb", "uk_english"},
    {"keylayout.swissgerman", "ch", "swiss"},
    {"keylayout.german", "de", "german"},
    {"keylayout.italian", "it", "italian"},
    {"keylayout.belgian", "be", "belgian"},
    {"keylayout.french", "fr", "french"},
    {"keylayout.spanish", "es", "spanish"},
    {"keylayout.danish", "dk", "danish"},
    {"keylayout.norwegian", "no", "norwegian"},
    {"keylayout.swedish", "se", "swedish"},
    {"keylayout.portuguese", "pt", "european_portuguese"},
    {"keylayout.brazilian", "br", "brazilian_portuguese"},
    {"keylayout.russian", "ru", "russian"},
    {"inputmethod.korean", "kr", "inputmethod.korean"},
    {"inputmethod.kotoeri.japanese", "jp", "japanese"},
    {"inputmethod.tcim", "tw", "traditional_chinese"},
    {"keylayout.scim", "cn", "simplified_chinese"},
}};

constexpr std::string_view kDefaultLayout = "us_english";

// Changes ASCII letters only and leaves other bytes alone, independent of the locale. The table's
// keys and codes are lower case, so matching depends on this step.
std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Created on first use and deliberately not deleted, so it stays usable while other static objects
// are destroyed at exit.
base::InstanceSlot<IKeyboardRegionUtils>& Slot() {
  static auto* const slot = new base::InstanceSlot<IKeyboardRegionUtils>(std::make_shared<LinuxKeyboardRegionUtilsModel>());
  return *slot;
}

}  // namespace

base::Result<std::string> RegionStringToZelcoreLayoutString(std::string_view region) {
  if (region.size() < 2) return base::Result<std::string>(std::string(), base::Error("Invalid layout string length"));
  if (region.find('.') != std::string_view::npos) {
    for (const Row& row : kLayouts) {
      // The key may stand anywhere in the text, so "com.apple.keylayout.usinternational-pc"
      // matches "keylayout.us". The first matching row wins.
      if (region.find(row.key) != std::string_view::npos) return std::string(row.layout);
    }
    return std::string(kDefaultLayout);
  }
  // Cuts off the variant: "de(nodeadkeys)" becomes "de". Without a bracket find gives npos and the
  // whole text stays, while "(gb)" leaves an empty code and falls through to the default.
  const std::string_view code = region.substr(0, region.find('('));
  for (const Row& row : kLayouts) {
    if (code == row.xkbCode) return std::string(row.layout);
  }
  // An unknown code is a success with the default name, not an error.
  return std::string(kDefaultLayout);
}

base::Result<std::string> LinuxKeyboardRegionUtilsModel::GetRegion() {
  std::lock_guard lock(mu_);
  return activeLayout_;
}

base::Result<std::string> LinuxKeyboardRegionUtilsModel::GetRegionFromClient() { return GetRegion(); }

base::Result<std::string> LinuxKeyboardRegionUtilsModel::SetRegionFromClient(const std::string& region) {
  logger::Info("Setting input region from client to: {}", region);
  auto mapped = RegionStringToZelcoreLayoutString(LowerCase(region));
  std::lock_guard lock(mu_);
  // Stored even when the mapping failed: the value is then empty, so a text that is too short
  // clears the previous layout. The mapping itself runs before the lock is taken.
  activeLayout_ = mapped.value;
  return mapped;
}

std::shared_ptr<IKeyboardRegionUtils> KeyboardRegion() { return Slot().Get(); }

std::shared_ptr<IKeyboardRegionUtils> SetKeyboardRegion(std::shared_ptr<IKeyboardRegionUtils> region) {
  return Slot().Set(std::move(region));
}

}  // namespace utils::keyboardregion
