/*
 * Verifies the mapping from region texts to layout names, and how the model keeps the result. The
 * two table tests pass their cases to ExpectLayouts, which checks the returned value and both
 * getters. The remaining tests cover texts that are too short, reports from several threads, and
 * swapping the process-wide service, which must be put back for later tests.
 */
#include "utils/keyboardregion/region.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace utils::keyboardregion {
namespace {

// A region text as the client would send it, in any case, and the layout name expected for it.
struct Case {
  std::string region;
  std::string layout;
};

// Each region text through a fresh model: the layout it gives and keeps.
void ExpectLayouts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new model for each case starts with an empty layout, so a result left over from the
    // previous case cannot make a check pass.
    LinuxKeyboardRegionUtilsModel model;
    auto r = model.SetRegionFromClient(c.region);
    // Unknown texts must succeed too, since they map to the default layout.
    EXPECT_TRUE(r.ok()) << c.region;
    EXPECT_EQ(r.value, c.layout) << c.region;
    EXPECT_EQ(model.GetRegion().value, c.layout) << c.region;
    EXPECT_EQ(model.GetRegionFromClient().value, c.layout) << c.region;
  }
}

// Mixed-case texts show that case is ignored, and endings such as "-Pro" or "-ISO" that text after
// the key does not matter. Dvorak has a dot but no row in the table, so it gives us_english.
TEST(KeyboardRegionTest, InputSourceIdentifiersFollowTheTableInOrder) {
  const std::vector<Case> cases = {
      {"com.apple.keylayout.US", "us_english"},
      {"com.apple.keylayout.USInternational-PC", "us_english"},
      {"com.apple.KeyLayout.British", "uk_english"},
      {"com.apple.keylayout.SwissGerman", "swiss"},
      {"com.apple.keylayout.German", "german"},
      {"com.apple.keylayout.Italian-Pro", "italian"},
      {"com.apple.keylayout.Belgian", "belgian"},
      {"com.apple.keylayout.French", "french"},
      {"com.apple.keylayout.Spanish-ISO", "spanish"},
      {"com.apple.keylayout.Danish", "danish"},
      {"com.apple.keylayout.Norwegian", "norwegian"},
      {"com.apple.keylayout.Swedish-Pro", "swedish"},
      {"com.apple.keylayout.Portuguese", "european_portuguese"},
      {"com.apple.keylayout.Brazilian-ABNT2", "brazilian_portuguese"},
      {"com.apple.keylayout.Russian", "russian"},
      {"com.apple.inputmethod.Korean.2SetKorean", "inputmethod.korean"},
      {"com.apple.inputmethod.Kotoeri.Japanese", "japanese"},
      {"com.apple.inputmethod.TCIM.Cangjie", "traditional_chinese"},
      {"com.apple.keylayout.SCIM.ITABC", "simplified_chinese"},
      {"com.apple.keylayout.Dvorak", "us_english"},
      {"org.example.unknown", "us_english"},
  };
  ExpectLayouts(cases);
}

// The code before the bracket must match as a whole: "gbx" is not "gb" and gives us_english. In
// "ch(de)" the variant is ignored, so the result is swiss and not german. "(gb)" has nothing
// before the bracket and also gives the default.
TEST(KeyboardRegionTest, XkbLayoutsMapByTheirCodeBeforeTheVariant) {
  const std::vector<Case> cases = {
      {"us", "us_english"},        {"gb", "uk_english"},
      {"ch(de)", "swiss"},         {"ch(fr)", "swiss"},
      {"de", "german"},            {"de(nodeadkeys)", "german"},
      {"it", "italian"},           {"be", "belgian"},
      {"fr(oss)", "french"},       {"es", "spanish"},
      {"dk", "danish"},            {"no", "norwegian"},
      {"se", "swedish"},           {"pt", "european_portuguese"},
      {"br(abnt2)", "brazilian_portuguese"},
      {"ru(phonetic)", "russian"}, {"kr(kr104)", "inputmethod.korean"},
      {"jp", "japanese"},          {"tw", "traditional_chinese"},
      {"cn", "simplified_chinese"},
      {"GB", "uk_english"},        {"dvorak", "us_english"},
      {"us(intl)", "us_english"},  {"gbx", "us_english"},
      {"(gb)", "us_english"},
  };
  ExpectLayouts(cases);
}

TEST(KeyboardRegionTest, ATooShortTextFailsAndEmptiesTheCurrentLayout) {
  LinuxKeyboardRegionUtilsModel model;
  EXPECT_EQ(model.GetRegion().value, "");
  // Sets a real layout first, so that the emptying below is a visible change.
  ASSERT_EQ(model.SetRegionFromClient("gb").value, "uk_english");
  // Lengths 1 and 0 are both under the minimum of two characters.
  for (const std::string text : {"g", ""}) {
    auto r = model.SetRegionFromClient(text);
    EXPECT_EQ(r.error.message(), "Invalid layout string length") << text;
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(model.GetRegion().value, "");
  }
}

// Odd threads report a dotted identifier and even ones an XKB layout, 500 times each, so both ways
// through the mapping run at once.
TEST(KeyboardRegionTest, ConcurrentReportsLeaveOneWholeLayout) {
  LinuxKeyboardRegionUtilsModel model;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&model, i] {
      for (int n = 0; n < 500; ++n) {
        model.SetRegionFromClient(i % 2 ? "com.apple.keylayout.British" : "de(nodeadkeys)");
        const std::string now = model.GetRegion().value;
        // Another thread may have set the layout between the two calls, so either name is right;
        // an empty or mixed one is not.
        EXPECT_TRUE(now == "uk_english" || now == "german") << now;
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(KeyboardRegionTest, TheProcessWideServiceCanBeReplaced) {
  auto mine = std::make_shared<LinuxKeyboardRegionUtilsModel>();
  auto before = SetKeyboardRegion(mine);
  // The slot holds a default model from the start, so the first replacement already returns a
  // service.
  ASSERT_NE(before, nullptr);
  // Compares pointers: the very same object must come back, not a copy.
  EXPECT_EQ(KeyboardRegion(), mine);
  // The slot outlives this test, so the earlier service is put back for whatever runs next in the
  // process.
  SetKeyboardRegion(before);
}

}  // namespace
}  // namespace utils::keyboardregion
