// The API forms: what each declaration builds, and every error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/api.h"
#include "device/support/api_testing.h"
#include "device/support/build_state.h"
#include "ostrum/printer.h"

namespace device::support {
namespace {

using testing::DeclareApi;
using testing::DeclareDevice;
using testing::Evaluate;
using testing::InitializeLanguage;

// Evaluates form text with the interpreter and compares the DeviceApi objects, error texts and
// build state that result. Tests of successful forms mostly go through DeclareApi or
// DeclareDevice, which wrap a body in a device form with a fresh product id, and the Describe
// functions flatten the commands into one comparable string. Tests of failing forms call Evaluate
// directly and, where leftovers matter, read State() under a BuildStateGuard. The language is set
// up once for the whole suite, so the current API outlives a test, and a test that clears it has
// to put it back.
class ApiFormsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// "P{type/size/r|w code, ...}" for a command; "none" for a missing one.
std::string Describe(const ApiCommand* command) {
  // A missing command must read differently from an empty one: (api-read) builds a command without
  // chunks, which prints as "0{}".
  if (command == nullptr) return "none";
  std::string text = std::to_string(command->Protocol) + "{";
  for (std::size_t i = 0; i < command->Chunks.size(); ++i) {
    const ApiChunk* chunk = command->Chunks[i];
    if (i > 0) text += ", ";
    text += std::to_string(chunk->DataType) + "/" + std::to_string(chunk->DataSize) + "/" +
            (chunk->SetReadBit ? "r " : "w ") + ostrum::String(chunk->Code);
  }
  return text + "}";
}

// Joins the write commands in declaration order. No writes give an empty string, which is what the
// rows with only a read command expect.
std::string DescribeWrites(const DeviceApi* api) {
  std::string text;
  for (const ApiCommand* command : api->Write) {
    if (!text.empty()) text += " ; ";
    text += Describe(command);
  }
  return text;
}

struct BuildRow {
  const char* body;  // the forms inside (api a ...)
  const char* read;
  const char* writes;
};

TEST_F(ApiFormsTest, CommandsAreBuiltFromTheBody) {
  // The protocol, type and size are evaluated and narrowed to unsigned 32 bits, while the code
  // stays as written. So 2.9 becomes 2, -1 becomes 4294967295, 4294967298 (2^32 + 2) becomes 2,
  // and the string "x" as a size becomes 0. (+ 1 2) arrives as 3, but unbound-symbol stays a
  // symbol and raises no error. A second api-read replaces the first, whereas api-write appends.
  const std::vector<BuildRow> rows = {
      {"(api-write HID (write-chunk HIDIO 64 payload))", "none", "0{0/64/w payload}"},
      {"(api-write (HID (write-chunk HIDIO 64 payload)) (HID (write-chunk HIDFEATURE 64 payload)))", "none",
       "0{0/64/w payload} ; 0{2/64/w payload}"},
      {"(api-write ZEL (chunk DRIVERCMD 4 payload)) (api-write CNXT (chunk CNXTCMD 8 [1 2]))", "none",
       "2{5/4/w payload} ; 1{6/8/w [1 2]}"},
      {"(api-write HID (chunk HIDIO 3 [1]) (chunk SLEEP 4 [10]) (read-chunk HIDIO 5 payload))", "none",
       "0{0/3/w [1], 8/4/w [10], 0/5/r payload}"},
      {"(api-read HID (read-chunk HIDIO 8 payload))", "0{0/8/r payload}", ""},
      {"(api-read HID (read-chunk HIDIO 8 payload)) (api-read READCONST (chunk HIDIO 2 [1 2]))",
       "3{0/2/w [1 2]}", ""},
      {"(api-read)", "0{}", ""},
      {"(api-write)", "none", ""},
      {"(api-write 2.9 (chunk 2.9 \"x\" a))", "none", "2{2/0/w a}"},
      {"(api-write -1 (chunk -1 -1 a))", "none", "4294967295{4294967295/4294967295/w a}"},
      {"(api-write 4294967298 (chunk 4294967297 (+ 1 2) a))", "none", "2{1/3/w a}"},
      {"(define c (write-chunk HIDIO 2 payload)) (api-write HID c c)", "none", "0{0/2/w payload, 0/2/w payload}"},
      {"(api-write HID (chunk HIDIO 1 unbound-symbol))", "none", "0{0/1/w unbound-symbol}"},
  };
  for (const BuildRow& row : rows) {
    // Each row declares its own device, so the name "a" can be used again without meeting the API
    // of an earlier row.
    DeviceApi* api = DeclareApi(std::string("(api a ") + row.body + ")", "a");
    ASSERT_NE(api, nullptr) << row.body;
    EXPECT_EQ(Describe(api->Read), row.read) << row.body;
    EXPECT_EQ(DescribeWrites(api), row.writes) << row.body;
  }
}

TEST_F(ApiFormsTest, ChunkFormsDifferOnlyInTheReadBit) {
  // The three forms get identical arguments, so a difference between the chunks can only come from
  // the form used.
  DeviceApi* api = DeclareApi(
      "(api a (api-write HID (chunk HIDIO 5 (list 1 2)) (write-chunk HIDIO 5 (list 1 2)) "
      "(read-chunk HIDIO 5 (list 1 2))))",
      "a");
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(api->Write.size(), 1u);
  const auto& chunks = api->Write[0]->Chunks;
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_FALSE(chunks[0]->SetReadBit);
  EXPECT_FALSE(chunks[1]->SetReadBit);
  EXPECT_TRUE(chunks[2]->SetReadBit);
  for (const ApiChunk* chunk : chunks) {
    // The code is kept unevaluated, so the chunk has to carry the API's environment for its names
    // to be resolved later.
    EXPECT_EQ(chunk->Env, api->Env);
    EXPECT_EQ(ostrum::String(chunk->Code), "(list 1 2)");
  }
  // The chunk form's value is the chunk, wrapped.
  testing::Outcome chunk = Evaluate("(read-chunk HIDFEATURE 7 payload)");
  // This chunk was built with no api form around it, so the chunk forms do not depend on one. The
  // null check comes first because the lines below dereference the result.
  ASSERT_NE(UnwrapChunk(chunk.value), nullptr);
  EXPECT_EQ(ostrum::ExtTypeOf(chunk.value), "ApiChunk");
  EXPECT_EQ(UnwrapChunk(chunk.value)->DataType, 2u);
  EXPECT_EQ(UnwrapChunk(chunk.value)->DataSize, 7u);
}

TEST_F(ApiFormsTest, NamesFlagsAndEnvironment) {
  // The second API repeats a flag, which must have the same effect as giving it once. The third is
  // named by a number, which is neither a string nor a symbol.
  DeviceDeclaration* device = DeclareDevice(
      "(api \"by-string\" (cache-exempt)) (api by-symbol (mixes-reads-writes) (mixes-reads-writes)) "
      "(api 12 (cache-exempt) (mixes-reads-writes))");
  ASSERT_NE(device, nullptr);
  DeviceApi* by_string = device->GetApiNamed("by-string");
  DeviceApi* by_symbol = device->GetApiNamed("by-symbol");
  // The API declared as 12 is filed under the empty name.
  DeviceApi* unnamed = device->GetApiNamed("");
  ASSERT_NE(by_string, nullptr);
  ASSERT_NE(by_symbol, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_TRUE(by_string->CacheExempt);
  EXPECT_FALSE(by_string->MixesReadAndWriteChunks);
  EXPECT_FALSE(by_symbol->CacheExempt);
  EXPECT_TRUE(by_symbol->MixesReadAndWriteChunks);
  EXPECT_TRUE(unnamed->CacheExempt && unnamed->MixesReadAndWriteChunks);
  // Each API has an environment of its own, distinct from the device's and from that of its
  // sibling.
  EXPECT_NE(by_string->Env, device->Env);
  EXPECT_NE(by_string->Env, by_symbol->Env);

  // The api form's value is the API, wrapped.
  testing::Outcome api = Evaluate("(api local-env)");
  ASSERT_EQ(api.error, "");
  DeviceApi* local = UnwrapApi(api.value);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->name(), "local-env");
}

TEST_F(ApiFormsTest, DerivedApiCopiesAnEarlierApi) {
  // The base sets both flags, a read command, two write commands and two byte specifiers, so that
  // a part left out of the copy shows up below.
  DeviceDeclaration* device = DeclareDevice(
      "(api base (cache-exempt) (mixes-reads-writes) "
      "  (api-read HID (read-chunk HIDIO 8 (list 1 2))) "
      "  (api-write (HID (write-chunk HIDIO 64 payload)) (ZEL (chunk DRIVERCMD 4 [1]))) "
      "  (read-chunks-byte-specifiers (list '(1 4 0) (list 0 2 0 (lambda (b) b) 2)))) "
      "(derived-api copy base)");
  ASSERT_NE(device, nullptr);
  DeviceApi* base = device->GetApiNamed("base");
  DeviceApi* copy = device->GetApiNamed("copy");
  ASSERT_NE(base, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->name(), "copy");
  EXPECT_TRUE(copy->CacheExempt);
  EXPECT_TRUE(copy->MixesReadAndWriteChunks);
  EXPECT_EQ(Describe(copy->Read), Describe(base->Read));
  EXPECT_EQ(DescribeWrites(copy), DescribeWrites(base));
  // Comparing copy with base alone would also pass if both were empty, so the expected text is
  // spelled out once.
  EXPECT_EQ(DescribeWrites(copy), "0{0/64/w payload} ; 2{5/4/w [1]}");
  EXPECT_NE(copy->Env, base->Env);
  // Commands, chunks and code are copies; the chunks keep their environment.
  EXPECT_NE(copy->Read, base->Read);
  EXPECT_NE(copy->Read->Chunks[0], base->Read->Chunks[0]);
  EXPECT_NE(copy->Read->Chunks[0]->Code, base->Read->Chunks[0]->Code);
  // The copied code still refers to names in the base's scope, so its environment stays the base's
  // although copy has its own.
  EXPECT_EQ(copy->Read->Chunks[0]->Env, base->Env);
  ASSERT_EQ(copy->ReadChunksByteSpecifiers.size(), 2u);
  EXPECT_NE(copy->ReadChunksByteSpecifiers[0], base->ReadChunksByteSpecifiers[0]);
  // The first specifier is '(1 4 0): start index 1, then 4 bytes. The second also has a function
  // in fourth place and that function's output size, 2, in fifth.
  EXPECT_EQ(copy->ReadChunksByteSpecifiers[0]->StartIndex, 1);
  EXPECT_EQ(copy->ReadChunksByteSpecifiers[0]->NumBytes, 4);
  EXPECT_EQ(copy->ReadChunksByteSpecifiers[1]->FuncOutputSize, 2);
  EXPECT_NE(copy->ReadChunksByteSpecifiers[1]->DataVerificationFunc, nullptr);
}

TEST_F(ApiFormsTest, ApiReadFailureLeavesNoReadCommand) {
  // The first api-read succeeds and the second fails on 5, which is not a chunk.
  testing::Outcome outcome = Evaluate(
      "(device 29001 (api a (api-read HID (read-chunk HIDIO 8 payload)) (api-read HID 5)))");
  EXPECT_EQ(outcome.error, "API commands expect a series of chunks but a  was found.");
  BuildStateGuard guard;
  ASSERT_NE(State().CurrentApi, nullptr);
  EXPECT_EQ(State().CurrentApi->name(), "a");
  // The failed second form has also removed the command of the first, so a failure does not fall
  // back to the earlier read.
  EXPECT_EQ(State().CurrentApi->Read, nullptr);
}

TEST_F(ApiFormsTest, ApiWriteKeepsTheCommandsBuiltBeforeAFailure) {
  // The second of three grouped commands fails, so the first is already stored and the third is
  // not reached.
  testing::Outcome outcome = Evaluate(
      "(device 29002 (api a (api-write (HID (chunk HIDIO 1 [1])) (HID (undefined-function)) (HID (chunk HIDIO 2 [2])))))");
  EXPECT_NE(outcome.error, "");
  BuildStateGuard guard;
  EXPECT_EQ(DescribeWrites(State().CurrentApi), "0{0/1/w [1]}");
}

// A complete form to evaluate and the exact error it must give, including blanks and a trailing
// newline.
struct ErrorRow {
  const char* text;
  const char* error;
};

TEST_F(ApiFormsTest, EveryErrorTextExactly) {
  // The reported type is blank for an integer or a string, hence the two spaces in "a  was found".
  // Unlike api-write, api-read takes no grouped commands: (HID ...) is evaluated as a call, and
  // HID is 0. Deriving from an API declared further down fails because the lookup happens when the
  // form is evaluated. The car rows show that an error inside an argument comes through unchanged.
  const std::vector<ErrorRow> rows = {
      {"(device 29010 (api a (api-write HID 5)))", "API commands expect a series of chunks but a  was found."},
      {"(device 29010 (api a (api-write HID \"x\")))", "API commands expect a series of chunks but a  was found."},
      {"(device 29010 (api a (api-write HID [1 2])))",
       "API commands expect a series of chunks but a []byte was found."},
      {"(device 29010 (api a (api-write HID (api b))))",
       "API commands expect a series of chunks but a DeviceApi was found."},
      {"(device 29010 (api a (api-read (HID (chunk HIDIO 1 a)))))",
       "Integer when function or macro expected for 0."},
      {"(device 29010 (api a) (derived-api \"b\" a))", "Api name must be a symbol"},
      {"(device 29010 (api a) (derived-api b \"a\"))", "Name of api to derive from must be a symbol"},
      {"(device 29010 (api a) (derived-api b c))", "Api specified to derive could not be found"},
      {"(device 29010 (derived-api b later) (api later))", "Api specified to derive could not be found"},
      {"(chunk 1 2)", "Wrong number of args to chunk. Expected 3 but got 2.\n"},
      {"(derived-api a)", "Wrong number of args to derived-api. Expected 2 but got 1.\n"},
      {"(cache-exempt 1)", "Wrong number of args to cache-exempt. Expected 0 but got 1.\n"},
      {"(device 29010 (api a (api-read (car 1 2 3))))", "Wrong number of args to car. Expected 1 but got 3.\n"},
      {"(device 29010 (api a (api-write HID (chunk (car 1 2 3) 1 a))))",
       "Wrong number of args to car. Expected 1 but got 3.\n"},
      {"(device 29010 (api a (api-write HID (chunk 1 (car 1 2 3) a))))",
       "Wrong number of args to car. Expected 1 but got 3.\n"},
  };
  for (const ErrorRow& row : rows) {
    testing::Outcome outcome = Evaluate(row.text);
    EXPECT_EQ(outcome.error, row.error) << row.text;
  }
}

TEST_F(ApiFormsTest, BodyFormsOutsideAnyApiFail) {
  // An API stays current after its form has ended or failed, so without clearing it these forms
  // could act on one left by an earlier test.
  DeviceApi* saved;
  {
    BuildStateGuard guard;
    saved = State().CurrentApi;
    State().CurrentApi = nullptr;
  }
  const std::vector<ErrorRow> rows = {
      {"(api-read HID)", "api-read can only be used in the body of an api form"},
      {"(api-write HID)", "api-write can only be used in the body of an api form"},
      {"(cache-exempt)", "cache-exempt can only be used in the body of an api form"},
      {"(mixes-reads-writes)", "mixes-reads-writes can only be used in the body of an api form"},
      {"(read-chunks-byte-specifiers '((0 1 0)))",
       "read-chunks-byte-specifiers can only be used in the body of an api form"},
  };
  for (const ErrorRow& row : rows) EXPECT_EQ(Evaluate(row.text).error, row.error) << row.text;
  BuildStateGuard guard;
  // The failing forms must not have set a current API themselves. The saved one is put back
  // afterwards for the tests that follow.
  EXPECT_EQ(State().CurrentApi, nullptr);
  State().CurrentApi = saved;
}

}  // namespace
}  // namespace device::support
