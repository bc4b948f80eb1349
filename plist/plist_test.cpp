/*
 * Pins the exact text that plist::Marshal writes, and the values and error messages that
 * plist::Unmarshal gives back. The records used here each have a PlistDescribe overload that names
 * the record and hands the builder a reference to its fields, so one description serves both
 * directions. Writing is compared as literal text, tabs and line feeds included. Reading goes into
 * a record that may already hold values, because members the text does not mention keep what they
 * had. The error table feeds broken input one row at a time and compares the whole message.
 */
#include "plist/plist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plist_test {

struct Agent {
  bool RunAtLoad = false;
  std::string Label;
  std::vector<std::string> ProgramArguments;
};

// Members are written in the order of these Field calls, so reordering them changes the text that
// AgentLayoutIsExact expects.
void PlistDescribe(plist::RecordBuilder& b, Agent& a) {
  b.Name("plist_test.Agent");
  b.Field("RunAtLoad", "RunAtLoad", a.RunAtLoad);
  b.Field("Label", "Label", a.Label);
  b.Field("ProgramArguments", "ProgramArguments", a.ProgramArguments);
}

struct Inner {
  std::int64_t Count = 0;
};
void PlistDescribe(plist::RecordBuilder& b, Inner& i) {
  // This name is what error messages call the type, as in "into non-bool plist_test.Inner" in the
  // error table.
  b.Name("plist_test.Inner");
  // With an empty key the field is written under its name, here <key>Count</key>.
  b.Field("Count", "", i.Count);
}

// Every kind, a field known by its name only, one renamed by its key, and
// two fields that the same key would match.
struct Everything {
  bool Flag = false;
  std::int64_t Number = 0;
  std::string Text;
  std::string First;
  std::string Second;
  std::vector<std::int64_t> Numbers;
  std::unique_ptr<Inner> Child;
  std::vector<Inner> Children;
};
// Number is written as "num" but is found under either word when read. First and Second share the
// key "both": writing gives that key twice, while reading fills First and leaves Second alone.
void PlistDescribe(plist::RecordBuilder& b, Everything& e) {
  b.Name("plist_test.Everything");
  b.Field("Flag", "", e.Flag);
  b.Field("Number", "num", e.Number);
  b.Field("Text", "", e.Text);
  b.Field("First", "both", e.First);
  b.Field("Second", "both", e.Second);
  b.Field("Numbers", "", e.Numbers);
  b.Field("Child", "", e.Child);
  b.Field("Children", "", e.Children);
}

