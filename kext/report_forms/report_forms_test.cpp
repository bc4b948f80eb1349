/*
 * Checks the report operations form by form, mostly by comparing whole reports, so that an
 * unwanted change to another field or place also fails. Small builders make the inputs without
 * calling the functions under test, and Members turns a bitmap into a sorted list of usages that
 * is easy to compare and print. The cases concentrate on the edges: code 0, full reports, word
 * boundaries and wrap-around.
 */
#include "kext/report_forms/report_forms.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kext::report_forms {
namespace {

KeyboardReport Std(std::uint8_t modifiers, std::array<std::uint8_t, 6> keys) { return KeyboardReport{modifiers, 0, keys}; }

// Sets the bits directly instead of using AddKeyCodeToExtKeyboardReport, so a mistake there cannot
// hide in the expected values.
ExtKeyboardReport Bitmap(std::initializer_list<std::uint8_t> keys) {
  ExtKeyboardReport report;
  for (std::uint8_t k : keys) report.words[k / 32] |= 1u << (k % 32);
  return report;
}

consumer_report_t Consumer(std::array<std::uint8_t, 4> keys) { return consumer_report_t{keys}; }

std::vector<int> Members(const ExtKeyboardReport& report) {
  std::vector<int> members;
  // Walks the usages upwards, so the result is in ascending order whatever order the keys were
  // added in. It includes usage 0 if that bit is set, which IsKeyInExtKeyboardReport would not
  // report.
  for (int u = 0; u < 256; ++u) {
    if ((report.words[u / 32] >> (u % 32)) & 1u) members.push_back(u);
  }
  return members;
}

TEST(StandardReportTest, Membership) {
  KeyboardReport a = Std(0x02, {4, 5, 0, 0, 0, 0});
  struct Row {
    std::uint8_t k;
    bool member;
  };
  // 0xE1 is answered from modifier bit 1, which is the 0x02 in the report. Code 0 must be false
  // even though four places hold 0.
  for (Row row : {Row{4, true}, Row{5, true}, Row{6, false}, Row{0xE1, true}, Row{0xE0, false}, Row{0, false}}) {
    EXPECT_EQ(IsKeyInKeyboardReport(a, row.k), row.member) << int(row.k);
  }
}

TEST(StandardReportTest, ChangingOperations) {
  struct Row {
    std::string name;
    KeyboardReport before;
    // Operations that return nothing are wrapped to return true, so that one table can hold them
    // beside the adds, whose result matters.
    std::function<bool(KeyboardReport&)> operation;
    KeyboardReport after;
    bool result;
  };
  // No place is free here: a new key must be refused, but key 9 in the last place must still be
  // found, so the search has to reach the end before giving up.
  const KeyboardReport full = Std(0, {4, 5, 6, 7, 8, 9});
  // The AND row lists the keys of the second report in another order: the survivors 4 and 6 keep
  // the order they had in the first one. The rows for code 0 have a gap between keys, to show that
  // neither adding nor removing 0 fills or closes it.
  const std::vector<Row> rows = {
      {"add to first empty place", Std(0, {4, 0, 0, 0, 0, 0}),
       [](KeyboardReport& a) { return AddKeyCodeToKeyboardReport(a, 7); }, Std(0, {4, 7, 0, 0, 0, 0}), true},
      {"add modifier", Std(0, {}), [](KeyboardReport& a) { return AddKeyCodeToKeyboardReport(a, 0xE7); },
       Std(0x80, {}), true},
      {"add to full report", full, [](KeyboardReport& a) { return AddKeyCodeToKeyboardReport(a, 10); }, full, false},
      {"add present key to full report", full, [](KeyboardReport& a) { return AddKeyCodeToKeyboardReport(a, 9); },
       full, true},
      {"add code 0", Std(0, {4, 0, 5, 0, 0, 0}), [](KeyboardReport& a) { return AddKeyCodeToKeyboardReport(a, 0); },
       Std(0, {4, 0, 5, 0, 0, 0}), true},
      {"remove key 5", Std(0x11, {4, 5, 6, 0, 0, 0}),
       [](KeyboardReport& a) { RemoveKeyCodeFromKeyboardReport(a, 5); return true; }, Std(0x11, {4, 6, 0, 0, 0, 0}),
       true},
      {"remove last place", full, [](KeyboardReport& a) { RemoveKeyCodeFromKeyboardReport(a, 9); return true; },
       Std(0, {4, 5, 6, 7, 8, 0}), true},
      {"remove modifier", Std(0x03, {4, 0, 0, 0, 0, 0}),
       [](KeyboardReport& a) { RemoveKeyCodeFromKeyboardReport(a, 0xE0); return true; },
       Std(0x02, {4, 0, 0, 0, 0, 0}), true},
      {"remove code 0 leaves gaps alone", Std(0, {4, 0, 5, 0, 0, 0}),
       [](KeyboardReport& a) { RemoveKeyCodeFromKeyboardReport(a, 0); return true; }, Std(0, {4, 0, 5, 0, 0, 0}),
       true},
      {"OR", Std(0x01, {4, 5, 0, 0, 0, 0}),
       [](KeyboardReport& a) { ORKeyboardReportWith(a, Std(0x10, {5, 6, 0, 0, 0, 0})); return true; },
       Std(0x11, {4, 5, 6, 0, 0, 0}), true},
      {"OR into a full report keeps what fits", Std(0, {4, 5, 6, 7, 8, 0}),
       [](KeyboardReport& a) { ORKeyboardReportWith(a, Std(0, {9, 10, 0, 0, 0, 0})); return true; },
       Std(0, {4, 5, 6, 7, 8, 9}), true},
      {"AND", Std(0x03, {4, 5, 6, 0, 0, 0}),
       [](KeyboardReport& a) { ANDKeyboardReportWith(a, Std(0x02, {6, 4, 9, 0, 0, 0})); return true; },
       Std(0x02, {4, 6, 0, 0, 0, 0}), true},
      {"NOT", Std(0x03, {4, 5, 6, 0, 0, 0}),
       [](KeyboardReport& a) { NOTKeyboardReportWith(a, Std(0x02, {6, 4, 9, 0, 0, 0})); return true; },
       Std(0x01, {5, 0, 0, 0, 0, 0}), true},
  };
  for (const Row& row : rows) {
    // The operation works in place, so it gets a copy and the row stays unchanged.
    KeyboardReport a = row.before;
    EXPECT_EQ(row.operation(a), row.result) << row.name;
    EXPECT_EQ(a, row.after) << row.name;
  }
}

TEST(BitmapReportTest, Operations) {
  // 31 and 32 lie on either side of the border between words 0 and 1, and 255 is the last bit of
  // the last word.
  ExtKeyboardReport a = Bitmap({4, 31, 32, 225, 255});
  EXPECT_TRUE(IsKeyInExtKeyboardReport(a, 31));
  EXPECT_TRUE(IsKeyInExtKeyboardReport(a, 32));
  EXPECT_FALSE(IsKeyInExtKeyboardReport(a, 33));
  a.words[0] |= 1;  // usage 0's bit: still never a member
  EXPECT_FALSE(IsKeyInExtKeyboardReport(a, 0));
  // Clears the bit again, since the comparisons below are meant to start from a bitmap without it.
  a.words[0] &= ~1u;

  ExtKeyboardReport b = a;
  AddKeyCodeToExtKeyboardReport(b, 0);
  EXPECT_EQ(b, a);
  AddKeyCodeToExtKeyboardReport(b, 100);
  EXPECT_EQ(Members(b), (std::vector<int>{4, 31, 32, 100, 225, 255}));
  RemoveKeyCodeFromExtKeyboardReport(b, 31);
  // Removing 0 must leave the other members alone, just as adding it did above.
  RemoveKeyCodeFromExtKeyboardReport(b, 0);
  EXPECT_EQ(Members(b), (std::vector<int>{4, 32, 100, 225, 255}));

  ExtKeyboardReport x = Bitmap({1, 2, 200});
  ExtKeyboardReport y = Bitmap({2, 3, 200, 201});
  // Each operation overwrites its first argument, so each one needs its own copy of x.
  ExtKeyboardReport orred = x, anded = x, notted = x;
  ORExtKeyboardReportWith(orred, y);
  ANDExtKeyboardReportWith(anded, y);
  NOTExtKeyboardReportWith(notted, y);
  EXPECT_EQ(Members(orred), (std::vector<int>{1, 2, 3, 200, 201}));
  EXPECT_EQ(Members(anded), (std::vector<int>{2, 200}));
  EXPECT_EQ(Members(notted), (std::vector<int>{1}));
  EXPECT_FALSE(IsExtKeyboardReportEmpty(notted));
  // Both arguments are the same report here: each word is combined with its own complement, which
  // leaves zero.
  NOTExtKeyboardReportWith(notted, notted);
  EXPECT_TRUE(IsExtKeyboardReportEmpty(notted));
}

TEST(BitmapReportTest, ConversionOfAStandardReport) {
  // Modifier bit 1 becomes usage 224 + 1 = 225, and the four empty places add no member.
  EXPECT_EQ(Members(ConvertKeyboardReportToExtKeyboardReport(Std(0x02, {4, 5, 0, 0, 0, 0}))),
            (std::vector<int>{4, 5, 225}));
  // A full standard report: all eight modifiers and six keys.
  EXPECT_EQ(Members(ConvertKeyboardReportToExtKeyboardReport(Std(0xFF, {4, 5, 6, 7, 8, 9}))),
            (std::vector<int>{4, 5, 6, 7, 8, 9, 224, 225, 226, 227, 228, 229, 230, 231}));
}

TEST(BitmapReportTest, BytesAreLittleEndianWords) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x10;  // usage 4
  bytes[5] = 0x01;  // usage 40: word 1, bit 8
  bytes[28] = 0x02;  // usage 225
  ExtKeyboardReport report = ExtKeyboardReportFromBytes(bytes);
  EXPECT_EQ(Members(report), (std::vector<int>{4, 40, 225}));
  EXPECT_EQ(report.words[1], 0x100u);
  EXPECT_EQ(ExtKeyboardReportToBytes(report), bytes);

