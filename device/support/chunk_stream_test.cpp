// The chunk stream: exact bytes of serialised commands, every failure of
// the chunk code, the trace output, payload extraction (including random
// replies), and the `payload` binding shared by concurrent serialisations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/support/api.h"
#include "device/support/api_testing.h"
#include "device/support/packing.h"
#include "device/support/settings_json.h"
#include "ostrum/json.h"
#include "ostrum/flags.h"
#include "ostrum/reader.h"

namespace device::support {
namespace {

using testing::DeclareApi;
using testing::Evaluate;
using testing::FromHex;
using testing::Hex;
using testing::InitializeLanguage;
using testing::MessageOf;

class ChunkStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }

  // The payload cell of a Lisp expression (a bytearray literal, say).
  static ostrum::Data* Value(const std::string& expression) { return testing::MustRun(expression); }
};

struct StreamRow {
  const char* api_body;  // inside (api a ...): its first write command is serialised
  const char* payload;   // bound to `payload`
  const char* stream;    // the exact bytes, hex
};

TEST_F(ChunkStreamTest, WriteStreamsAreExact) {
  const std::vector<StreamRow> rows = {
      // Size 5, three bytes: the size field says 5 and the data area is 8.
      {"(api-write HID (write-chunk HIDIO 5 [1 2 3]))", "[0]", "00 00 00 00 05 00 00 00 01 02 03 00 00 00 00 00"},
      {"(api-write HID (read-chunk HIDIO 5 [1 2 3]))", "[0]", "00 00 00 80 05 00 00 00 01 02 03 00 00 00 00 00"},
      {"(api-write HID (chunk HIDFEATURE 4 payload))", "[9 8 7 6]", "02 00 00 00 04 00 00 00 09 08 07 06"},
      {"(api-write HID (chunk HIDFEATURE 1 payload))", "[255]", "02 00 00 00 01 00 00 00 ff 00 00 00"},
      // Two chunks of 3 and 6: 8 + 4 + 8 + 8 bytes, the second header at 12.
      {"(api-write HID (chunk HIDIO 3 [1 2 3]) (chunk HIDFEATURE 6 payload))", "[4 5 6 7 8 9]",
       "00 00 00 00 03 00 00 00 01 02 03 00 02 00 00 00 06 00 00 00 04 05 06 07 08 09 00 00"},
      // A pause between two reports.
      {"(api-write HID (chunk HIDIO 2 payload) (chunk SLEEP 4 (uint32->bytes 50)) (chunk HIDIO 2 payload))",
       "[170 187]",
       "00 00 00 00 02 00 00 00 aa bb 00 00 08 00 00 00 04 00 00 00 32 00 00 00 00 00 00 00 02 00 00 00 aa bb 00 "
       "00"},
      // Code built from the payload.
      {"(api-write ZEL (chunk DRIVERCMD 7 (append-bytes [1] payload)))", "[2 3]",
       "05 00 00 00 07 00 00 00 01 02 03 00 00 00 00 00"},
      {"(api-write HID (chunk -1 2 [1]))", "[0]", "ff ff ff ff 02 00 00 00 01 00 00 00"},
      {"(api-write HID (read-chunk 4294967295 2 [1]))", "[0]", "ff ff ff ff 02 00 00 00 01 00 00 00"},
      {"(api-write HID)", "[0]", ""},
  };
  for (const StreamRow& row : rows) {
    DeviceApi* api = DeclareApi(std::string("(api a ") + row.api_body + ")", "a");
    ASSERT_NE(api, nullptr) << row.api_body;
    ASSERT_FALSE(api->Write.empty()) << row.api_body;
    base::Result<Bytes> stream = SerializeWithPayload(*api->Write[0], Value(row.payload));
    ASSERT_EQ(MessageOf(stream.error), "") << row.api_body;
    EXPECT_EQ(Hex(stream.value), row.stream) << row.api_body;
  }
}

