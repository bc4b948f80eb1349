// The byte and text conversion primitives and their aliases, evaluated from
// Lisp text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/language_testing.h"

namespace device::support {
namespace {

using testing::Evaluate;
using testing::InitializeLanguage;

class ConversionPrimsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the language is initialised by the time a
  // row is evaluated.
  static void SetUpTestSuite() { InitializeLanguage(); }
};

struct Row {
  std::string expression;
  std::string printed;  // the printed value; ignored when an error is expected
  // An empty string here also switches on the comparison of the printed value.
  std::string error;    // the innermost error message; "" for none
};

// Each row once more through the other name of its primitive: both names
// answer the same, errors included.
std::vector<Row> WithAliases(std::vector<Row> rows) {
  // Arrow name first, spelled-out name second. The last pair changes word order as well, so the
  // second name cannot be derived by replacing the arrow.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"bytes->string", "bytes-to-string"},   {"string->bytes", "string-to-bytes"},
      {"alist->json", "alist-to-json"},       {"json->alist", "json-to-alist"},
      {"uint32->bytes", "uint32-to-bytes"},   {"uint32->uint8-bytes", "uint32-to-uint8-bytes"},
      {"uint32->uint16-bytes", "uint32-to-uint16-bytes"}, {"bytes->uint16", "uint16-from-bytes"},
  };
  // Taken before the loop because the loop appends to the same vector; only the original rows are
  // visited.
  const std::size_t count = rows.size();
  for (std::size_t i = 0; i < count; ++i) {
    // A copy, so the original row keeps its arrow name and push_back may reallocate the vector
    // without disturbing the row being edited.
    Row row = rows[i];
    for (const auto& [alias, name] : aliases) {
      // The parenthesis and trailing space make the match cover the whole operator name, not just
      // the beginning of a longer one.
      const std::string call = "(" + alias + " ";
      if (row.expression.rfind(call, 0) == 0) {
        // Only the outermost call is renamed: (bytes->uint16 (uint32->uint16-bytes 258)) becomes
        // (uint16-from-bytes (uint32->uint16-bytes 258)).
        row.expression = "(" + name + " " + row.expression.substr(call.size());
        // The expected error is copied unchanged, because the primitives name themselves by the
        // spelled-out form whichever name was called.
        rows.push_back(row);
        break;
      }
    }
  }
  return rows;
}

TEST_F(ConversionPrimsTest, ValuesAndErrors) {
  // Rows are written with arrow names, as WithAliases looks for those; a row starting with a
  // spelled-out name would run once only. The lengths -1 and 1048577 lie just outside the accepted
  // range of 0 to 1 << 20.
  const std::vector<Row> rows = WithAliases({
      {"(bytes->string '(104 105 0 33) 4)", "\"hi\"", ""},
      {"(bytes->string '(104 105) 3)", "\"hi\"", ""},
      {"(bytes->string '(104 105) 2)", "\"hi\"", ""},
      {"(bytes->string '(104 105 33 33) 2)", "\"hi\"", ""},
      {"(bytes->string '(360 \"x\" 105.9) 3)", "\"h\"", ""},
      {"(bytes->string (list->bytearray '(104 105)) 2)", "\"\"", ""},
      {"(bytes->string '(104) \"x\")", "\"\"", ""},
      {"(bytes->string '(104) -1)", "", "bytes-to-string requires a length from 0 to 1048576"},
      {"(bytes->string '(104) 1048577)", "", "bytes-to-string requires a length from 0 to 1048576"},
      {"(string->bytes \"ab\" 4)", "(97 98 0 0)", ""},
      {"(string->bytes \"abcdef\" 2)", "(97 98)", ""},
      {"(string->bytes 'ab 3)", "(97 98 0)", ""},
      {"(string->bytes 12 2)", "(0 0)", ""},
      {"(string->bytes \"ab\" -3)", "", "string-to-bytes requires a length from 0 to 1048576"},
      {"(alist->json (json->alist \"{\\\"b\\\":1,\\\"a\\\":[1,2.5]}\"))", "\"{\\\"a\\\":[1,2.5],\\\"b\\\":1}\"", ""},
      {"(json->alist \"{\\\"a\\\":1,\\\"b\\\":[1,2.5]}\")", "((\"a\" . 1) (\"b\" . (1 2.5)))", ""},
      {"(json->alist 'abc)", "", "json-to-alist requires a string argument."},
      {"(json->alist 5)", "", "json-to-alist requires a string argument."},
      {"(json->alist \"{\")", "", "Badly formed json: '{'"},
      {"(uint32->bytes 258)", "[2 1 0 0]", ""},
      {"(uint32->bytes -1)", "[255 255 255 255]", ""},
      {"(uint32->bytes 1.9)", "[1 0 0 0]", ""},
      {"(uint32->bytes \"1\")", "", "uint32-to-bytes requires a number as its first argument"},
      {"(uint32->uint8-bytes 258)", "[2]", ""},
      {"(uint32->uint8-bytes nil)", "", "uint32-to-uint8-bytes requires a number as its first argument"},
      {"(uint32->uint16-bytes 258)", "[2 1]", ""},
      {"(uint32->uint16-bytes 'a)", "", "uint32-to-uint16-bytes requires a number as its first argument"},
      {"(bytes->uint16 (uint32->uint16-bytes 258))", "258", ""},
      {"(bytes->uint16 (uint32->bytes 258))", "", "uint16-from-bytes requires a bytearray of size 2"},
      {"(bytes->uint16 '(2 1))", "", "uint16-from-bytes requires a bytearray as its first argument"},
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    testing::Outcome outcome = Evaluate(row.expression);
    // Compared for successful rows too, so an unexpected failure shows its message.
    EXPECT_EQ(outcome.error, row.error);
    // A row that expects an error has no printed value to compare.
    if (row.error.empty()) {
      EXPECT_EQ(outcome.printed(), row.printed);
    }
  }
}

}  // namespace
}  // namespace device::support
