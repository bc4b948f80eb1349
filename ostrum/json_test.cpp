/*
 * Pins down how JSON text becomes Lisp cells and how cells become JSON text again. Two flavours
 * run side by side: the frame flavour turns objects into frames with slots, the alist flavour
 * turns them into association lists keyed by strings, and both are also reached through nlohmann
 * trees. Each test feeds text, cells or small programs in one way and checks the printed form, the
 * cell's type or the written text. Bad input, cycles and excessive depth have to come back as
 * errors, an empty frame or an empty text. The list functions Assoc, Acons, Length and IsEqual
 * serve both as tools and as part of what is checked.
 */
#include "ostrum/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::ExpectRows;
using runtime_testing::ExpectTextRows;

class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    // Other tests replace primitives with stand-ins; these use the real ones.
    RegisterFramePrimitives();
  }
};

// Text in, text out through the frame flavour; the members of an object
// come out in byte order, so the expected texts are exact.
TEST_F(JsonTest, FrameFlavourRoundTripsTexts) {
  // Values can change shape on the way through. An empty array reads as nil, which writes as "" at
  // the top or in a slot, while a null inside an array writes as []. A repeated key keeps its last
  // value. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as
  // 9007199254740992. Byte order puts "é" after "z" because its first UTF-8 byte is above the
  // ASCII range.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
      {R"( { "z" : [1, 2.5, "x"], "B": true, "a": false } )", R"({"B":true,"a":false,"z":[1,2.5,"x"]})"},
      {"2.0", "2"},
      {"0.1", "0.1"},
      {"1e-5", "1e-05"},
      {"-0.25", "-0.25"},
      {"3.0", "3"},
      {"1e2", "100"},
      {"9007199254740993", "9007199254740992"},
      {"-42", "-42"},
      {"[]", "\"\""},
      {"{}", "{}"},
      {R"({"e":{},"f":[]})", R"({"e":{},"f":""})"},
      {"null", "\"\""},
      {"[1,null,2]", "[1,[],2]"},
      {R"("a\"b\\c\n\u0001\u00e9")", "\"a\\\"b\\\\c\\n\\u0001\u00e9\""},
      {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"proto*":{"x":1},"y":2})", R"({"proto*":{"x":1},"y":2})"},
      {"1e30", "1e+30"},
  };
  for (const Row& row : rows) {
    base::Result<Data*> read = JsonStringToLispWithFramesOrError(row.in);
    // The assertion ends the whole test at the first text refused, so read.value is not used after
    // a failure.
    ASSERT_TRUE(read.ok()) << row.in << ": " << read.error.message();
    EXPECT_EQ(LispWithFramesToJsonString(read.value), row.out) << row.in;
  }
}

TEST_F(JsonTest, ReadsValuesAsTheRulesSay) {
  // Whole numbers become integers even when written as 3.0 or 1e2. 1e20 is beyond the 64-bit
  // integer range, so it stays a float and prints as 1e+20.0. A null keeps its place in a list as
  // (), so [1,null] still has two elements.
  struct Row {
    const char* in;
    const char* printed;  // ostrum::String of the frame-flavour value
  } rows[] = {
      {"3.0", "3"},
      {"1e2", "100"},
      {"0.1", "0.1"},
      {"9007199254740993", "9007199254740992"},
      {"1e20", "1e+20.0"},
      {"[1,null,2]", "(1 () 2)"},
      {"[null]", "(())"},
      {"[1,null]", "(1 ())"},
      {"[]", "()"},
      {"true", "#t"},
      {"false", "#f"},
      {R"("x")", "\"x\""},
      {R"({"size":3})", "{size: 3}"},
  };
  for (const Row& row : rows) {
    base::Result<Data*> read = JsonStringToLispWithFramesOrError(row.in);
    ASSERT_TRUE(read.ok()) << row.in;
    EXPECT_EQ(String(read.value), row.printed) << row.in;
  }
  // The types are checked directly, since a printed 3 alone does not prove that 3.0 was stored as
  // an integer.
  base::Result<Data*> integer = JsonStringToLisp("[3.0, 0.5]");
  ASSERT_TRUE(integer.ok());
  EXPECT_EQ(TagOf(First(integer.value)), IntegerType);
  EXPECT_EQ(TagOf(Second(integer.value)), FloatType);
}