TEST_F(ChunkStreamTest, ReadCommandsAndTheirPayloads) {
  // A constant read sends nothing: its own stream is the reply.
  DeviceApi* api = DeclareApi(
      "(api a (api-read READCONST (read-chunk HIDIO 3 (extract-bytes payload 0 3)) (read-chunk HIDFEATURE 2 [7 8])))",
      "a");
  ASSERT_NE(api, nullptr);
  ASSERT_NE(api->Read, nullptr);
  EXPECT_EQ(api->Read->Protocol, 3u);
  base::Result<Bytes> stream = SerializeWithPayload(*api->Read, Value("[1 2 3 4 5]"));
  ASSERT_EQ(MessageOf(stream.error), "");
  EXPECT_EQ(Hex(stream.value), "00 00 00 80 03 00 00 00 01 02 03 00 02 00 00 80 02 00 00 00 07 08 00 00");
  base::Result<Bytes> payload = api->Read->ExtractPayload(stream.value);
  ASSERT_EQ(MessageOf(payload.error), "");
  EXPECT_EQ(Hex(payload.value), "01 02 03 07 08");
}

TEST_F(ChunkStreamTest, CodeRunsAtEverySerialisation) {
  DeviceApi* api = DeclareApi("(api a (api-write HID (chunk HIDIO 1 (begin (set! counted (+ counted 1)) payload))))",
                              "a");
  ASSERT_NE(api, nullptr);
  testing::MustRun("(define counted 0)");
  for (int i = 1; i <= 3; ++i) {
    base::Result<Bytes> stream = SerializeWithPayload(*api->Write[0], Value("[5]"));
    ASSERT_EQ(MessageOf(stream.error), "");
    EXPECT_EQ(ostrum::IntegerOf(Value("counted")), i);
  }
}

// The round trip of a settings write and its read-back: a structure's
// fields packed, bound to `payload` and serialised; the constant read's
// stream taken as the reply, its payload extracted, unpacked and converted
// to JSON again.
TEST_F(ChunkStreamTest, PackedStructureRoundTrip) {
  DeviceDeclaration* device = testing::DeclareDevice(
      "(struct settings (field dpi uint16) (field colour uint8 (repeat 3)) (field rate uint32)) "
      "(api settings (api-write HID (chunk HIDFEATURE 16 (append-bytes [5] payload))) "
      "              (api-read READCONST (read-chunk HIDFEATURE 12 payload)))");
  ASSERT_NE(device, nullptr);
  ExpandedDeviceStructure* expanded = device->GetExpandedStructureNamed("settings");
  DeviceApi* api = device->GetApiNamed("settings");
  ASSERT_NE(expanded, nullptr);
  ASSERT_NE(api, nullptr);
  const std::vector<std::pair<const char*, std::uint32_t>> values = {
      {"/dpi", 800}, {"/colour/0", 0xff}, {"/colour/1", 0x80}, {"/colour/2", 1}, {"/rate", 1000}};
  base::Result<ostrum::Data*> settings =
      ostrum::JsonStringToLisp(R"({"dpi": 800, "colour": [255, 128, 1], "rate": 1000})");
  ASSERT_EQ(MessageOf(settings.error), "");
  PopulateFromJson(expanded->Outgoing, settings.value);
  base::Result<std::vector<std::uint8_t>> packed = ByteArray(expanded->Outgoing);
  ASSERT_EQ(MessageOf(packed.error), "");
  ostrum::Data* payload = ostrum::MakeByteArrayCell(packed.value);

  base::Result<Bytes> write = SerializeWithPayload(*api->Write[0], payload);
  ASSERT_EQ(MessageOf(write.error), "");
  EXPECT_EQ(Hex(write.value), "02 00 00 00 10 00 00 00 05 20 03 ff 80 01 00 00 00 e8 03 00 00 00 00 00");

  base::Result<Bytes> reply = SerializeWithPayload(*api->Read, payload);
  ASSERT_EQ(MessageOf(reply.error), "");
  EXPECT_EQ(Hex(reply.value), "02 00 00 80 0c 00 00 00 20 03 ff 80 01 00 00 00 e8 03 00 00");
  base::Result<Bytes> extracted = api->Read->ExtractPayload(reply.value);
  ASSERT_EQ(MessageOf(extracted.error), "");
  EXPECT_EQ(Hex(extracted.value), "20 03 ff 80 01 00 00 00 e8 03 00 00");
  ASSERT_EQ(MessageOf(PopulateFromBytes(expanded->Incoming, extracted.value)), "");
  for (const auto& [path, value] : values) {
    EXPECT_EQ(FieldAtPath(expanded->Incoming, path)->Value, value) << path;
  }
  base::Result<std::string> json = JsonString(expanded->Incoming);
  ASSERT_EQ(MessageOf(json.error), "");
  EXPECT_EQ(json.value, R"({"colour":[255,128,1],"dpi":800,"rate":1000})");
}

struct FailureRow {
  const char* api_body;
  const char* error;
};

