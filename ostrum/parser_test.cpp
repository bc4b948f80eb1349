/*
 * Runs the reader over tables of texts and checks the printed form, the cells behind it and the
 * exact error messages. Most tests read from memory, by way of Read, Parse or ParseAll; the later
 * ones read an open file one expression at a time, where the place between calls is kept per file,
 * and the last loads a whole file from disk. The fixture's tests share the reader's warning sink
 * and its per-file state, so both are set up before a test and cleared after it. A new construct
 * or message usually needs only a new table row.
 */
#include "ostrum/parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"
#include "ostrum/testing_cells.h"
#include "ostrum/testing_input_file.h"

namespace ostrum {
namespace {

using namespace ostrum::testing;

// The printed form of what Parse reads, or "error: <message>", or "absent".
std::string Read(std::string_view text) {
  // The error is tested before the value, so "absent" stands for a read that succeeded but found
  // no expression. The text "'" gives "absent", while "(a '" gives an error because a list is
  // still open.
  base::Result<Data*> result = Parse(text);
  if (result.error.failed()) return "error: " + result.error.message();
  if (result.value == nullptr) return "absent";
  return String(result.value);
}

// Repeats open, then writes inner once, then repeats close. Nested("`(", "x", ")", 2) gives
// "`(`(x))"; an empty close suits prefixes such as "'", where two levels give "''x".
std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// CaptureWarning is a free function, so it finds the running test's vector through this pointer.
// It does not check for null: the pointer must be set for as long as the function is installed as
// the sink.
std::vector<std::string>* captured_warnings = nullptr;
void CaptureWarning(std::string_view message) { captured_warnings->emplace_back(message); }

class ParserTest : public ::testing::Test {
 protected:
  // The pointer is set before the sink is installed, so a warning cannot arrive while there is
  // nowhere to put it.
  void SetUp() override {
    Initialize();
    captured_warnings = &warnings_;
    SetReaderWarningSink(CaptureWarning);
  }
  // Undoes SetUp in reverse: the sink goes first, then the pointer it uses. The files a test reads
  // are locals that are gone by now, and a later test may place another file at the same address,
  // so the kept reading state is dropped too.
  void TearDown() override {
    SetReaderWarningSink(nullptr);
    captured_warnings = nullptr;
    ForgetAllFileTokenizers();
  }
  // GoogleTest makes a new fixture object for each test, so this starts empty and a count of
  // warnings covers one test only.
  std::vector<std::string> warnings_;
};

// Only the first expression counts: "(1 2) 3" gives "(1 2)". A quote takes a following ")" as its
// symbol, so in "(a ') b)" the list is closed by the last parenthesis. A bytearray literal of
// plain integers is a value and prints as one; with a name or a call inside, it becomes a
// list-to-bytearray call on the quoted elements.
TEST_F(ParserTest, ReadsEveryConstruct) {
  struct Row {
    const char* text;
    // Compared with what Read returns, so "absent" in this column means that no value was read,
    // not a symbol of that name.
    const char* printed;
  } rows[] = {
      // integers in three bases
      {"42", "42"},
      {"-7", "-7"},
      {"007", "7"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"#xff", "255"},
      {"0x1F", "31"},
      {"#x7FFFFFFFFFFFFFFF", "9223372036854775807"},
      {"#x0000000000000000000001", "1"},
      {"#b101", "5"},
      {"#b0", "0"},
      {"12\xD9\xA3", "12"},  // conversion stops at the digit of another script
      // floats
      {"1.5", "1.5"},
      {"1.", "1.0"},
      {"-0.5", "-0.5"},
      {"0.1", "0.1"},
      {"3.\xD9\xA3", "3.0"},
      // atoms
      {"abc", "abc"},
      {"name:", "name:"},
      {"#t", "#t"},
      {"#f", "#f"},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"\"\"", "\"\""},
      // lists and pairs
      {"()", "()"},
      {"(a b c)", "(a b c)"},
      {"(a (b (c)) ())", "(a (b (c)) ())"},
      {"(a . b)", "(a . b)"},
      {"(a b . c)", "(a b . c)"},
      {"(a . (b c))", "(a b c)"},
      {"( . b)", "b"},
      {"(a .b)", "(a .b)"},
      {"(a ; comment\n b)", "(a b)"},
      {"(1 2) 3", "(1 2)"},
      // quotation shortcuts
      {"'x", "'x"},
      {"'()", "'()"},
      {"''x", "''x"},
      {"`x", "(quasiquote x)"},
      {",x", "(unquote x)"},
      {",@x", "(unquote-splicing x)"},
      {"`(a ,b ,@c)", "(quasiquote (a (unquote b) (unquote-splicing c)))"},
      {"(a ') b)", "(a ') b)"},
      // bytearray literals
      {"[]", "[]"},
      {"[1 2 255]", "[1 2 255]"},
      {"[#xff #b1 0]", "[255 1 0]"},
      {"[1 x]", "(list-to-bytearray '(1 x))"},
      {"[(f 1) 2]", "(list-to-bytearray '((f 1) 2))"},
      {"[{a: 1}]", "(list-to-bytearray '((make-frame a: 1)))"},
      {"[[x]]", "(list-to-bytearray '((list-to-bytearray '(x))))"},
      {"[()]", "(list-to-bytearray '(()))"},
      // frame literals
      {"{}", "(make-frame)"},
      {"{a: 1 b: 2}", "(make-frame a: 1 b: 2)"},
      {"{a: (f x) b: [1]}", "(make-frame a: (f x) b: [1])"},
      // stray delimiters read as symbols
      {")", ")"},
      {"]", "]"},
      {"}", "}"},
      {". x", "."},
      // nothing to read
      {"", "absent"},
      {"   \n\t", "absent"},
      {"; only a comment", "absent"},
      {"'", "absent"},
      {"\"unterminated", "absent"},
      {"' \"unterminated", "absent"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Read(row.text), row.printed) << "text: " << row.text;
  }
}

// The bracket or brace is named even when a list inside it is also open: "[1 (2" asks for the
// closing bracket. "(a ')" fails because the quote takes the ")" as its symbol and leaves the list
// open. "[[1 2]]" is refused since the inner literal is already a bytearray, whereas "[[x]]"
// reads, its inner literal being a list.
TEST_F(ParserTest, ErrorTexts) {
  struct Row {
    std::string text;
    // The message alone; the "error: " that Read puts in front is added in the comparison.
    std::string error;
  } rows[] = {
      {"|", "Illegal character: 124"},
      {"#z", "Illegal character: #z"},
      {"#T", "Illegal character: #T"},
      {"(a |)", "Illegal character: 124"},
      {"'\x01", "Illegal character: 1"},
      {"(a . b c)", "Expected ')'"},
      {"(a . b . c)", "Expected ')'"},
      {"(a .", "Unexpected EOF (expected closing parenthesis)"},
      {"(a . ", "Unexpected EOF (expected closing parenthesis)"},
      {"(a", "Unexpected EOF (expected closing parenthesis)"},
      {"(", "Unexpected EOF (expected closing parenthesis)"},
      {"((a)", "Unexpected EOF (expected closing parenthesis)"},
      {"(a ')", "Unexpected EOF (expected closing parenthesis)"},
      {"(a '", "Unexpected EOF (expected closing parenthesis)"},
      {"(a \"unterminated)", "Unexpected EOF (expected closing parenthesis)"},
      {"(a . |)", "Illegal character: 124"},
      {"[", "Unexpected EOF (expected closing bracket)"},
      {"[1 2", "Unexpected EOF (expected closing bracket)"},
      {"[1 (2", "Unexpected EOF (expected closing bracket)"},
      {"(a [1 2", "Unexpected EOF (expected closing bracket)"},
      {"{", "Unexpected EOF (expected closing brace)"},
      {"{a: 1", "Unexpected EOF (expected closing brace)"},
      {"(a {b: 1", "Unexpected EOF (expected closing brace)"},
      {"[256]", "Numeric literals in a bytearray must be bytes. Encountered 256."},
      {"[1 -1]", "Numeric literals in a bytearray must be bytes. Encountered -1."},
      {"[#x100]", "Numeric literals in a bytearray must be bytes. Encountered 256."},
      {"[1.5]", "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered 1.5."},
      {"[\"s\"]", "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered \"s\"."},
      {"[#t]", "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered #t."},
      {"[[1 2]]", "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered [1 2]."},
      {"[x []]", "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered []."},
      {"#x", "EOF"},
      {"0x", "EOF"},
      {"#b", "EOF"},
      {"(1 #x)", "EOF"},
      {"\xD9\xA3", "expected integer"},
      {"-\xD9\xA3", "expected integer"},
      {"\xC2\xBD", "expected integer"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Read(row.text), "error: " + row.error) << "text: " << row.text;
  }
}

// The rows sit just past the signed 64-bit range: 9223372036854775807 is the largest value, and
// both 9223372036854775808 and #x8000000000000000 are one more. Only the start, the end and the
// quoted digits of a message are checked, so the wording between them may change.
TEST_F(ParserTest, NumberConversionLimits) {
  struct Row {
    std::string text;
    std::string ending;  // of the error message
    // A base prefix is left out of the quotation and a minus sign is kept: "#x8000000000000000" is
    // quoted without its "#x", "-9223372036854775809" in full.
    std::string quoted;  // the digits the message quotes
  } rows[] = {
      {"#x8000000000000000", "value out of range", "8000000000000000"},
      {"0xFFFFFFFFFFFFFFFF", "value out of range", "FFFFFFFFFFFFFFFF"},
      {"#b" + std::string(64, '1'), "value out of range", std::string(64, '1')},
      {"9223372036854775808", "value out of range", "9223372036854775808"},
      {"-9223372036854775809", "value out of range", "-9223372036854775809"},
      {"99999999999999999999999", "value out of range", "99999999999999999999999"},
      {std::string(40, '9') + ".5", "value out of range", std::string(40, '9') + ".5"},
      {"-" + std::string(40, '9') + ".", "value out of range", "-" + std::string(40, '9') + "."},
      {"\xD9\xA3.5", "invalid syntax", "\xD9\xA3.5"},
  };
  for (const Row& row : rows) {
    std::string got = Read(row.text);
    EXPECT_TRUE(got.starts_with("error: ")) << row.text << " -> " << got;
    EXPECT_TRUE(got.ends_with(row.ending)) << row.text << " -> " << got;
    // The quotation marks are part of the search, so a message that quotes a cut or longer run of
    // digits does not match.
    EXPECT_NE(got.find("\"" + row.quoted + "\""), std::string::npos) << row.text << " -> " << got;
  }
}

// 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the even
// significand, hence 16777216.
TEST_F(ParserTest, FloatsAreReadStraightIntoSinglePrecision) {
  struct Row {
    const char* text;
    float value;
  } rows[] = {
      {"0.1", 0.1f},
      {"-2.5", -2.5f},
      {"16777217.0", 16777216.0f},
      {"340282346638528859811704183484516925440.0", 3.40282347e38f},
      // Just above the midpoint of 1 and the next float: a detour through a
      // double would land on the midpoint and round down to 1.
      {"1.000000059604644775390625000000001", 1.00000012f},
      // Far below the smallest float: zero, not an error.
      {"0.00000000000000000000000000000000000000000000000000001", 0.0f},
  };
  for (const Row& row : rows) {
    base::Result<Data*> result = Parse(row.text);
    ASSERT_TRUE(result.ok()) << row.text << ": " << result.error.message();
    // Both asserts end the test early, so real is read only from a float cell of a successful
    // result.
    ASSERT_EQ(TagOf(result.value), FloatType) << row.text;
    // An exact comparison, with no tolerance: a result one float away from the expected value
    // fails.
    EXPECT_EQ(result.value->real, row.value) << row.text;
  }
  base::Result<Data*> negative_zero = Parse("-0.0000000000000000000000000000000000000000000000000001");
  ASSERT_TRUE(negative_zero.ok());
  // A negative number too small for a float keeps its sign. Comparing with 0.0f would not show
  // this, because -0.0 and 0.0 are equal.
  EXPECT_TRUE(std::signbit(negative_zero.value->real));
}

// EXPECT_EQ on two cells compares addresses, which suits names and the two truth values. Lists
// built here for comparison are new cells, so they go through IsEqual, which compares contents.
TEST_F(ParserTest, ValuesHaveTheRightCells) {
  EXPECT_EQ(Parse("abc").value, Intern("abc"));
  EXPECT_EQ(Parse("#t").value, LispTrue);
  EXPECT_EQ(Parse("#f").value, LispFalse);
  EXPECT_EQ(TagOf(Parse("42").value), IntegerType);
  EXPECT_EQ(TagOf(Parse("\"s\"").value), StringType);
  // The text holds a backslash followed by the letter n; the reader turns the pair into one
  // newline, leaving three characters.
  EXPECT_EQ(TextOf(Parse("\"a\\nb\"").value), "a\nb");

  // Every () is a new empty list cell.
  Data* first = Parse("()").value;
  Data* second = Parse("()").value;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TagOf(first), ListType);
  EXPECT_TRUE(NilP(first));
  EXPECT_NE(first, second);
  Data* pair = Parse("(() ())").value;
  // Holds within one expression too: the two empty lists of "(() ())" are separate cells.
  EXPECT_NE(First(pair), Second(pair));

