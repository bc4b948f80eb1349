// Read-chunk byte specifiers: declaring them, and rebuilding replies from
// them, including constant reads of the fictional device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/api.h"
#include "device/support/api_testing.h"
#include "device/support/build_state.h"

namespace device::support {
namespace {

using testing::DeclareApi;
using testing::Evaluate;
using testing::FromHex;
using testing::Hex;
using testing::InitializeLanguage;
using testing::MessageOf;

// The language has to be registered before a test evaluates a form. The suite-level hook does that
// once for the whole suite, so the tests share one interpreter and its global bindings.
class ReadChunkSpecifiersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// Success and failure share the `result` column, because the test turns either outcome into one
// string before comparing.
struct ApplyRow {
  const char* specs;   // the argument of read-chunks-byte-specifiers
  const char* reply;   // hex
  const char* result;  // hex of the rebuilt reply, or the error
};

// Runs each row through the real declaration form and then through the rebuild, so the numbers
// reach the code as a description would give them.
TEST_F(ReadChunkSpecifiersTest, ApplyingRebuildsTheReply) {
  // Size field 6, data 11 to 66 and two padding bytes: 16 bytes in all, of which 8 follow the
  // header. That 8 is the "only 8 left" in the size errors below.
  const char* one_chunk = "02 00 00 80 06 00 00 00 11 22 33 44 55 66 00 00";
  // The same first chunk, then one at offset 16 with size 3 and a single padding byte.
  const char* two_chunks = "02 00 00 80 06 00 00 00 11 22 33 44 55 66 00 00 07 00 00 00 03 00 00 00 aa bb cc 00";
  // In the row (5 1 0) (0 3 1), the first specifier takes 66 alone and pads it to four bytes,
  // while the second takes aa bb cc plus one zero, giving size 4 and no padding. The "-8 left"
  // comes from 16 - 16 - 8, a second specifier with no second chunk. The size ff ff ff ff rounds
  // up to 4294967296, so the next offset is 4294967304 and 9 - 4294967304 - 8 = -4294967303.
  const std::vector<ApplyRow> rows = {
      {"'((1 4 0))", one_chunk, "02 00 00 80 04 00 00 00 22 33 44 55"},
      {"'((1 4 2))", one_chunk, "02 00 00 80 06 00 00 00 22 33 44 55 00 00 00 00"},
      {"'((0 6 0))", one_chunk, "02 00 00 80 06 00 00 00 11 22 33 44 55 66 00 00"},
      {"'((0 0 0) (1 2 0))", two_chunks, "07 00 00 00 02 00 00 00 bb cc 00 00"},
      {"'((5 1 0) (0 3 1))", two_chunks, "02 00 00 80 01 00 00 00 66 00 00 00 07 00 00 00 04 00 00 00 aa bb cc 00"},
      {"'((0 1 0))", two_chunks, "02 00 00 80 01 00 00 00 11 00 00 00"},  // later chunks are dropped
      {"'((0 0 3))", one_chunk, "02 00 00 80 03 00 00 00 00 00 00 00"},
      {"'((0 4 -2))", one_chunk, "02 00 00 80 02 00 00 00 11 22 33 44"},
      {"'((0 4 -4))", one_chunk, ""},
      {"'()", one_chunk, ""},
      // Verification functions.
      {"(list (list 1 2 0 (lambda (b) (append-bytes b [153])) 3))", one_chunk,
       "02 00 00 80 03 00 00 00 22 33 99 00"},
      {"(list (list 1 2 5 (lambda (b) []) 0))", one_chunk, "02 00 00 80 07 00 00 00 00 00 00 00 00 00 00 00"},
      {"(list (list 1 2 0 (lambda (b) [1 2 3]) 2))", one_chunk,
       "Data verification function output size does not match output size specifier (expected 2, got 3)."},
      {"(list (list 1 2 0 (lambda (b) (list 1 2)) 2))", one_chunk,
       "Data verification function should return a wrapped object."},
      {"(list (list 1 2 0 (lambda (b) (chunk 1 2 3)) 2))", one_chunk,
       "Data verification function should return []byte but returned ApiChunk."},
      {"(list (list 1 2 0 (lambda (b) (car 1 2 3)) 2))", one_chunk,
       "Wrong number of args to car. Expected 1 but got 3.\n"},
      {"(list (list 1 2 3 (lambda (b) [1 2]) 0))", one_chunk,
       "Data verification function output size does not match output size specifier (expected 0, got 2)."},
      // A specifier whose output is empty does not call its function.
      {"(list (list 0 0 0 (lambda (b) (car 1 2 3)) 0))", one_chunk, ""},
      // Size errors.
      {"'((0 1 0) (0 1 0))", one_chunk,
       "Not enough data to read when applying read chunk specifiers.  Specifier 1 expected 1 bytes from index 0, "
       "only -8 left"},
      {"'((4 4 0))", one_chunk,
       "Chunk too small when applying read chunk specifiers.  Specifier 0 expected 4 bytes from index 4, only 6 "
       "bytes in chunk"},
      {"'((0 9 0))", one_chunk,
       "Not enough data to read when applying read chunk specifiers.  Specifier 0 expected 9 bytes from index 0, "
       "only 8 left"},
      {"'((9223372036854775807 9223372036854775807 0))", one_chunk,
       "Not enough data to read when applying read chunk specifiers.  Specifier 0 expected 9223372036854775807 "
       "bytes from index 9223372036854775807, only 8 left"},
      {"'((0 0 0))", "02 00 00 80 06 00",
       "Not enough data to read when applying read chunk specifiers.  Specifier 0 expected 0 bytes from index 0, "
       "only -2 left"},
      // A size field that claims more than the reply holds moves past its end.
      {"'((0 0 0) (0 0 0))", "02 00 00 80 ff ff ff ff 11",
       "Not enough data to read when applying read chunk specifiers.  Specifier 1 expected 0 bytes from index 0, "
       "only -4294967303 left"},
      {"'((0 0 4294967293))", one_chunk, "Read chunk specifier 0 asks for more bytes than a chunk can hold"},
  };
  // The row's text is pasted in as the form's argument, so it must be a complete expression,
  // quoted or built with `list`.
  for (const ApplyRow& row : rows) {
    DeviceApi* api = DeclareApi(std::string("(api a (read-chunks-byte-specifiers ") + row.specs + "))", "a");
    ASSERT_NE(api, nullptr) << row.specs;
    std::vector<std::uint8_t> reply = FromHex(row.reply);
    base::Result<Bytes> rebuilt = api->ApplyReadChunkSpecifiersToBytes(reply, api->Env);
    // A rebuild that outputs nothing gives an empty string, which is what the rows with an empty
    // result expect.
    std::string got = rebuilt.error.failed() ? MessageOf(rebuilt.error) : Hex(rebuilt.value);
    EXPECT_EQ(got, row.result) << row.specs << " on " << row.reply;
  }
}

// A constant read: the command's own stream is the reply; the specifiers
// pick the bytes the structure wants, and the payload is what is left.
TEST_F(ReadChunkSpecifiersTest, ConstantReadOfTheFictionalDevice) {
  // The first specifier skips the leading 9 and takes 1 2 3 4, leaving out the closing 9. The
  // second hands both 7s to its function, which returns one byte to match the output size of 1.
  DeviceApi* api = DeclareApi(
      "(api firmware "
      "  (api-read READCONST (read-chunk HIDIO 6 [9 1 2 3 4 9]) (read-chunk HIDIO 2 [7 7])) "
      "  (read-chunks-byte-specifiers (list '(1 4 0) (list 0 2 0 (lambda (b) (extract-bytes b 1 1)) 1))))",
      "firmware");
  ASSERT_NE(api, nullptr);
  // The payload is empty because the bytes to send are already written in the read chunks.
  base::Result<Bytes> stream = SerializeWithPayload(*api->Read, ostrum::MakeByteArrayCell({}));
  ASSERT_EQ(MessageOf(stream.error), "");
  base::Result<Bytes> rebuilt = api->ApplyReadChunkSpecifiersToBytes(stream.value, api->Env);
  ASSERT_EQ(MessageOf(rebuilt.error), "");
  // The type words 00 00 00 80 are carried over unchanged while the sizes become 4 and 1. The
  // second chunk gains three padding bytes.
  EXPECT_EQ(Hex(rebuilt.value), "00 00 00 80 04 00 00 00 01 02 03 04 00 00 00 80 01 00 00 00 07 00 00 00");
  base::Result<Bytes> payload = api->Read->ExtractPayload(rebuilt.value);
  ASSERT_EQ(MessageOf(payload.error), "");
  // Four bytes from the first chunk and one from the second. The padding after 07 is left out
  // because the chunk's size field says 1.
  EXPECT_EQ(Hex(payload.value), "01 02 03 04 07");
}

// Repeated forms in one API add to the same list instead of replacing it, and both '() and nil are
// accepted and add nothing.
TEST_F(ReadChunkSpecifiersTest, DeclarationsAppendInOrder) {
  DeviceApi* api = DeclareApi(
      "(define (check b) b) "
      "(api a (read-chunks-byte-specifiers '((1 2 3))) "
      "       (read-chunks-byte-specifiers (list (list (+ 1 3) 5 6 'check 7) (list 0 1 0 (lambda (x) x) 1))) "
      "       (read-chunks-byte-specifiers '()) (read-chunks-byte-specifiers nil))",
      "a");
  ASSERT_NE(api, nullptr);
  const auto& specs = api->ReadChunksByteSpecifiers;
  // One from the first form, two from the second and none from the last two. It must stop the test
  // on failure, since the lines below index the list.
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0]->StartIndex, 1);
  EXPECT_EQ(specs[0]->NumBytes, 2);
  EXPECT_EQ(specs[0]->AdditionalZeroedBytes, 3);
  // A three-number specifier leaves the function null and its output size 0. The rebuild tests for
  // that null to decide whether there is a function to call.
  EXPECT_EQ(specs[0]->DataVerificationFunc, nullptr);
  EXPECT_EQ(specs[0]->FuncOutputSize, 0);
  EXPECT_EQ(specs[1]->StartIndex, 4);
  // The list held the quoted symbol `check`, so a function here shows that the fourth value was
  // evaluated at declaration time and not stored as a symbol.
  EXPECT_EQ(ostrum::TagOf(specs[1]->DataVerificationFunc), ostrum::FunctionType);
  EXPECT_EQ(specs[1]->FuncOutputSize, 7);
  EXPECT_EQ(ostrum::TagOf(specs[2]->DataVerificationFunc), ostrum::FunctionType);
}