TEST_F(ChunkStreamTest, EveryFailureTextExactly) {
  const std::vector<FailureRow> rows = {
      {"(api-write HID (chunk HIDIO 3 (list 1 2 3)))", "API chunk code should return a wrapped object."},
      {"(api-write HID (chunk HIDIO 3 \"abc\"))", "API chunk code should return a wrapped object."},
      {"(api-write HID (chunk HIDIO 3 unbound-symbol-of-the-test))", "API chunk code should return a wrapped object."},
      {"(api-write HID (chunk HIDIO 3 (chunk HIDIO 1 x)))", "API chunk code should return []byte but returned ApiChunk."},
      {"(api-write HID (chunk HIDIO 64 (list->bytearray (make-list 65 1))))",
       "Expected no more than 64 bytes of data, but got 65."},
      {"(api-write HID (chunk HIDIO 64 []))", "No bytes of data generated."},
      {"(api-write HID (chunk HIDIO 0 [1]))", "Expected no more than 0 bytes of data, but got 1."},
      {"(api-write HID (chunk HIDIO 0 []))", "No bytes of data generated."},
      // The first failing chunk ends the stream.
      {"(api-write HID (chunk HIDIO 1 [1]) (chunk HIDIO 1 [1 2]) (chunk HIDIO 1 (list 1)))",
       "Expected no more than 1 bytes of data, but got 2."},
      {"(api-write HID (chunk HIDIO 1 (car 1 2 3)))", "Wrong number of args to car. Expected 1 but got 3.\n"},
      // The rounding of a size this large would not fit the size field.
      {"(api-write HID (chunk HIDIO -1 [1]))",
       "Chunk data size 4294967295 is too large: rounded up to a multiple of 4 it does not fit in 32 bits"},
      {"(api-write HID (chunk HIDIO 4294967293 [1]))",
       "Chunk data size 4294967293 is too large: rounded up to a multiple of 4 it does not fit in 32 bits"},
  };
  for (const FailureRow& row : rows) {
    DeviceApi* api = DeclareApi(std::string("(api a ") + row.api_body + ")", "a");
    ASSERT_NE(api, nullptr) << row.api_body;
    base::Result<Bytes> stream = SerializeWithPayload(*api->Write[0], Value("[1]"));
    EXPECT_EQ(MessageOf(stream.error), row.error) << row.api_body;
    EXPECT_TRUE(stream.value.empty()) << row.api_body;
  }
}