  // A bytearray literal of integers is the bytearray itself, built once.
  Data* bytes = Parse("[1 2 255]").value;
  ASSERT_TRUE(IsByteArray(bytes));
  EXPECT_EQ(std::vector<std::uint8_t>(ByteArrayOf(bytes)->bytes.begin(), ByteArrayOf(bytes)->bytes.end()),
            (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_TRUE(IsByteArray(Parse("[]").value));
  EXPECT_EQ(Length(Parse("[]").value), 0);

  // The shortcut forms use the interned names.
  Data* quoted = Parse("'x").value;
  EXPECT_EQ(First(quoted), Intern("quote"));
  EXPECT_EQ(Second(quoted), Intern("x"));
  EXPECT_TRUE(IsEqual(Parse("'()").value, L({S("quote"), NewEmptyList()})));
  EXPECT_TRUE(IsEqual(Parse("[1 x]").value,
                      L({S("list-to-bytearray"), L({S("quote"), L({I(1), S("x")})})})));
  EXPECT_EQ(First(Parse("{a: 1}").value), Intern("make-frame"));

  // Dotted tails.
  EXPECT_TRUE(IsEqual(Parse("(a b . c)").value, Dotted({S("a"), S("b")}, S("c"))));
  // A dot starts a tail only when it stands alone. In ".b" it belongs to the name, so this is a
  // plain list of two symbols.
  EXPECT_TRUE(IsEqual(Parse("(a .b)").value, L({S("a"), S(".b")})));
}

// A text need not print as itself: "#xff" prints as "255". What must hold is that the printed
// form, read again, prints the same.
TEST_F(ParserTest, ReadPrintReadRoundTrips) {
  const char* texts[] = {
      "(a b c)", "(a . b)", "(a b . c)", "((a . b) (c . d))", "\"with \\\"quotes\\\" and\\nnewline\"",
      "[1 2 3]", "[]", "[x (f 1)]", "{a: 1 b: (g)}", "'x", "`(a ,b ,@c)", "(quote ())",
      "#xff", "#b1010", "-42", "9223372036854775807", "1.5", "-0.25", "0.1", "1.", "123456.5",
      "(#t #f () nil)", "(\xC3\xA9t\xC3\xA9 \xE2\x86\x92 x)",
  };
  for (const char* text : texts) {
    std::string once = Read(text);
    ASSERT_FALSE(once.starts_with("error")) << text << ": " << once;
    EXPECT_EQ(Read(once), once) << "text: " << text;
    // Equal print is not enough: a printer that lost part of a value would still settle on a
    // stable text. Comparing the values read from the text and from its print catches that.
    EXPECT_TRUE(IsEqual(Parse(once).value, Parse(text).value)) << "text: " << text;
  }
}

// Values completed before an error are kept and the unfinished one is dropped: "1 2 (3" gives 1
// and 2 with the error. An unterminated string or a lone quote at the end of the text stops the
// reading without an error.
TEST_F(ParserTest, ParseAllReadsUpToTheFirstError) {
  auto printed = [](const CellVector& cells) {
    std::string out;
    for (Data* cell : cells) out += (out.empty() ? "" : " ") + String(cell);
    return out;
  };
  struct Row {
    const char* text;
    const char* values;
    const char* error;  // empty: none
  } rows[] = {
      {"", "", ""},
      {"; nothing\n", "", ""},
      {"1 (2 3) x", "1 (2 3) x", ""},
      {"1 () 2", "1 () 2", ""},
      {"1 2 (3", "1 2", "Unexpected EOF (expected closing parenthesis)"},
      {"a | b", "a", "Illegal character: 124"},
      {"a [1 2.5] b", "a", "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered 2.5."},
      {"a \"open", "a", ""},
      {"a 'b '", "a 'b", ""},
  };
  for (const Row& row : rows) {
    base::Result<CellVector> result = ParseAll(row.text);
    EXPECT_EQ(printed(result.value), row.values) << "text: " << row.text;
    EXPECT_EQ(result.error.message(), row.error) << "text: " << row.text;
    // Checked besides the message, so that a failure with an empty message cannot pass for
    // success.
    EXPECT_EQ(result.error.failed(), row.error[0] != '\0') << "text: " << row.text;
  }
}

// The depth limit has to turn hostile or runaway nesting into an ordinary error, for lists, both
// literal kinds and quotation prefixes alike.
TEST_F(ParserTest, NestingIsBoundedInsteadOfExhaustingTheStack) {
  const std::string too_deep = "error: " + NestingTooDeepError();
  struct Row {
    std::string open, inner, close;
  } kinds[] = {{"(", "x", ")"}, {"[", "x", "]"}, {"{", "x", "}"}, {"'", "x", ""}, {"`(", "x", ")"}};
  for (const Row& kind : kinds) {
    SCOPED_TRACE("nesting " + kind.open);
    // The limit itself is fine...
    int levels = kind.open.size() == 2 ? kMaxReadDepth / 2 : kMaxReadDepth;
    EXPECT_FALSE(Read(Nested(kind.open, kind.inner, kind.close, levels)).starts_with("error"));
    // ...one more is not, and neither is a flood of openers with nothing after.
    EXPECT_EQ(Read(Nested(kind.open, kind.inner, kind.close, kMaxReadDepth + 1)), too_deep);
    // Only the first character of the opener is repeated, so the "`(" row becomes 200000
    // backquotes.
    EXPECT_EQ(Read(std::string(100000 * kind.open.size(), kind.open[0])), too_deep);
  }
  // The error comes back through ParseAll after the values before it.
  base::Result<CellVector> all = ParseAll("1 2 " + std::string(100000, '('));
  EXPECT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.error.message(), NestingTooDeepError());
  // Long flat lists are not nesting.
  std::string flat = "(" + std::string(200000, ' ');
  // 100000 elements in one list, after a long run of blanks: length must not count towards the
  // depth.
  for (int i = 0; i < 100000; ++i) flat += "x ";
  flat += ")";
  base::Result<Data*> list = Parse(flat);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Length(list.value), 100000);
}