  // Only the modifiers, the reserved byte and the first key are given; the other five places must
  // read as 0.
  const std::uint8_t shortReport[] = {0x02, 0x00, 0x04};
  EXPECT_EQ(KeyboardReportFromBytes(shortReport), Std(0x02, {4, 0, 0, 0, 0, 0}));
}

TEST(ConsumerReportTest, Operations) {
  consumer_report_t a = Consumer({0xE9, 0xEA, 0, 0});
  EXPECT_TRUE(IsKeyInConsumerReport(a, 0));  // code 0: always "there", so never added
  EXPECT_TRUE(IsKeyInConsumerReport(a, 0xEA));
  EXPECT_FALSE(IsKeyInConsumerReport(a, 0xE2));

  consumer_report_t b = a;
  // The add reports success for 0 although nothing is stored, so the report must still equal a.
  EXPECT_TRUE(AddKeyCodeToConsumerReport(b, 0));
  EXPECT_EQ(b, a);
  EXPECT_TRUE(AddKeyCodeToConsumerReport(b, 0xE2));
  EXPECT_TRUE(AddKeyCodeToConsumerReport(b, 0xCD));
  EXPECT_EQ(b, Consumer({0xE9, 0xEA, 0xE2, 0xCD}));
  // All four places are taken, so the add fails and must not displace a code already there.
  EXPECT_FALSE(AddKeyCodeToConsumerReport(b, 0xB5));
  EXPECT_EQ(b, Consumer({0xE9, 0xEA, 0xE2, 0xCD}));

  // Removing the first code moves the other three forward and frees the last place.
  RemoveKeyCodeFromConsumerReport(b, 0xE9);
  EXPECT_EQ(b, Consumer({0xEA, 0xE2, 0xCD, 0}));
  RemoveKeyCodeFromConsumerReport(b, 0);
  EXPECT_EQ(b, Consumer({0xEA, 0xE2, 0xCD, 0}));

  consumer_report_t orred = Consumer({1, 2, 0, 0});
  // 2 is already present and is not doubled; 3 and 4 take the two free places, and 5 no longer
  // fits.
  ORConsumerReportWith(orred, Consumer({2, 3, 4, 5}));
  EXPECT_EQ(orred, Consumer({1, 2, 3, 4}));
  consumer_report_t anded = Consumer({1, 2, 3, 0});
  ANDConsumerReportWith(anded, Consumer({3, 1, 0, 0}));
  EXPECT_EQ(anded, Consumer({1, 3, 0, 0}));
  consumer_report_t notted = Consumer({1, 2, 3, 0});
  NOTConsumerReportWith(notted, Consumer({3, 1, 0, 0}));
  EXPECT_EQ(notted, Consumer({2, 0, 0, 0}));
}

TEST(MouseReportTest, MergeWrapsInItsOwnWidths) {
  struct Row {
    mouse_report_t a, b, merged;
  };
  const Row rows[] = {
      {{0x01, 10, -5, 1}, {0x04, 3, 5, 1}, {0x05, 13, 0, 2}},
      {{0, 32767, 0, 0}, {0, 1, 0, 0}, {0, -32768, 0, 0}},
      {{0, 0, -32768, 0}, {0, 0, -1, 0}, {0, 0, 32767, 0}},
      {{0, 0, 0, 127}, {0, 0, 0, 1}, {0, 0, 0, -128}},
  };
  for (const Row& row : rows) {
    // Starts from values other than zero, so a field that was added to or left alone instead of
    // overwritten would show.
    mouse_report_t out{0xFF, 1, 1, 1};
    MergeMouseReports(row.a, row.b, out);
    EXPECT_EQ(out, row.merged);
  }
}

}  // namespace
}  // namespace kext::report_forms