TEST_F(ChunkStreamTest, TraceOutput) {
  DeviceApi* api = DeclareApi("(api a (api-write HID (chunk HIDIO 5 [1 2 3])))", "a");
  ASSERT_NE(api, nullptr);
  ::testing::internal::CaptureStdout();
  ostrum::DebugTrace.store(true);
  base::Result<Bytes> stream = api->Write[0]->SerializePayload();
  ostrum::DebugTrace.store(false);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(MessageOf(stream.error), "");
  EXPECT_EQ(out,
            "ApiCommand::Serialize\n"
            "self: &support.ApiCommand{Protocol:0x0, Chunks:[&support.ApiChunk{DataType:0x0, DataSize:0x5, "
            "Code:[1 2 3], SetReadBit:false}]}\n"
            "ApiChunk::Serialize - evaluating chunk: [1 2 3]\n"
            "ApiChunk::Serialize\n"
            "  - bytearray len: 3\n"
            "  - padding needed: 3\n"
            "  - extra padding : 2\n"
            "  - total padding : 5\n"
            "  - bytearray size: 16\n"
            "  - raw bytearray : [0x0 0x0 0x0 0x0 0x5 0x0 0x0 0x0 0x1 0x2 0x3 0x0 0x0 0x0 0x0 0x0 ]\n"
            "  - payload: [0x0 0x0 0x0 0x0 0x5 0x0 0x0 0x0 0x1 0x2 0x3 0x0 0x0 0x0 0x0 0x0 ]\n");

  // Without the flag nothing is written.
  ::testing::internal::CaptureStdout();
  stream = api->Write[0]->SerializePayload();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

struct ExtractRow {
  const char* reply;
  const char* payload;  // or the error
};

TEST_F(ChunkStreamTest, ExtractPayload) {
  const std::vector<ExtractRow> rows = {
      {"00 00 00 80 05 00 00 00 01 02 03 04 05 00 00 00", "01 02 03 04 05"},
      {"00 00 00 80 05 00 00 00 01 02 03 04 05 ee ee ee 02 00 00 80 02 00 00 00 aa bb ee ee", "01 02 03 04 05 aa bb"},
      {"00 00 00 00 00 00 00 00", ""},
      {"00 00 00 00 01 00 00 00", ""},  // a header at the very end is skipped
      {"00 00 00 00 00 00 00", "payload data chunk not found"},
      {"", "payload data chunk not found"},
      // The last chunk's padding may be missing; its data may not.
      {"00 00 00 00 05 00 00 00 01 02 03 04 05", "01 02 03 04 05"},
      {"00 00 00 00 05 00 00 00 01 02 03 04",
       "Malformed reply: the chunk at offset 0 declares 5 bytes of data, but only 4 bytes follow its header"},
      {"00 00 00 00 ff ff ff ff 01",
       "Malformed reply: the chunk at offset 0 declares 4294967295 bytes of data, but only 1 bytes follow its header"},
      {"00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 fd ff ff ff 02",
       "Malformed reply: the chunk at offset 12 declares 4294967293 bytes of data, but only 1 bytes follow its "
       "header"},
      // A trailing partial header is not a chunk.
      {"00 00 00 00 01 00 00 00 07 00 00 00 01 02 03", "07"},
  };
  ApiCommand command;
  for (const ExtractRow& row : rows) {
    std::vector<std::uint8_t> reply = FromHex(row.reply);
    base::Result<Bytes> payload = command.ExtractPayload(reply);
    std::string got = payload.error.failed() ? payload.error.message() : Hex(payload.value);
    EXPECT_EQ(got, row.payload) << row.reply;
  }
}

// Random replies, half of them made of plausible headers: extraction either
// fails or returns no more bytes than the reply holds, and never reads past
// its end (the reply is a vector of exact size, so a sanitizer build sees
// any overrun).
TEST_F(ChunkStreamTest, ExtractPayloadFromRandomReplies) {
  std::mt19937_64 random(20261217);
  ApiCommand command;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> reply;
    const std::size_t length = random() % 80;
    if (round % 2 == 0) {
      reply.resize(length);
      for (std::uint8_t& byte : reply) byte = static_cast<std::uint8_t>(random());
    } else {
      while (reply.size() < length) {
        const std::uint32_t size = static_cast<std::uint32_t>(random() % 24);
        for (int i = 0; i < 4; ++i) reply.push_back(static_cast<std::uint8_t>(random()));
        for (int i = 0; i < 4; ++i) reply.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        for (std::uint32_t i = 0; i < ((size + 3) & ~3u); ++i) reply.push_back(static_cast<std::uint8_t>(random()));
      }
      reply.resize(length);
    }
    base::Result<Bytes> payload = command.ExtractPayload(reply);
    if (payload.error.ok()) {
      ASSERT_LE(payload.value.size(), reply.size()) << Hex(reply);
      ASSERT_GE(reply.size(), 8u) << Hex(reply);
    } else if (reply.size() < 8) {
      ASSERT_EQ(payload.error.message(), "payload data chunk not found");
    } else {
      ASSERT_EQ(payload.error.message().rfind("Malformed reply: ", 0), 0u) << payload.error.message();
    }
  }
}

// Two tasks serialise for two devices at once, each binding its own bytes
// to `payload`: every stream holds the bytes its own task bound.
TEST_F(ChunkStreamTest, ConcurrentSerialisationsKeepTheirOwnPayload) {
  // The pause between binding and reading `payload` gives the
  // other task every chance to rebind it, were it not held.
  DeviceApi* api = DeclareApi("(api a (api-write HID (chunk HIDIO 4 (begin (sleep 1) payload))))", "a");
  ASSERT_NE(api, nullptr);
  ApiCommand* command = api->Write[0];
  std::atomic<int> mismatches{0};
  auto run = [&](std::uint8_t tag) {
    base::gc::ThreadRegistration registration;
    for (int i = 0; i < 300; ++i) {
      std::uint8_t data[4] = {tag, tag, tag, static_cast<std::uint8_t>(i)};
      ostrum::Data* payload = ostrum::MakeByteArrayCell(data);
      base::Result<Bytes> stream = SerializeWithPayload(*command, payload);
      if (stream.error.failed() || stream.value.size() != 12 || stream.value[8] != tag || stream.value[11] != data[3]) {
        ++mismatches;
      }
    }
  };
  std::thread first(run, 0x11);
  std::thread second(run, 0x22);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace device::support