TEST_F(JsonTest, FrameFlavourSlotNames) {
  // Reading appends one colon to each member name to form the slot name: size becomes size:, and
  // odd:, which already has a colon, becomes odd::.
  base::Result<Data*> read = JsonStringToLispWithFramesOrError(R"({"size":1,"proto*":{"x":7},"odd:":2})");
  ASSERT_TRUE(read.ok());
  FrameMap* frame = FrameOf(read.value);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(String(frame->Get("size:")), "1");
  EXPECT_EQ(String(frame->Get("odd::")), "2");
  // proto*: is a parent slot, so x: is inherited.
  EXPECT_TRUE(frame->hasParentSlots());
  EXPECT_EQ(String(frame->Get("x:")), "7");
  // An empty object is a real frame and differs from nil; IsEqual answers false as soon as just
  // one side is null.
  EXPECT_EQ(IsEqual(JsonStringToLispWithFramesOrError("{}").value, nullptr), false);
  EXPECT_EQ(TagOf(JsonStringToLispWithFramesOrError("{}").value), FrameType);
}

TEST_F(JsonTest, AlistFlavour) {
  base::Result<Data*> read = JsonStringToLisp(R"({"a":1,"b":[1,2.5,"x"],"a":3})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(TagOf(read.value), AlistType);
  // Three members give two pairs: the second "a" replaces the value of the first, so its 3 is the
  // one found below.
  EXPECT_EQ(Length(read.value), 2);
  // A fresh string cell finds the pair because Assoc falls back to IsEqual, which compares strings
  // by their text rather than by cell.
  base::Result<Data*> a = Assoc(MakeStringCell("a"), read.value);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(String(Cdr(a.value)), "3");
  base::Result<Data*> b = Assoc(MakeStringCell("b"), read.value);
  EXPECT_EQ(String(Cdr(b.value)), "(1 2.5 \"x\")");
  EXPECT_EQ(LispToJsonString(read.value), R"({"a":3,"b":[1,2.5,"x"]})");

  // In this flavour {} and [] both read as nil, so the two cannot be told apart afterwards; the
  // frame flavour keeps them distinct.
  EXPECT_EQ(JsonStringToLisp("{}").value, nullptr);
  EXPECT_EQ(JsonStringToLisp("[]").value, nullptr);

  // Keys b then a write a then b; a symbol value writes as its name.
  Data* alist = Acons(MakeStringCell("a"), Intern("sym"), Acons(MakeStringCell("b"), MakeIntegerCell(2), nullptr));
  EXPECT_EQ(LispToJsonString(alist), R"({"a":"sym","b":2})");
  EXPECT_EQ(LispToJsonString(nullptr), "\"\"");
  // What only the frame flavour knows is written rather than dropped.
  Data* mixed = Acons(MakeStringCell("f"), MakeFloatCell(2.5f), Acons(MakeStringCell("t"), LispTrue, nullptr));
  EXPECT_EQ(LispToJsonString(mixed), R"({"f":2.5,"t":true})");
}

TEST_F(JsonTest, BadTextIsAnErrorNeverAnEnd) {
  // The cases cover empty and cut-off texts, trailing content after a complete value, numbers too
  // large for a double, bytes that are not UTF-8, and a leading zero.
  const std::vector<std::string> bad = {
      "",       "{",          "{\"a\":1",  "1 2",  "[1,]", "{\"a\" 1}", "nul", "1e400", "-1e999",
      "\"\xff\"", "[1] x",   "{'a':1}",    "01",
  };
  for (const std::string& text : bad) {
    base::Result<Data*> alist = JsonStringToLisp(text);
    EXPECT_FALSE(alist.ok()) << text;
    // The message quotes the whole input text, so callers can see which document was refused.
    EXPECT_EQ(alist.error.message(), "Badly formed json: '" + text + "'") << text;

    ::testing::internal::CaptureStdout();
    // This entry point has no error to return: it prints a notice and hands back an empty frame,
    // so the notice is the one sign that the text was bad.
    Data* frame = JsonStringToLispWithFrames(text);
    // Ends the capture. gtest allows one stdout capture at a time, so each turn of the loop has to
    // close its own before the next begins.
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(TagOf(frame), FrameType) << text;
    EXPECT_EQ(FrameOf(frame)->Size(), 0u) << text;
    EXPECT_TRUE(printed.starts_with("Returning empty frame because of badly formed json: '" + text + "'\n --> "))
        << printed;
  }
}

// Plain documents are read by a quick reader, anything unusual by the
// complete one; a leading byte-order mark (which only the complete reader
// takes) sends the same document down the other path, so both must give the
// same cells, and refuse the same texts.
TEST_F(JsonTest, BothReadersAgree) {
  // The integers straddle the 64-bit limits: 9223372036854775807 is the largest signed value, the
  // positive 9223372036854775808 is one past it, and 18446744073709551616 is 2^64. Mixed
  // whitespace, negative zero, escapes, a repeated key and bare top-level values also have to come
  // out alike.
  const std::vector<std::string> good = {
      R"({"a":1,"b":[1,2.5,"x",null,true,false],"a":{"c":[]},"d":{}})",
      " \t\r\n[ 1 , -0 , -0.0 , 0.5e-3 , 1E2 , 2e+2 , -12.75 ] \n",
      "[9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551616]",
      "[1e308,4.9e-324,123456789012345678901234567890,1.00000001,3.4028235e38]",
      R"(["a\"b\\c\/d\b\f\n\r\t","\u00e9\ud83d\ude00x","\u0000"])",
      "[\"caf\xc3\xa9\",\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\",\"\xed\x9f\xbf\",\"\xf4\x8f\xbf\xbf\"]",
      R"({"proto*":{"x":1},"odd:":2,"":3})",
      "\"just a string\"",
      "42",
  };
  const std::string mark = "\xef\xbb\xbf";
  for (const std::string& text : good) {
    base::Result<Data*> quick = JsonStringToLispWithFramesOrError(text);
    base::Result<Data*> complete = JsonStringToLispWithFramesOrError(mark + text);
    ASSERT_TRUE(quick.ok()) << text << ": " << quick.error.message();
    ASSERT_TRUE(complete.ok()) << text << ": " << complete.error.message();
    // The trees are compared by their printed form, so a difference in nesting, order or number
    // shows up as a difference in text.
    EXPECT_EQ(String(quick.value), String(complete.value)) << text;
    base::Result<Data*> alist = JsonStringToLisp(text);
    base::Result<Data*> complete_alist = JsonStringToLisp(mark + text);
    ASSERT_TRUE(alist.ok() && complete_alist.ok()) << text;
    EXPECT_EQ(String(alist.value), String(complete_alist.value)) << text;
  }
  // These are near misses of the grammar: a quick reader that is too lenient would accept some of
  // them and give a result where the complete reader gives an error.
  const std::vector<std::string> bad = {
      "[1,]", "[01]", "[1.]", "[.5]", "[1e]", "[-]", "[+1]", "{\"a\":1,}", "{\"a\"}", "[\"\x01\"]",
      "[\"\\x\"]", "[\"\\ud83d\"]", "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]",
      "[\"\xe2\x82\"]", "[\"abc]", "[1e999]", "[true false]", "[tru]", "{1:2}", "[1]]",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(JsonStringToLispWithFramesOrError(text).ok()) << text;
    EXPECT_FALSE(JsonStringToLispWithFramesOrError(mark + text).ok()) << text;
  }
}

