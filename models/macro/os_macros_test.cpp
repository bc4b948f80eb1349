/*
 * Checks the macro tables by turning each event list into a short text and comparing it with the
 * text expected for macOS and for Linux. One loop runs every row through both tables, so a name is
 * tested for the two desktops together. The other tests pin the JSON form, the table this platform
 * installs, the warning for unknown names, and that a caller may change the list it gets.
 */
#include "models/macro/os_macros.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/macros.h"
#include "logger/recording_writer.h"

namespace models::macro {
namespace {

// A compact text of an event list: "+E3" press, "-E3" release (page 1),
// "+c:6F" on page 12, "w20" a pause.
std::string Text(const Events& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    // A pause carries its length in Data, so 20 prints as w20. It skips the checks below, which
    // hold for key events: delayEvent has page 0 and would fail the page check.
    if (e.Function == 4) {
      out += "w" + std::to_string(e.Data);
      continue;
    }
    EXPECT_EQ(e.Function, 2) << "key events are of kind 2";
    EXPECT_EQ(e.Timestamp, 0u);
    // Data 1 is a press; any other value is shown as a release.
    out += e.Data == 1 ? '+' : '-';
    if (e.Page == 12) out += "c:";
    else EXPECT_EQ(e.Page, 1);
    // Two upper-case hex digits: code 227 prints as E3 and code 6 as 06.
    out += fmt::format("{:02X}", e.Code);
  }
  return out;
}

struct Row {
  const char* name;
  const char* darwin;
  const char* linux;
};

// Every name of both tables.
const Row kRows[] = {
    {"cut", "+E3 +1B w20 -1B -E3", "+E0 +1B w20 -1B -E0"},
    {"copy", "+E3 +06 w20 -06 -E3", "+E0 +06 w20 -06 -E0"},
    {"paste", "+E3 +19 w20 -19 -E3", "+E0 +19 w20 -19 -E0"},
    {"undo", "+E3 +1D w20 -1D -E3", "+E0 +1D w20 -1D -E0"},
    {"redo", "+E3 +E1 +1D w20 -1D -E1 -E3", "+E0 +E1 +1D w20 -1D -E1 -E0"},
    {"back", "+E3 +2F w20 -2F -E3", "+E2 +50 w20 -50 -E2"},
    {"forward", "+E3 +30 w20 -30 -E3", "+E2 +4F w20 -4F -E2"},
    {"up_level", "+E3 +52 w20 -52 -E3", "+E2 +52 w20 -52 -E2"},
    {"down_level", "+E3 +51 w20 -51 -E3", "+E2 +51 w20 -51 -E2"},
    {"close_window", "+E3 +1A w20 -1A -E3", "+E0 +1A w20 -1A -E0"},
    {"close_application", "+E3 +14 w20 -14 -E3", "+E0 +14 w20 -14 -E0"},
    {"show_desktop", "+44 w20 -44", "+E3 +07 w20 -07 -E3"},
    {"mission_control", "+E0 +52 w20 -52 -E0", "+E3 w20 -E3"},
    {"mission_control_left", "+E0 +50 w20 -50 -E0", "+E0 +E2 +50 w20 -50 -E2 -E0"},
    {"mission_control_right", "+E0 +4F w20 -4F -E0", "+E0 +E2 +4F w20 -4F -E2 -E0"},
    {"capture_screen", "+E3 +E1 +E0 +20 w20 -20 -E0 -E1 -E3", "+E0 +46 w20 -46 -E0"},
    {"capture_window", "+E3 +E1 +E0 +21 w20 -21 -E0 -E1 -E3", "+E0 +E2 +46 w20 -46 -E2 -E0"},
    {"capture_screen_to_file", "+E3 +E1 +20 w20 -20 -E1 -E3", "+46 w20 -46"},
    {"capture_window_to_file", "+E3 +E1 +21 w20 -21 -E1 -E3", "+E2 +46 w20 -46 -E2"},
    {"monitor_brightness_up", "+48 w20 -48", "+c:6F w20 -c:6F"},
    {"monitor_brightness_down", "+47 w20 -47", "+c:70 w20 -c:70"},
};

TEST(OSMacrosTest, EveryNameOfBothTablesGivesItsCombination) {
  darwinOSMacrosModel darwin;
  linuxOSMacrosModel linux_table;
  for (const Row& row : kRows) {
    auto d = darwin.GetEventsForMacro(row.name);
    auto l = linux_table.GetEventsForMacro(row.name);
    // Both lists must exist before they are dereferenced below.
    ASSERT_TRUE(d && l) << row.name;
    EXPECT_EQ(Text(*d), row.darwin) << row.name;
    EXPECT_EQ(Text(*l), row.linux) << row.name;
  }
}

TEST(OSMacrosTest, PasteIsExactlyFiveEventsAsJson) {
  // The paste row again in JSON: E3 is 227 and 19 is 25 in decimal. Data becomes extraData: 1 for
  // a press, 20 for the pause, 0 for a release.
  EXPECT_EQ(::device::MarshalMacroEvents(*darwinOSMacrosModel().GetEventsForMacro("paste")),
            R"([{"type":2,"page":1,"code":227,"extraData":1,"timestamp":0},)"
            R"({"type":2,"page":1,"code":25,"extraData":1,"timestamp":0},)"
            R"({"type":4,"page":0,"code":0,"extraData":20,"timestamp":0},)"
            R"({"type":2,"page":1,"code":25,"extraData":0,"timestamp":0},)"
            R"({"type":2,"page":1,"code":227,"extraData":0,"timestamp":0}])");
}

TEST(OSMacrosTest, ThisPlatformInstallsTheLinuxTable) {
  EXPECT_EQ(Text(*OSMacros().GetEventsForMacro("paste")), "+E0 +19 w20 -19 -E0");
  // Checks the type itself, since equal paste events alone would not prove which table was made.
  EXPECT_NE(dynamic_cast<const linuxOSMacrosModel*>(makeIOSMacros().get()), nullptr);
}

TEST(OSMacrosTest, NamesOutsideTheTableWarnAndGiveNothing) {
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("os-macros-test", logger::Level::kWarning, log);
  struct Case {
    const IOSMacros* table;
    const char* name;
    const char* line;
  };
  darwinOSMacrosModel darwin;
  linuxOSMacrosModel linux_table;
  const Case cases[] = {
      {&darwin, "Paste", "Unknown Mac OS macro type: Paste"},
      {&darwin, "", "Unknown Mac OS macro type: "},
      {&darwin, "paste ", "Unknown Mac OS macro type: paste "},
      {&linux_table, "COPY", "Unknown OS macro type: COPY"},
  };
  for (const Case& c : cases) {
    // Drops the records of the previous case, so the count of one below belongs to this name
    // alone.
    log->Clear();
    EXPECT_FALSE(c.table->GetEventsForMacro(c.name).has_value()) << c.name;
    logger::Flush();
    auto records = log->records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.line);
  }
  logger::CloseAllFilters();
}

TEST(OSMacrosTest, EachCallReturnsAFreshList) {
  // Overwrites the first key, E0, in the caller's list; a list shared between calls would then
  // start with +00 below.
  auto first = OSMacros().GetEventsForMacro("copy");
  (*first)[0].Code = 0;
  EXPECT_EQ(Text(*OSMacros().GetEventsForMacro("copy")), "+E0 +06 w20 -06 -E0");
}

}  // namespace
}  // namespace models::macro
