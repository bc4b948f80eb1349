/*
 * Pins down the exact text of the encoder, so a change of number format, escape or member order
 * fails a named row. Three of the tests walk tables of inputs and expected results. The failure
 * test calls AppendJson directly, because that is where the caller's string can be inspected
 * afterwards; the others go through EncodeJson.
 */
#include "frontend/communication/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace frontend::communication {
namespace {

using OJson = nlohmann::ordered_json;

// One encoding case. The name only labels a failure; value and expected decide the result.
struct Row {
  const char* name;
  OJson value;
  std::string expected;
};

TEST(JsonText, EncodesValuesCompactly) {
  // The keys are added out of alphabetical order, so a sorting container would put alpha first and
  // fail the last row.
  OJson record = OJson::object();
  record["zeta"] = 1;
  record["alpha"] = "a";
  record["list"] = OJson::array();
  record["none"] = nullptr;
  // The float rows sit on both sides of each format switch: 0.000001 and 1e20 stay plain,
  // 0.0000001 and 1e21 take an exponent. The integer limits would lose digits or their sign if
  // sent through double or the other integer type.
  const std::vector<Row> rows = {
      {"null", OJson(nullptr), "null"},
      {"true", OJson(true), "true"},
      {"false", OJson(false), "false"},
      {"zero", OJson(0), "0"},
      {"negative", OJson(-42), "-42"},
      {"int64 min", OJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", OJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"float", OJson(1.5), "1.5"},
      {"integral float", OJson(100.0), "100"},
      {"small float", OJson(0.000001), "0.000001"},
      {"smaller float", OJson(0.0000001), "1e-7"},
      {"large float", OJson(1e20), "100000000000000000000"},
      {"larger float", OJson(1e21), "1e+21"},
      {"negative zero", OJson(-0.0), "-0"},
      {"shortest float", OJson(0.1), "0.1"},
      {"empty string", OJson(""), R"("")"},
      {"empty object", OJson::object(), "{}"},
      {"empty array", OJson::array(), "[]"},
      {"nested array", OJson::array({1, OJson::array({2, "x"}), nullptr}), R"([1,[2,"x"],null])"},
      {"record order kept", record, R"({"zeta":1,"alpha":"a","list":[],"none":null})"},
  };
  for (const Row& row : rows) {
    base::Result<std::string> text = EncodeJson(row.value);
    ASSERT_TRUE(text.ok()) << row.name << ": " << text.error.message();
    EXPECT_EQ(text.value, row.expected) << row.name;
  }
}

TEST(JsonText, TablesAreWrittenInSortedKeyOrder) {
  // Keys compare by byte value, so "C" (0x43) comes before "a" (0x61). This also covers the
  // overload for plain json.
  nlohmann::json table;
  table["b"] = 2;
  table["a"] = 1;
  table["C"] = 3;
  EXPECT_EQ(EncodeJson(table).value, R"({"C":3,"a":1,"b":2})");
}

TEST(JsonText, EscapesStrings) {
  struct StringRow {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Inputs holding a NUL need an explicit length, or they would end at it. Broken sequences expect
  // one replacement per byte: ED A0 80 fails at ED, and A0 and 80 cannot start a sequence either.
  const std::vector<StringRow> rows = {
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"backspace and form feed", "\b\f", R"("\b\f")"},
      {"other control bytes", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"markup", "<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"multi-byte text kept", "Grüße, 日本, 😀", "\"Grüße, 日本, 😀\""},
      {"delete byte kept", "\x7f", "\"\x7f\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const StringRow& row : rows) {
    base::Result<std::string> text = EncodeJson(OJson(row.input));
    ASSERT_TRUE(text.ok()) << row.name;
    EXPECT_EQ(text.value, row.expected) << row.name;
    // Object keys are escaped the same way.
    OJson object = OJson::object();
    // row.expected already holds the quotes, so only the braces and the value are added around it.
    object[row.input] = 1;
    EXPECT_EQ(EncodeJson(object).value, "{" + row.expected + ":1}") << row.name;
  }
}

TEST(JsonText, ValuesJsonCannotExpressFailAndWriteNothing) {
  struct FailRow {
    const char* name;
    OJson value;
    std::string message;
  };
  // In the list row the 1 is written before the infinity fails, so this row exercises the removal
  // of partial output.
  const std::vector<FailRow> rows = {
      {"NaN", OJson(std::nan("")), "json: unsupported value: NaN"},
      {"+Inf", OJson(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {"-Inf in a list", OJson::array({1, -std::numeric_limits<double>::infinity()}), "json: unsupported value: -Inf"},
      {"binary", OJson::binary({1, 2, 3}), "json: unsupported type: binary"},
  };
  for (const FailRow& row : rows) {
    // A non-empty start tells restoring the string apart from merely clearing it.
    std::string out = "before";
    base::Error error = AppendJson(row.value, &out);
    ASSERT_TRUE(error.failed()) << row.name;
    EXPECT_EQ(error.message(), row.message) << row.name;
    EXPECT_EQ(out, "before") << row.name;
  }
}

TEST(JsonText, FloatsReadBackExactly) {
  // Includes the largest finite double and the smallest subnormal. Exact equality is intended,
  // since the shortest text must parse back to the same number.
  for (double f : {3.141592653589793, 1.0 / 3.0, 123456.789e-3, 2.5e-300, 1.7976931348623157e308, 5e-324}) {
    base::Result<std::string> text = EncodeJson(OJson(f));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(nlohmann::json::parse(text.value).get<double>(), f) << text.value;
  }
}

}  // namespace
}  // namespace frontend::communication