// With three bytes to a chunk, the list opens in the first chunk, "1 (", and closes in the third,
// so an expression must survive the chunk borders. The comment yields nothing, and the end can be
// read repeatedly without an error.
TEST_F(ParserTest, ReadsFromAnOpenFileOneExpressionAtATime) {
  MemoryInputFile file("1 (2 3)\n; done\n", 3);
  std::vector<std::string> read;
  for (int i = 0; i < 4; ++i) {
    base::Result<Data*> result = ParseObjectFromFileInEnv(&file, nullptr);
    ASSERT_TRUE(result.ok()) << result.error.message();
    read.push_back(String(result.value));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"1", "(2 3)", "__EOF__", "__EOF__"}));
  EXPECT_EQ(ParseObjectFromFileInEnv(&file, nullptr).value, EofObject);
  EXPECT_TRUE(warnings_.empty());
}

// Because the same character is met on every further call, b is not reached; a loop over a file
// has to stop at the first error.
TEST_F(ParserTest, FileSyntaxErrorsRepeatUntilTheFileIsLeft) {
  MemoryInputFile file("a | b");
  EXPECT_EQ(String(ParseObjectFromFileInEnv(&file, nullptr).value), "a");
  // The illegal character stays in the lookahead, so it is met again.
  EXPECT_EQ(ParseObjectFromFileInEnv(&file, nullptr).error.message(), "Illegal character: 124");
  EXPECT_EQ(ParseObjectFromFileInEnv(&file, nullptr).error.message(), "Illegal character: 124");
  EXPECT_EQ(ParseObjectFromFileInEnv(nullptr, nullptr).error.message(), "no open file to read from");
}