namespace {

// Puts no line feeds around the body, unlike the text Marshal writes, so the tests using it also
// show that reading does not depend on the layout.
std::string Wrap(const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; }

TEST(PlistWriteTest, AgentLayoutIsExact) {
  Agent a{true, "com.example.agent", {"/usr/bin/zel3core", "-auto"}};
  auto out = plist::Marshal(a);
  ASSERT_TRUE(out.ok());
  // The text starts with a blank line and has no XML declaration. The outer dict is not indented;
  // its members get one tab, and the elements of a list one more.
  EXPECT_EQ(out.value,
            "\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.example.agent</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/usr/bin/zel3core</string>\n"
            "\t\t<string>-auto</string>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PlistWriteTest, EmptyListIsTwoLinesAndEveryKindIsWritten) {
  Everything e;
  e.Number = -7;
  // Text is written as it stands, so the caller supplies it already escaped. Escaping it again
  // would give "a &amp;amp; b".
  e.Text = "a &amp; b";
  e.Children.push_back(Inner{3});
  auto out = plist::Marshal(e);
  // The null Child leaves no trace, not even its key, whereas an empty string and an empty list
  // are both written.
  EXPECT_EQ(out.value,
            "\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Flag</key>\n\t<false/>\n"
            "\t<key>num</key>\n\t<integer>-7</integer>\n"
            "\t<key>Text</key>\n\t<string>a &amp; b</string>\n"
            "\t<key>both</key>\n\t<string></string>\n"
            "\t<key>both</key>\n\t<string></string>\n"
            "\t<key>Numbers</key>\n\t<array>\n\t</array>\n"
            "\t<key>Children</key>\n\t<array>\n\t\t<dict>\n\t\t\t<key>Count</key>\n"
            "\t\t\t<integer>3</integer>\n\t\t</dict>\n\t</array>\n"
            "</dict>\n</plist>\n");
  // A held reference is written in place, under its field's key once.
  e.Child = std::make_unique<Inner>(Inner{9});
  out = plist::Marshal(e);
  // Only the part for Child is searched for, as the rest of the document was compared above. The
  // nested dict sits one tab deep, level with its key, and its own members two deep.
  EXPECT_NE(out.value.find("\t<key>Child</key>\n\t<dict>\n\t\t<key>Count</key>\n\t\t<integer>9</integer>\n\t</dict>\n"),
            std::string::npos)
      << out.value;
}

TEST(PlistReadTest, ReadsWhatItWritesAndKeepsEntitiesVerbatim) {
  Agent a{false, "x &amp; y", {"a", "b"}};
  std::string text = plist::Marshal(a).value;
  Agent b;
  // Filled beforehand to tell appending from replacing: two kept elements and two read ones must
  // give four.
  b.ProgramArguments = {"kept1", "kept2"};
  ASSERT_TRUE(plist::Unmarshal(text, b).ok());
  EXPECT_FALSE(b.RunAtLoad);
  EXPECT_EQ(b.Label, "x &amp; y");
  // Elements read are appended after the ones the list had.
  EXPECT_EQ(b.ProgramArguments, (std::vector<std::string>{"kept1", "kept2", "a", "b"}));
  // Writing the label that was just read shows that a second round leaves the entity unchanged as
  // well.
  EXPECT_EQ(plist::Marshal(Agent{false, b.Label, {}}).value.find("x &amp; y") != std::string::npos, true);
}

TEST(PlistReadTest, EmptyDictLeavesFieldsAndUnknownMembersAreSkipped) {
  // Each field gets a value other than its default, so that a reader which reset the record first
  // would be noticed.
  Agent a{true, "keep", {"k"}};
  ASSERT_TRUE(plist::Unmarshal(Wrap("<dict></dict>"), a).ok());
  EXPECT_TRUE(a.RunAtLoad);
  EXPECT_EQ(a.Label, "keep");

  // The unknown members come before Label, so Label is read only if each skip ends exactly after
  // its value. For Nested that means passing over a dict that holds keys and a list of its own.
  std::string text = Wrap(
      "\n<dict>\n\t<key>Other</key>\n\t<false/>\n"
      "\t<key>Nested</key>\n\t<dict><key>A</key><array><string>x</string></array><key>B</key><true/></dict>\n"
      "\t<key>Label</key>\n\t<string>read</string>\n</dict>\n");
  ASSERT_TRUE(plist::Unmarshal(text, a).ok());
  EXPECT_EQ(a.Label, "read");
}

TEST(PlistReadTest, KeysMatchByNameOrKeyAndTheFirstFieldWins) {
  Everything e;
  // Number is addressed twice, first by name with -3 and then by key with 4, and the later value
  // stays. Child starts as null, so reading its dict has to create the Inner. The element "+2"
  // shows that a leading plus sign is accepted.
  std::string text = Wrap(
      "<dict><key>Number</key><integer>-3</integer><key>num</key><integer>4</integer>"
      "<key>both</key><string>one</string><key>Child</key><dict><key>Count</key><integer>2</integer></dict>"
      "<key>Numbers</key><array><integer>1</integer><integer>+2</integer></array></dict>");
  ASSERT_TRUE(plist::Unmarshal(text, e).ok());
  EXPECT_EQ(e.Number, 4);
  EXPECT_EQ(e.First, "one");
  EXPECT_EQ(e.Second, "");
  ASSERT_NE(e.Child, nullptr);
  EXPECT_EQ(e.Child->Count, 2);
  EXPECT_EQ(e.Numbers, (std::vector<std::int64_t>{1, 2}));
}

TEST(PlistReadTest, ErrorsAreExact) {
  struct Row {
    std::string text;
    std::string want;
  };
  // Left open on purpose: a row ends where its error should arise, and whatever is missing after
  // that point must not change the message.
  const std::string dict_head = "<plist version=\"1.0\"><dict>";
  // The rows go from the outer frame to the dict, then to lists, strings, integers, unsupported
  // tags and skipped members. A mismatch names the type of the field or element, such as int64 for
  // an element of Numbers, or the described record name. Input that ends inside an unknown member
  // gives "unexpected eof", while a known place gives "eof inside" and its tag. For the integer
  // text " 5" the message has two spaces, one its own and one from the input. 9223372036854775808
  // is one above the largest 64-bit value and is refused.
  const Row rows[] = {
      {"<?xml version=\"1.0\"?><plist><dict></dict></plist>", "not a plist"},
      {"no tags at all", "not a plist"},
      {"<plist><dict></dict>", "junk on end of plist"},
      {"<plist><dict></dict><dict>", "junk on end of plist"},
      {"<plist>", "unexpected end of data"},
      {"<plist><array></array></plist>", "cannot unmarshal <array> into non-slice plist_test.Everything"},
      {"<plist><string>x</string></plist>", "cannot unmarshal <string> into non-string plist_test.Everything"},
      {dict_head, "eof inside <dict>"},
      {dict_head + "<key>Text", "eof inside <dict>"},
      {dict_head + "<string>x</string>", "unexpected tag <string> inside <dict>"},
      {dict_head + "<key>Text<string>", "unexpected tag <string> inside <dict>"},
      {dict_head + "<key>Text</key><dict>", "cannot unmarshal <dict> into non-struct string"},
      {dict_head + "<key>Numbers</key><array>", "eof inside <array>"},
      {dict_head + "<key>Numbers</key><array><string>a</string>",
       "cannot unmarshal <string> into non-string int64"},
      {dict_head + "<key>Flag</key><string>a</string>", "cannot unmarshal <string> into non-string bool"},
      {dict_head + "<key>Text</key><string>abc", "eof inside <string>"},
      {dict_head + "<key>Text</key><string>a<b>", "expected </string> but got <b>"},
      {dict_head + "<key>Text</key><integer>1</integer>", "cannot unmarshal <integer> into non-int string"},
      {dict_head + "<key>num</key><integer>1", "eof inside <integer>"},
      {dict_head + "<key>num</key><integer>1</string>", "expected </integer> but got </string>"},
      {dict_head + "<key>num</key><integer> 5</integer>", "non-integer in <integer> tag:  5"},
      {dict_head + "<key>num</key><integer>5x</integer>", "non-integer in <integer> tag: 5x"},
      {dict_head + "<key>num</key><integer>-</integer>", "non-integer in <integer> tag: -"},
      {dict_head + "<key>num</key><integer>9223372036854775808</integer>",
       "non-integer in <integer> tag: 9223372036854775808"},
      {dict_head + "<key>Text</key><true/>", "cannot unmarshal <true/> or <false/> into non-bool string"},
      {dict_head + "<key>Text</key><string/>", "unexpected tag <string/>"},
      {dict_head + "<key>Child</key><dict/>", "unexpected tag <dict/>"},
      {dict_head + "<key>Number</key><real>1.5</real>", "unexpected tag <real>"},
      {dict_head + "<key>Text</key><date>2020</date>", "unexpected tag <date>"},
      {dict_head + "<key>Text</key><data>AA==</data>", "unexpected tag <data>"},
      {dict_head + "<key>Unknown</key>", "unexpected eof"},
      {dict_head + "<key>Unknown</key><dict><key>a</key>", "unexpected eof"},
      {dict_head + "<key>Unknown</key></dict>", "unexpected closing tag"},
      {dict_head + "<key>Child</key><true/>",
       "cannot unmarshal <true/> or <false/> into non-bool plist_test.Inner"},
  };
  for (const Row& row : rows) {
    // A new record for each row, so that values read before one error cannot affect the next row.
    Everything e;
    base::Error error = plist::Unmarshal(row.text, e);
    // The input is printed on failure because several rows expect the same message.
    EXPECT_EQ(error.message(), row.want) << row.text;
  }
  // Extremes of the integer range read exactly.
  Everything e;
  // The same digits without the minus sign are refused in the table above, since the negative
  // range reaches one further than the positive.
  ASSERT_TRUE(plist::Unmarshal(dict_head + "<key>num</key><integer>-9223372036854775808</integer></dict></plist>", e).ok());
  EXPECT_EQ(e.Number, INT64_MIN);
}

// Reading stops at </plist>, so even a broken tag behind it is no error. The "junk on end of
// plist" rows differ in that their closing tag is absent.
TEST(PlistReadTest, TextAfterTheEndIsNotExamined) {
  Agent a;
  EXPECT_TRUE(plist::Unmarshal("<plist><dict><key>Label</key><string>L</string></dict></plist>junk <<", a).ok());
  EXPECT_EQ(a.Label, "L");
}

}  // namespace
}  // namespace plist_test