// Pairs an argument with its exact message and with what the API still holds afterwards, since a
// failed form does not undo its earlier appends.
struct ErrorRow {
  const char* specs;
  const char* error;
  std::size_t kept;  // specifiers appended before the failure
};

// Compares whole messages, so changing the wording of an error in the form means changing its row
// here.
TEST_F(ReadChunkSpecifiersTest, EveryDeclarationErrorExactly) {
  // The row '((1 2 3) 7) keeps 1 because its first sublist was appended before the 7 was reached.
  // `car` is refused as the fourth value because a built-in primitive does not have the function
  // tag that a lambda has. The two rows with (car 1 2 3) fail at different points, one while
  // evaluating the fourth value and the other while evaluating the whole argument.
  const std::vector<ErrorRow> rows = {
      {"5", "read-chunks-byte-specifiers must take a list of lists", 0},
      {"\"x\"", "read-chunks-byte-specifiers must take a list of lists", 0},
      {"'((1 2 3 4))",
       "read-chunks-byte-specifiers sublists must contain three integers, and optionally a data verification function "
       "and function output size",
       0},
      {"'((1 2 3) 7)",
       "read-chunks-byte-specifiers sublists must contain three integers, and optionally a data verification function "
       "and function output size",
       1},
      {"'((1.0 2 3))",
       "read-chunks-byte-specifiers sublists must contain at least three integers for start index, number of bytes "
       "to read, additional zeroed bytes to append",
       0},
      {"'((1 2 \"3\"))",
       "read-chunks-byte-specifiers sublists must contain at least three integers for start index, number of bytes "
       "to read, additional zeroed bytes to append",
       0},
      {"(list '(0 1 0) (list 1 2 3 car 4))", "read-chunk-byte-specifiers sublist fourth value must be a function", 1},
      {"(list (list 1 2 3 5 4))", "read-chunk-byte-specifiers sublist fourth value must be a function", 0},
      {"(list (list 1 2 3 (lambda (a b) a) 4))",
       "read-chunk-byte-specifiers data verification function must take one parameter", 0},
      {"(list (list 1 2 3 (lambda () 1) 4))",
       "read-chunk-byte-specifiers data verification function must take one parameter", 0},
      {"(list (list 1 2 3 (lambda (a) a) 4.0))",
       "read-chunks-byte-specifiers data verification function output size must be an integer", 0},
      {"'((1 2 3 (car 1 2 3) 4))", "Wrong number of args to car. Expected 1 but got 3.\n", 0},
      {"(car 1 2 3)", "Wrong number of args to car. Expected 1 but got 3.\n", 0},
      {"'((-1 2 0))", "read-chunks-byte-specifiers start index and number of bytes must not be negative", 0},
      {"'((0 -2 0))", "read-chunks-byte-specifiers start index and number of bytes must not be negative", 0},
  };
  for (const ErrorRow& row : rows) {
    // The error ends the evaluation inside the `api` form, and the half-built API stays current.
    // The checks below depend on that to count what was kept.
    testing::Outcome outcome =
        Evaluate(std::string("(device 29100 (api a (read-chunks-byte-specifiers ") + row.specs + ")))");
    EXPECT_EQ(outcome.error, row.error) << row.specs;
    // Taken before reading the shared build state. Its scope is the loop body, so it is released
    // before the next row evaluates a form that takes the guard itself.
    BuildStateGuard guard;
    ASSERT_NE(State().CurrentApi, nullptr);
    EXPECT_EQ(State().CurrentApi->ReadChunksByteSpecifiers.size(), row.kept) << row.specs;
  }
  // The form's body has no such message. The call is refused by the arity "1" in its registration
  // row.
  EXPECT_EQ(Evaluate("(read-chunks-byte-specifiers)").error,
            "Wrong number of args to read-chunks-byte-specifiers. Expected 1 but got 0.\n");
}

}  // namespace
}  // namespace device::support
