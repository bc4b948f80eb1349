// The chunk stream: serialising API commands chunk by chunk, and taking the
// data back out of a reply in the same layout.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/recursive_timed_mutex.h"
#include "device/support/api.h"
#include "device/support/device_api.h"
#include "device/support/form_helpers.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace device::support {

using ostrum::Data;

namespace {

// Turns the chunks of an API command into one byte stream and takes such a stream apart again. A
// chunk is a type word and a size word, both little endian, then its data, zero-filled to a
// multiple of 4. SerializePayload joins the results of ApiChunk::Serialize; ExtractPayload walks
// the same layout by the size words. Chunk code finds its input in the global `payload`, so a
// PayloadBinding must hold the lock from binding until serialising ends.
void PutUint32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of `at` matters. Each
// byte is widened first, because shifting a promoted int by 24 could reach its sign bit.
std::uint32_t GetUint32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

// The top bit of the type word marks a read, so it is not available to the data type itself.
constexpr std::uint32_t kReadBit = 0x80000000u;
constexpr std::size_t kHeaderSize = 8;

// The mutex is recursive so that a task already holding a binding can make another without waiting
// for itself.
base::RecursiveTimedMutex& PayloadMutex() {
  static base::RecursiveTimedMutex mutex;
  return mutex;
}

}  // namespace

void dumpByteArray(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  // A byte takes at most five characters, as in "0xff ", and the brackets and newline take three.
  text.reserve(bytes.size() * 5 + 3);
  for (std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(text), "0x{:x} ", byte);
  text += "]\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string DescribeCommand(const ApiCommand& command) {
  std::string text = fmt::format("&support.ApiCommand{{Protocol:0x{:x}, Chunks:[", command.Protocol);
  bool first = true;
  for (const ApiChunk* chunk : command.Chunks) {
    if (!first) text += ", ";
    first = false;
    fmt::format_to(std::back_inserter(text),
                   "&support.ApiChunk{{DataType:0x{:x}, DataSize:0x{:x}, Code:{}, SetReadBit:{}}}", chunk->DataType,
                   chunk->DataSize, ostrum::String(chunk->Code), chunk->SetReadBit);
  }
  text += "]}";
  return text;
}

// Evaluates the chunk's code and frames the bytes it returns, which must number from 1 to
// DataSize. With DataSize 6 and 3 bytes of data the result is 8 + 8 = 16 bytes, and the size word
// still says 6.
base::Result<Bytes> ApiChunk::Serialize() const {
  // Must come before the rounding: 0xFFFFFFFE + 3 wraps to 1 and would round down to a padded size
  // of 0.
  if (DataSize > kMaxChunkDataSize) {
    return base::Error::Format(
        "Chunk data size {} is too large: rounded up to a multiple of 4 it does not fit in 32 bits", DataSize);
  }
  const std::uint32_t padded = (DataSize + 3) & ~std::uint32_t{3};
  const bool tracing = Tracing();
  if (tracing) fmt::print("ApiChunk::Serialize - evaluating chunk: {}\n", ostrum::String(Code));

  base::Result<Data*> value = ostrum::Eval(Code, Env != nullptr ? Env : ostrum::Global);
  if (value.error.failed()) return value.error;
  if (ostrum::TagOf(value.value) != ostrum::ExtObjectType) {
    return base::Error("API chunk code should return a wrapped object.");
  }
  if (!ostrum::IsByteArray(value.value)) {
    return base::Error::Format("API chunk code should return []byte but returned {}.",
                               ostrum::ExtTypeOf(value.value));
  }
  const ostrum::ByteArray* data = ostrum::ByteArrayOf(value.value);
  const std::size_t n = data->bytes.size();
  if (n == 0) return base::Error("No bytes of data generated.");
  // This bound keeps the copy below inside the buffer.
  if (n > DataSize) return base::Error::Format("Expected no more than {} bytes of data, but got {}.", DataSize, n);

  // The buffer is made only once the sizes are known good; zero-filled, so
  // the bytes after the data and the padding are zero.
  Bytes bytes(kHeaderSize + padded, 0);
  PutUint32(bytes.data(), SetReadBit ? (DataType | kReadBit) : DataType);
  // The declared size is written, not the number of bytes produced, so extraction returns short
  // data with its zero fill.
  PutUint32(bytes.data() + 4, DataSize);
  std::memcpy(bytes.data() + kHeaderSize, data->bytes.data(), n);

  if (tracing) {
    fmt::print(
        "ApiChunk::Serialize\n"
        "  - bytearray len: {}\n"
        "  - padding needed: {}\n"
        "  - extra padding : {}\n"
        "  - total padding : {}\n"
        "  - bytearray size: {}\n"
        "  - raw bytearray : ",
        n, padded - DataSize, DataSize - n, padded - n, bytes.size());
    std::fflush(stdout);
    dumpByteArray(bytes);
  }
  return bytes;
}