// One-byte chunks and alternating calls show that each file has its own reading place. The second
// file holds two expressions, so its third read gives the end while the first file still yields
// "(a 3)".
TEST_F(ParserTest, AlternatingFilesKeepTheirPlace) {
  MemoryInputFile first("(a 1) (a 2) (a 3)", 1, "first.lisp");
  MemoryInputFile second("(b 1) (b 2)", 1, "second.lisp");
  std::vector<std::string> read;
  for (int i = 0; i < 3; ++i) {
    read.push_back(String(ParseObjectFromFileInEnv(&first, nullptr).value));
    read.push_back(String(ParseObjectFromFileInEnv(&second, nullptr).value));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"(a 1)", "(b 1)", "(a 2)", "(b 2)", "(a 3)", "__EOF__"}));
  // The places kept for both files are dropped while the file objects still exist.
  ForgetFileTokenizer(&first);
  ForgetFileTokenizer(&second);
}

// An unterminated string ends the file like a normal end, with a warning naming the file as the
// only sign. The further read at the end must not add a second warning.
TEST_F(ParserTest, UnterminatedStringInAFileIsWarnedAboutOnce) {
  MemoryInputFile file("a \"never closed", 4096, "handlers.lisp");
  EXPECT_EQ(String(ParseObjectFromFileInEnv(&file, nullptr).value), "a");
  EXPECT_EQ(ParseObjectFromFileInEnv(&file, nullptr).value, EofObject);
  EXPECT_EQ(ParseObjectFromFileInEnv(&file, nullptr).value, EofObject);
  // An assert, since the lines below index the first warning.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], UnterminatedStringWarning("handlers.lisp"));
  EXPECT_NE(warnings_[0].find("handlers.lisp"), std::string::npos);
}

TEST_F(ParserTest, ReadFile) {
  char path[] = "/tmp/ostrum-reader-XXXXXX";
  // mkstemp writes the chosen name over the six X characters, so path must be a writable array;
  // the later calls use the name it left there.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content = "(define x 1)\n" + std::string(200000, ';') + "\n\xFF\x00 end";
  // Added as a single character, because appending a C string stops at its terminator. The byte
  // 0xFF and this zero byte must come back unchanged, so ReadFile may neither decode the text nor
  // end it at a zero.
  content.push_back('\0');
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  base::Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text.ok()) << text.error.message();
  EXPECT_EQ(text.value, content);
  // Removing the file also prepares the next check, which expects the same path to be missing.
  unlink(path);

  base::Result<std::string> missing = ReadFile(path);
  EXPECT_EQ(missing.error.message(), std::string("open ") + path + ": No such file or directory");
  // A directory can be opened for reading on Linux and fails only at the first read, which is why
  // this message starts with "read" and the one for the missing file with "open".
  EXPECT_EQ(ReadFile("/tmp").error.message(), "read /tmp: Is a directory");
}

}  // namespace
}  // namespace ostrum
