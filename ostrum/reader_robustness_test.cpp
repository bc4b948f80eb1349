// Arbitrary input never crashes the reader, and reading a text from memory
// and reading it from a file, a few bytes at a time, agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/testing_input_file.h"

namespace ostrum {
namespace {

using ostrum::testing::MemoryInputFile;

void IgnoreWarning(std::string_view) {}

class ReaderRobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    SetReaderWarningSink(IgnoreWarning);
  }
  void TearDown() override { SetReaderWarningSink(nullptr); }
};

// Pieces that exercise every token rule and the places where they meet.
const char* const kFragments[] = {
    "(", ")", "[", "]", "{", "}", "'", "`", ",", ",@", ". ", ".", "\"", "\\", "\\n", "#", "#x", "#b", "#t",
    "#f", "0x", "-", "1", "255", "256", "1.5", "9223372036854775808", ";", "\n", " ", "\t", "a", "name:",
    "\xFF", "\xE2\x82", "\xC3\xA9", "\xD9\xA3", "\xC2\xBD", "\xC2\xA0", "|", std::string_view("\0", 1).data(),
    "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",
};

std::string RandomText(std::mt19937& random) {
  std::string text;
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> mode(0, 3);
  int n = length(random);
  bool raw_bytes = mode(random) == 0;
  for (int i = 0; i < n; ++i) {
    if (raw_bytes) {
      text.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)));
    } else {
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, std::size(kFragments) - 1)(random);
      // The NUL fragment is one byte long; strlen would make it empty.
      if (kFragments[pick][0] == '\0') {
        text.push_back('\0');
      } else {
        text += kFragments[pick];
      }
    }
  }
  return text;
}

// Reads the whole file expression by expression, as `read` on a port does.
base::Result<std::vector<std::string>> ReadFileExpressions(const std::string& text, std::size_t chunk) {
  MemoryInputFile file(text, chunk);
  base::Result<std::vector<std::string>> result;
  for (int i = 0; i < 10000; ++i) {
    base::Result<Data*> next = ParseObjectFromFileInEnv(&file, nullptr);
    if (next.error.failed()) {
      result.error = next.error;
      break;
    }
    if (next.value == EofObject) break;
    result.value.push_back(String(next.value));
  }
  ForgetFileTokenizer(&file);
  return result;
}

TEST_F(ReaderRobustnessTest, RandomInputNeverCrashesAndFilesReadLikeTexts) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string text = RandomText(random);
    SCOPED_TRACE("input bytes: " + ::testing::PrintToString(text));
    base::Result<CellVector> all = ParseAll(text);
    std::vector<std::string> printed;
    for (Data* value : all.value) {
      ASSERT_NE(value, nullptr);
      printed.push_back(String(value));
      // Whatever was read prints, and the print reads without a crash.
      (void)ParseAll(printed.back());
    }
    // Parse reads the first expression of ParseAll, or the same error.
    base::Result<Data*> first = Parse(text);
    if (!printed.empty()) {
      ASSERT_TRUE(first.ok());
      EXPECT_EQ(String(first.value), printed.front());
    } else if (all.error.failed()) {
      EXPECT_EQ(first.error, all.error);
    } else {
      EXPECT_EQ(first.value, nullptr);
    }
    if (round % 4 == 0) {
      // A top-level () is an expression here (only the evaluating entry
      // points stop at it), so memory and file readings must agree fully.
      std::size_t chunk = 1 + static_cast<std::size_t>(round % 7);
      base::Result<std::vector<std::string>> from_file = ReadFileExpressions(text, chunk);
      EXPECT_EQ(from_file.value, printed);
      EXPECT_EQ(from_file.error, all.error);
    }
  }
}

TEST_F(ReaderRobustnessTest, EveryByteAloneAndInContext) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string b(1, static_cast<char>(byte));
    for (const std::string& text :
         {b, "(" + b + ")", "[" + b + "]", "{" + b + "}", "\"" + b + "\"", "'" + b, "#" + b, "0x" + b, "1" + b,
          "-" + b, ". " + b, "(a . " + b + ")"}) {
      SCOPED_TRACE("input bytes: " + ::testing::PrintToString(text));
      base::Result<CellVector> all = ParseAll(text);
      for (Data* value : all.value) (void)String(value);
    }
  }
}

}  // namespace
}  // namespace ostrum