base::Result<Bytes> ApiCommand::SerializePayload() const {
  const bool tracing = Tracing();
  if (tracing) fmt::print("ApiCommand::Serialize\nself: {}\n", DescribeCommand(*this));

  // One buffer per chunk, then one of the summed length: no chunk's code
  // runs twice and nothing is grown piecemeal.
  std::vector<Bytes> chunks;
  chunks.reserve(Chunks.size());
  std::size_t total = 0;
  for (const ApiChunk* chunk : Chunks) {
    base::Result<Bytes> bytes = chunk->Serialize();
    // The first chunk that fails ends the command, and no partial stream is returned.
    if (bytes.error.failed()) return bytes.error;
    total += bytes.value.size();
    chunks.push_back(std::move(bytes.value));
  }
  Bytes stream;
  stream.reserve(total);
  for (const Bytes& bytes : chunks) stream.insert(stream.end(), bytes.begin(), bytes.end());

  if (tracing) {
    fmt::print("  - payload: ");
    std::fflush(stdout);
    dumpByteArray(stream);
  }
  return stream;
}

base::Result<Bytes> ApiCommand::ExtractPayload(std::span<const std::uint8_t> reply) const {
  const std::uint64_t length = reply.size();
  if (length < kHeaderSize) return base::Error("payload data chunk not found");
  Bytes payload;
  std::uint64_t offset = 0;
  // A header with nothing behind it ends the walk, so a reply of exactly 8 bytes gives an empty
  // payload and no error. Every pass advances by at least the header, even for a size of 0.
  while (offset + kHeaderSize < length) {
    const std::uint64_t size = GetUint32(reply.data() + offset + 4);
    const std::uint64_t start = offset + kHeaderSize;
    // A device or library that answers with a size beyond its own reply must
    // not make us read past the buffer.
    if (size > length - start) {
      return base::Error::Format(
          "Malformed reply: the chunk at offset {} declares {} bytes of data, but only {} bytes follow its header",
          offset, size, length - start);
    }
    payload.insert(payload.end(), reply.begin() + static_cast<std::ptrdiff_t>(start),
                   reply.begin() + static_cast<std::ptrdiff_t>(start + size));
    // The last chunk may lack its padding: in a 14-byte reply with size 6 the offset moves to 16,
    // past the end, and the loop stops. The 64-bit arithmetic keeps a large size from wrapping.
    offset = start + ((size + 3) & ~std::uint64_t{3});
  }
  return payload;
}

// If the wait runs out, `payload` is left as it was, and callers must check held() before
// serialising.
PayloadBinding::PayloadBinding(Data* payload)
    : held_(PayloadMutex().try_lock_for(kPayloadWaitLimit)) {
  if (held_) ostrum::Global->BindTo(ostrum::Intern("payload"), payload);
}

// Takes the lock without binding anything, leaving the value to a later Bind.
PayloadBinding::PayloadBinding() : held_(PayloadMutex().try_lock_for(kPayloadWaitLimit)) {}

void PayloadBinding::Bind(Data* payload) {
  if (held_) ostrum::Global->BindTo(ostrum::Intern("payload"), payload);
}

// Releases the lock only if it was obtained. The global keeps the last payload bound to it.
PayloadBinding::~PayloadBinding() {
  if (held_) PayloadMutex().unlock();
}

base::Result<Bytes> SerializeWithPayload(const ApiCommand& command, Data* payload) {
  // The binding has to outlive the call below, because chunk code reads `payload` while it is
  // evaluated.
  PayloadBinding binding(payload);
  if (!binding.held()) return base::Error(std::string(kPayloadBusyError));
  return command.SerializePayload();
}

}  // namespace device::support