// Numbers in every shape the quick reader converts itself (up to 15
// significant digits, powers of ten up to 22 either way) and beyond, and
// strings with escapes between plain runs: both readers give the same cells.
TEST_F(JsonTest, BothReadersAgreeOnManyNumbersAndStrings) {
  // The seed is fixed, and the engine's output is set by the C++ standard, so a failure repeats
  // with the same numbers on each run. Using % instead of a library distribution keeps this true
  // across standard libraries.
  std::mt19937_64 random(20261217);
  auto digits = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
  };
  std::string numbers = "[";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) numbers += ",";
    if (random() % 2) numbers += "-";
    std::string whole = digits(1 + static_cast<int>(random() % 19));
    // JSON forbids leading zeros, so they are stripped, but one digit has to stay. "007" erases
    // two characters and leaves "7"; for "000" the search finds nothing, the minimum falls back to
    // size - 1 = 2, and "0" remains.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    numbers += whole;
    // Up to 19 whole digits plus up to 12 decimals go well past 15 significant digits, so both
    // sides of that limit are reached.
    if (random() % 3) numbers += "." + digits(1 + static_cast<int>(random() % 12));
    if (random() % 3 == 0) {
      numbers += random() % 2 ? "e" : "E";
      if (random() % 2) numbers += random() % 2 ? "-" : "+";
      // Exponents run from 0 to 39, past 22 in both directions. With at most 19 whole digits the
      // largest value stays below 1e58, so no number overflows a double and turns the text into a
      // refused one.
      numbers += std::to_string(random() % 40);
    }
  }
  numbers += "]";
  const std::vector<std::string> texts = {
      numbers,
      R"({"a\tb":"x\ny","plain":"no escapes","mixed":"\"q\" and \\ and \/","end\n":"\t"})",
      "[0.1,0.2,0.3,1e22,1e23,9007199254740993,9007199254740993.0,123456789012345.6,0.000001,1e-22,5e-324]",
  };
  const std::string mark = "\xef\xbb\xbf";
  for (const std::string& text : texts) {
    base::Result<Data*> quick = JsonStringToLispWithFramesOrError(text);
    base::Result<Data*> complete = JsonStringToLispWithFramesOrError(mark + text);
    // The generated text holds 4000 numbers, so the failure message shows only its beginning.
    ASSERT_TRUE(quick.ok() && complete.ok()) << text.substr(0, 200);
    EXPECT_EQ(String(quick.value), String(complete.value));
    EXPECT_EQ(LispWithFramesToJsonString(quick.value), LispWithFramesToJsonString(complete.value));
  }
}

