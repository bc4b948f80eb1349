/*
 * Checks format mostly by evaluating small Lisp programs and comparing their printed result, or
 * their error text, with an expected string. The tables cover the directives and their failures;
 * separate tests cover huge counts, the two output caps, writing to standard output and the order
 * in which arguments are used. Expected indexes are byte offsets into the control string, so
 * editing a program in a row can shift the number in its message.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrum/format.h"
#include "ostrum/runtime_testing.h"

namespace ostrum {
namespace {

using runtime_testing::ExpectTextRows;
using runtime_testing::Row;
using runtime_testing::Evaluate;
using runtime_testing::EvaluateText;

constexpr const char* kCountError =
    "error: number of replacements in the control string and number of arguments must be equal";

// The rows pair each directive with its count forms. A missing, zero or negative count still gives
// one newline or tilde, so "~%~0%" makes two newlines. In "~3@A~3A|" the first value is padded
// before and the second after, which puts "12" between two pairs of blanks.
TEST(FormatTest, Directives) {
  ExpectTextRows({
      {R"((format #f "~5A|" "ab"))", "ab   |"},
      {R"((format #f "~5@A|" "ab"))", "   ab|"},
      {R"((format #f "~2A|" "abc"))", "abc|"},
      {R"((format #f "~S" "ab"))", "\"ab\""},
      {R"((format #f "~s|~a" "ab" "ab"))", "\"ab\"|ab"},
      // A list shows its printed form either way; only a String loses its quotes.
      {R"((format #f "~A ~S" '(1 "s" x) '(1 "s" x)))", "(1 \"s\" x) (1 \"s\" x)"},
      {R"((format #f "~6S|" "ab"))", "\"ab\"  |"},
      {R"((format #f "x~3%y"))", "x\n\n\ny"},
      {R"((format #f "~%~0%"))", "\n\n"},
      {R"((format #f "~~|~3~|~0~"))", "~|~~~|~"},
      {"(format #f \"a~\n    b\")", "ab"},
      {"(format #f \"a~@\n \t  b\")", "a\nb"},
      {"(format #f \"a~5\n  b\")", "ab"},
      {R"((format #f "~V~" 3))", "~~~"},
      {R"((format #f "~v%" 2))", "\n\n"},
      {R"((format #f "~V%" -3))", "\n"},
      {R"((format #f "~VA|" -3 "ab"))", "ab|"},
      {R"((format #f "~VA|" 4 "ab"))", "ab  |"},
      {R"((format #f "~#~" ))", "~"},
      {R"((format #f "~#A|~A" 1 2))", "1 |2"},
      {R"((format #f "~3@A~3A|" 1 2))", "  12  |"},
      {R"((format #f "été ~A" "à"))", "été à"},
      {R"((format #f "no directives"))", "no directives"},
      {R"((format #f ""))", ""},
  });
}

// The index names the character where the directive stopped making sense: in "ab~3@Q" the tilde is
// at 2 and the Q at 5. In "~@5A" the count comes too late, so the 5 at index 2 is itself taken as
// the directive. "~#A" with two arguments uses one as text and leaves one over, hence the count
// error.
TEST(FormatTest, ErrorTexts) {
  ExpectTextRows({
      {R"((format #f "~A and ~A" 1))", kCountError},
      {R"((format #f "~A" 1 2))", kCountError},
      {R"((format #f "x" 1))", kCountError},
      {R"((format #f "~#A" 1 2))", kCountError},
      {R"((format #f "~Q" 1))", "error: format encountered an unsupported substitution at index 1"},
      {R"((format #f "ab~3@Q"))", "error: format encountered an unsupported substitution at index 5"},
      {R"((format #f "~@5A" 1))", "error: format encountered an unsupported substitution at index 2"},
      {R"((format #f "~é" 1))", "error: format encountered an unsupported substitution at index 1"},
      {R"((format #f "abc~"))", "error: format encountered an unsupported substitution at index 4"},
      {R"((format #f "abc~5"))", "error: format encountered an unsupported substitution at index 5"},
      {R"((format #f "abc~5@"))", "error: format encountered an unsupported substitution at index 6"},
      {R"((format #f "~VA|" "x" 1))", "error: format encountered a size argument mismatch at index 1"},
      {R"((format #f "ab~V%"))", "error: format encountered a size argument mismatch at index 3"},
      {R"((format #f "~V%" 1.5))", "error: format encountered a size argument mismatch at index 1"},
      {R"((format 1 "x"))", "error: format expects its second argument be a boolean or port, but was 1"},
      {R"((format "s" "x"))", "error: format expects its second argument be a boolean or port, but was \"s\""},
      {R"((format #f 5))", "error: format expects its second argument be a string"},
      {R"((format #f 'x))", "error: format expects its second argument be a string"},
      {R"((format #f))", "error: Wrong number of args to format. Expected >=2 but got 1.\n"},
      // The first problem met in the scan is the one reported.
      {R"((format #f "~Q~A"))", "error: format encountered an unsupported substitution at index 1"},
  });
}

// Two different refusals: twenty nines do not fit in 64 bits and fail while the digits are read,
// whereas the largest signed value is read and fails only at the cap.
TEST(FormatTest, ParameterBeyondSixtyFourBitsIsAConversionError) {
  std::string got = EvaluateText(R"((format #f "~99999999999999999999A" 1))");
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got.find("out of range"), std::string::npos) << got;
  // The largest 64-bit count reads, and is then refused by the cap.
  got = EvaluateText(R"((format #f "~9223372036854775807%"))");
  EXPECT_NE(got.find("counts may be at most"), std::string::npos) << got;
}

// The first row's "%" stands after the tilde and the seven digits of 1048577, at index 8; with "V"
// the directive character is at index 2 however large the argument is.
TEST(FormatTest, CountsAreCapped) {
  std::string cap = std::to_string(kMaxFormatCount);
  std::string over = std::to_string(kMaxFormatCount + 1);
  ExpectTextRows({
      {"(format #f \"~" + over + "%\")", "error: format encountered a count of " + over +
                                             " at index " + std::to_string(1 + over.size()) +
                                             "; counts may be at most " + cap},
      {"(format #f \"~V~\" " + over + ")",
       "error: format encountered a count of " + over + " at index 2; counts may be at most " + cap},
      {"(format #f \"~VA\" 9223372036854775807 \"x\")",
       "error: format encountered a count of 9223372036854775807 at index 2; counts may be at most " + cap},
  });
  // Up to the cap a count is honoured.
  std::string text = EvaluateText("(format #f \"~" + cap + "~\")");
  // Size and content are checked separately, so a failure does not print a megabyte of tildes.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(kMaxFormatCount));
  EXPECT_EQ(text.find_first_not_of('~'), std::string::npos);
  // Many directives at the cap together stay within the overall bound.
  std::string control;
  // The "<=" makes 65 directives of 1048576 newlines each. The first 64 reach the overall bound
  // exactly, which is allowed, and the last one passes it.
  for (int i = 0; i <= kMaxFormatGeneratedBytes / kMaxFormatCount; ++i) control += "~" + cap + "%";
  std::string got = EvaluateText("(format #f \"" + control + "\")");
  // Only the start of the result is shown on failure, since a wrongly accepted control string
  // would give tens of megabytes.
  EXPECT_NE(got.find("format would produce more than"), std::string::npos) << got.substr(0, 80);
}

// The capture ends before the expectations run, so that their own failure messages are not
// swallowed by it.
TEST(FormatTest, TrueWritesToStandardOutputAndGivesNil) {
  ::testing::internal::CaptureStdout();
  std::string value = Evaluate(R"((format #t "~A-~S~%" "a" "b"))");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "()");
  EXPECT_EQ(out, "a-\"b\"\n");
}

// "partial 1 " is already built when "~Q" fails. Empty output shows that the text is written only
// once all of it has been made.
TEST(FormatTest, NothingIsWrittenWhenTheControlFails) {
  ::testing::internal::CaptureStdout();
  std::string value = Evaluate(R"((format #t "partial ~A ~Q" 1))");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(value.starts_with("error: ")) << value;
  EXPECT_EQ(out, "");
}

// Calls FormatText directly, without the reader and evaluator. The width takes 3, the first "~A"
// takes "x" and pads it to three bytes, and the second takes 7.
TEST(FormatTest, ArgumentsAreTakenInOrderAcrossSizeParameters) {
  base::Result<std::string> text = FormatText("~VA|~A", InternalMakeList({MakeIntegerCell(3), MakeStringCell("x"),
                                                                         MakeIntegerCell(7)}));
  // Stops the test on an error, because the value means nothing then.
  ASSERT_TRUE(text.ok()) << text.error.message();
  EXPECT_EQ(text.value, "x  |7");
}

}  // namespace
}  // namespace ostrum