TEST_F(JsonTest, DeepNestingIsRefusedCleanly) {
  // The brackets are balanced, so depth is the one reason to refuse this text. A reader that
  // recursed per level without a limit could exhaust the stack here.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  base::Result<Data*> read = JsonStringToLispWithFramesOrError(deep);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error.message().find("nested deeper than 512 levels"), std::string::npos) << read.error.message();
  EXPECT_FALSE(JsonStringToLisp(deep).ok());

  // The limit is inclusive: exactly kMaxJsonDepth levels are still accepted.
  std::string fine(kMaxJsonDepth, '[');
  fine += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(JsonStringToLispWithFramesOrError(fine).ok());

  // Objects count towards the depth just as arrays do.
  std::string objects;
  for (int i = 0; i < 2000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(2000, '}');
  EXPECT_FALSE(JsonStringToLispWithFramesOrError(objects).ok());

  // A tree built in memory has not passed the text reader's depth check, so the conversion to
  // cells and the writer each need a limit of their own.
  nlohmann::json tree = 1;
  for (int i = 0; i < 2000; ++i) tree = nlohmann::json::array({tree});
  EXPECT_FALSE(JsonToLispWithFrames(tree).ok());
  EXPECT_FALSE(WriteJson(tree).ok());
}

TEST_F(JsonTest, CyclesAndUnwritableValuesGiveTheEmptyText) {
  FrameMap* frame = FrameMap::New();
  // The cell stored in me: and the cells passed below are created separately over one FrameMap, so
  // the cycle lies in the shared frame rather than in a repeated cell.
  frame->Set("me:", MakeFrameCell(frame));
  EXPECT_EQ(LispWithFramesToJsonString(MakeFrameCell(frame)), "");
  EXPECT_FALSE(LispWithFramesToJsonText(MakeFrameCell(frame)).ok());

  Data* spine = InternalMakeList({MakeIntegerCell(1), MakeIntegerCell(2)});
  // The second cell's cdr leads back to the first, giving 1, 2, 1, 2 without end: a cycle along
  // the spine.
  SetCdr(Cdr(spine), spine);
  EXPECT_EQ(LispWithFramesToJsonString(spine), "");

  Data* holder = InternalMakeList({MakeIntegerCell(1)});
  // Here the cycle runs through an element: the list's only item is the list itself, while its
  // spine ends normally.
  SetCar(holder, holder);
  EXPECT_EQ(LispToJsonString(holder), "");

  FrameMap* nan = FrameMap::New();
  // One unwritable number deep inside gives up the whole text; the slot is not just skipped.
  nan->Set("x:", InternalMakeList({MakeFloatCell(std::numeric_limits<float>::quiet_NaN())}));
  EXPECT_EQ(LispWithFramesToJsonString(MakeFrameCell(nan)), "");
  EXPECT_EQ(LispWithFramesToJsonString(MakeFloatCell(std::numeric_limits<float>::infinity())), "");
}

TEST_F(JsonTest, WritesCellsOfEveryKind) {
  // A function in a frame slot is left out, but a function written on its own gives "". The atom
  // ending (1 . 2) counts as one more element whose car is absent, as in ToArray, hence [1,""]. An
  // empty list writes as [], unlike the null reference, which writes as "".
  ExpectTextRows({
      {"(lisp->json {a: 1 t: #t m: (lambda () 1)})", R"({"a":1,"t":true})"},
      {"(lisp->json 2.0)", "2"},
      {"(lisp->json 1000000.0)", "1e+06"},
      {"(lisp->json 0.1)", "0.1"},
      {"(lisp->json '(1 \"two\" three 4.5 #f))", R"([1,"two","three",4.5,false])"},
      {"(lisp->json '())", "[]"},
      {"(lisp->json (list))", "[]"},
      {"(lisp->json '(1 . 2))", R"([1,""])"},
      {"(lisp->json {b: {d: 1 c: 2} a: [1 2]})", R"({"a":"","b":{"c":2,"d":1}})"},
      {"(lisp->json {a:: 1})", R"({"a":1})"},
      {"(lisp->json (acons \"k\" 1 nil))", R"({"k":1})"},
      {"(lisp->json car)", "\"\""},
      {"(lisp->json (lambda () 1))", "\"\""},
      {"(lisp->json (the-environment))", "\"\""},
  });
}

TEST_F(JsonTest, StringEscapingOfInvalidUtf8NeverThrows) {
  std::string bytes = "a\xff\xfe\xc3(\xed\xa0\x80z\x7f";
  std::string written = LispToJsonString(MakeStringCell(bytes));
  EXPECT_EQ(written, "\"a\\ufffd\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffdz\x7f\"");
  EXPECT_TRUE(nlohmann::json::accept(written));
}

TEST_F(JsonTest, HostTreesConvertBothWays) {
  nlohmann::json tree = nlohmann::json::parse(R"({"b":[1,2.5,null],"a":{"c":"x"}})");
  base::Result<Data*> frames = JsonToLispWithFrames(tree);
  ASSERT_TRUE(frames.ok());
  EXPECT_EQ(LispWithFramesToJsonString(frames.value), R"({"a":{"c":"x"},"b":[1,2.5,[]]})");
  // ordered_json keeps members in the order written, so z stays ahead of y in the list; plain
  // nlohmann::json would have sorted them.
  base::Result<Data*> alist = JsonToLisp(nlohmann::ordered_json::parse(R"({"z":1,"y":2})"));
  ASSERT_TRUE(alist.ok());
  EXPECT_EQ(String(alist.value), "((\"z\" . 1) (\"y\" . 2))");
  base::Result<nlohmann::json> back = LispToJson(alist.value);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value, nlohmann::json::parse(R"({"y":2,"z":1})"));
  // This tree goes straight to text without becoming cells, so null stays null instead of turning
  // into [].
  base::Result<std::string> text = WriteJson(nlohmann::json::parse(R"({"b":1.5,"a":[true,null]})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, R"({"a":[true,null],"b":1.5})");
}

TEST_F(JsonTest, TheTreeAndTheTextWritersAgree) {
  for (const char* program :
       {"{b: 2.0 a: (list 1 \"x\" 'y 0.25 #f) m: car f: (lambda () 1) n: nil e: {}}",
        "(acons \"b\" 1 (acons 'a (list) (acons 5 {z:: 1} nil)))", "(acons \"k\" 1 (acons \"k\" 2 nil))",
        "'(1 (2 (3 . 4)) \"\\\"q\")", "1e-7", "\"\""}) {
    base::Result<Data*> value = ParseAndEvalAll(program);
    ASSERT_TRUE(value.ok()) << program << ": " << value.error.message();
    base::Result<nlohmann::json> tree = LispToJson(value.value);
    ASSERT_TRUE(tree.ok()) << program;
    base::Result<std::string> text = WriteJson(tree.value);
    ASSERT_TRUE(text.ok()) << program;
    // The text made through a tree serves as the reference for both direct writers, so all three
    // routes have to agree, including on skipped functions, nil slots and keys that are symbols or
    // integers.
    EXPECT_EQ(text.value, LispToJsonString(value.value)) << program;
    EXPECT_EQ(text.value, LispWithFramesToJsonString(value.value)) << program;
  }
}

TEST_F(JsonTest, TransformJsonAppliesToValues) {
  ASSERT_TRUE(ParseAndEvalAll("(define (json-pair node parent) (list node parent))"
                              "(define (json-one node) node)")
                  .ok());
  Data* node = InternalMakeList({Intern("car"), MakeIntegerCell(1)});
  base::Result<Data*> result = TransformJson(Intern("json-pair"), node, MakeIntegerCell(5));
  ASSERT_TRUE(result.ok()) << result.error.message();
  // The list node arrives as a value, not as a call of car.
  EXPECT_EQ(String(result.value), "((car 1) 5)");

  // Null references reach the function as nil, and both arguments are still passed.
  result = TransformJson(Intern("json-pair"), nullptr, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(String(result.value), "(() ())");

  // An unbound name gives an error result and does not stop the program.
  result = TransformJson(Intern("no-such-transform-anywhere"), node, nullptr);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error.message(), "Nil when function expected.");

  // The transform is called with two arguments, node and parent, so a function taking one is
  // refused and no value is returned.
  result = TransformJson(Intern("json-one"), node, nullptr);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.value, nullptr);

  // The quote makes this a plain list, not a function, so TransformJson has to turn it into one
  // before the call; 41 + 1 gives 42.
  base::Result<Data*> lambda = ParseAndEvalAll("'(lambda (n p) (+ n 1))");
  ASSERT_TRUE(lambda.ok());
  result = TransformJson(lambda.value, MakeIntegerCell(41), nullptr);
  ASSERT_TRUE(result.ok()) << result.error.message();
  EXPECT_EQ(String(result.value), "42");
}

TEST_F(JsonTest, JsonPrimitives) {
  // A non-string argument is an error, while badly formed text, tested below, yields an empty
  // frame and a printed notice.
  ExpectRows({
      {"(get-slot (json->lisp \"{\\\"a\\\": 1}\") a:)", "1"},
      {"(json->lisp \"[1, {\\\"b\\\": [true]}]\")", "(1 {b: (#t)})"},
      {"(json->lisp 'x)", "error: json->lisp requires a string as it's argument, but was given x."},
      {"(json->lisp 5)", "error: json->lisp requires a string as it's argument, but was given 5."},
      {"(lisp->json (json->lisp \"{\\\"b\\\": 2.0, \\\"a\\\": [1, null, 0.5]}\"))",
       "\"{\\\"a\\\":[1,[],0.5],\\\"b\\\":2}\""},
  });
  ::testing::internal::CaptureStdout();
  ExpectRows({{"(json->lisp \"{\\\"a\\\": \")", "{}"}});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("Returning empty frame because of badly formed json: '{\"a\": '\n --> "))
      << printed;
  // Binding the NaN to a global name lets the program text below refer to it.
  Global->BindTo(Intern("json-test-nan"), MakeFloatCell(std::numeric_limits<float>::quiet_NaN()));
  // Where LispToJsonString answers with an empty text, the primitive reports why the value could
  // not be written.
  ExpectRows({
      {"(define f {}) (set-slot! f me: f) (lisp->json f)",
       "error: lisp->json cannot write the value: the value is cyclic or nested deeper than 512 levels"},
      {"(lisp->json {a: (list 1 json-test-nan)})", "error: lisp->json cannot write the value: NaN and infinite numbers have no JSON form"},
  });
}

}  // namespace
}  // namespace ostrum
