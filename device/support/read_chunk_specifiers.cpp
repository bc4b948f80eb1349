// Read-chunk byte specifiers: declaring them in an API, and rebuilding a
// read reply from them before its payload is extracted.
#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "device/support/api.h"
#include "device/support/build_state.h"
#include "device/support/device_api.h"
#include "device/support/form_helpers.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"

namespace device::support {

using ostrum::Data;

namespace {

// A chunk is a four-byte type word, a four-byte little-endian data size at offset 4, and then the
// data from offset 8, padded to a multiple of 4.
constexpr std::int64_t kHeaderSize = 8;

// Builds the value byte by byte, so neither the alignment of `at` nor the host's byte order
// matters: 06 00 00 00 gives 6. The caller must have checked that four bytes can be read.
std::uint32_t GetUint32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

bool IsInteger(const Data* d) { return ostrum::TagOf(d) == ostrum::IntegerType; }

// A specifier that reaches before its chunk's data or takes a negative
// count would read outside the reply; the numbers must not be negative.
constexpr std::string_view kNegativeSpecifier =
    "read-chunks-byte-specifiers start index and number of bytes must not be negative";

}  // namespace

// Evaluates its one argument itself, because a special form receives it unevaluated. Specifiers
// are appended as each sublist passes its checks, so an error in a later sublist leaves the
// earlier ones in the API.
FormResult ApiReadChunksByteSpecifiers(Data* args, Env* env) {
  base::Result<Data*> specs = ostrum::Eval(ostrum::Car(args), env);
  if (specs.error.failed()) return specs;
  if (!IsListOrNil(specs.value)) return ostrum::Fail("read-chunks-byte-specifiers must take a list of lists", env);

  // Held to the end of the function, because the loop keeps adding to the API found in the shared
  // build state.
  BuildStateGuard guard;
  if (!guard.held()) return ostrum::Fail(kBuildBusyError, env);
  DeviceApi* api = State().CurrentApi;
  if (api == nullptr) return ostrum::Fail(NoApiError("read-chunks-byte-specifiers"), env);

  for (Data* cell = specs.value; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* spec = ostrum::Car(cell);
    // The -1 sends an element that is not a list to the same error as a list of the wrong length.
    // A nil element has length 0 and fails there too.
    std::int64_t length = IsListOrNil(spec) ? ostrum::Length(spec) : -1;
    if (length != 3 && length != 5) {
      return ostrum::Fail(
          "read-chunks-byte-specifiers sublists must contain three integers, and optionally a data verification "
          "function and function output size",
          env);
    }
    Data* start = ostrum::First(spec);
    Data* count = ostrum::Second(spec);
    Data* zeros = ostrum::Third(spec);
    if (!IsInteger(start) || !IsInteger(count) || !IsInteger(zeros)) {
      return ostrum::Fail(
          "read-chunks-byte-specifiers sublists must contain at least three integers for start index, number of "
          "bytes to read, additional zeroed bytes to append",
          env);
    }
    // The third number is left out of this check: a negative count of zeros is accepted and
    // shortens the output.
    if (ostrum::IntegerOf(start) < 0 || ostrum::IntegerOf(count) < 0) return ostrum::Fail(kNegativeSpecifier, env);

    ChunkBytesSpecifier* specifier = base::gc::New<ChunkBytesSpecifier>();
    specifier->StartIndex = ostrum::IntegerOf(start);
    specifier->NumBytes = ostrum::IntegerOf(count);
    specifier->AdditionalZeroedBytes = ostrum::IntegerOf(zeros);
    // Nth counts from 1 here, so 4 is the function and 5 its output size. The fourth value is
    // evaluated on its own, which lets a quoted symbol or lambda expression inside the list become
    // a function.
    if (length == 5) {
      base::Result<Data*> function = ostrum::Eval(ostrum::Nth(spec, 4), env);
      if (function.error.failed()) return function;
      if (ostrum::TagOf(function.value) != ostrum::FunctionType) {
        return ostrum::Fail("read-chunk-byte-specifiers sublist fourth value must be a function", env);
      }
      if (ostrum::FunctionOf(function.value)->RequiredArgCount != 1) {
        return ostrum::Fail("read-chunk-byte-specifiers data verification function must take one parameter", env);
      }
      Data* output_size = ostrum::Nth(spec, 5);
      if (!IsInteger(output_size)) {
        return ostrum::Fail("read-chunks-byte-specifiers data verification function output size must be an integer",
                            env);
      }
      specifier->DataVerificationFunc = function.value;
      specifier->FuncOutputSize = ostrum::IntegerOf(output_size);
    }
    api->ReadChunksByteSpecifiers.push_back(specifier);
  }
  return FormResult(nullptr);
}

// Walks the specifiers and the reply's chunks in step, the first specifier taking the first chunk
// and so on. Chunks beyond the last specifier are dropped, and with no specifiers the result is
// empty.
base::Result<Bytes> DeviceApi::ApplyReadChunkSpecifiersToBytes(std::span<const std::uint8_t> reply,
                                                               ostrum::SymbolTableFrame* env) const {
  // Sums in 128 bits: the numbers are any 64-bit values a declaration gave.
  using Wide = __int128;
  const std::int64_t length = static_cast<std::int64_t>(reply.size());
  Bytes output;
  std::int64_t offset = 0;
  std::int64_t index = 0;
  for (const ChunkBytesSpecifier* specifier : ReadChunksByteSpecifiers) {
    const std::int64_t start = specifier->StartIndex;
    const std::int64_t count = specifier->NumBytes;
    // The sums below cannot catch this alone: start -4 with count 4 adds up to 0, passes both, and
    // would point before the chunk's data.
    if (start < 0 || count < 0) return base::Error(std::string(kNegativeSpecifier));
    // Bytes after this chunk's header up to the end of the whole reply, later chunks included. It
    // goes negative when the header itself does not fit: a 6-byte reply gives 6 - 0 - 8 = -2,
    // which the next check refuses even for a request of 0 bytes.
    const std::int64_t left = length - offset - kHeaderSize;
    if (Wide{count} + start > left) {
      return base::Error::Format(
          "Not enough data to read when applying read chunk specifiers.  Specifier {} expected {} bytes from index "
          "{}, only {} left",
          index, count, start, left);
    }
    const std::uint32_t input_size = GetUint32(reply.data() + offset + 4);
    // Compared with the unpadded size, so padding cannot be picked: 4 bytes from index 4 fit the 8
    // stored bytes of a size-6 chunk but are refused.
    if (Wide{count} + start > input_size) {
      return base::Error::Format(
          "Chunk too small when applying read chunk specifiers.  Specifier {} expected {} bytes from index {}, only "
          "{} bytes in chunk",
          index, count, start, input_size);
    }

    const bool has_function = specifier->DataVerificationFunc != nullptr;
    // A non-zero function output size replaces the sum, and the zeroed bytes are then ignored.
    // Otherwise (0 4 -2) gives 4 - 2 = 2.
    const Wide out = has_function && specifier->FuncOutputSize != 0
                         ? Wide{specifier->FuncOutputSize}
                         : Wide{count} + specifier->AdditionalZeroedBytes;
    // With nothing to output, no header is written and the function is not called, but the offset
    // still moves past the input chunk.
    if (out > 0) {
      // The new chunk's size field is 32 bits, rounded up to a multiple of 4.
      if (out > kMaxChunkDataSize) {
        return base::Error::Format("Read chunk specifier {} asks for more bytes than a chunk can hold", index);
      }
      const std::uint32_t out_size = static_cast<std::uint32_t>(out);
      const std::uint8_t* taken = reply.data() + offset + kHeaderSize + start;
      std::span<const std::uint8_t> bytes(taken, static_cast<std::size_t>(count));
      Data* returned = nullptr;
      if (has_function) {
        Data* argument = ostrum::MakeByteArrayCell(bytes);
        base::Result<Data*> result =
            ostrum::ApplyWithoutEval(specifier->DataVerificationFunc, ostrum::InternalMakeList({argument}), env);
        if (result.error.failed()) return result.error;
        returned = result.value;
        if (ostrum::TagOf(returned) != ostrum::ExtObjectType) {
          return base::Error("Data verification function should return a wrapped object.");
        }
        if (!ostrum::IsByteArray(returned)) {
          return base::Error::Format("Data verification function should return []byte but returned {}.",
                                     ostrum::ExtTypeOf(returned));
        }
        const ostrum::ByteArray* array = ostrum::ByteArrayOf(returned);
        // An output size of 0 accepts only an empty array. The chunk then has count plus zeroed
        // bytes, all zero: (1 2 5 f 0) gives 7.
        if (static_cast<std::int64_t>(array->bytes.size()) != specifier->FuncOutputSize) {
          return base::Error::Format(
              "Data verification function output size does not match output size specifier (expected {}, got {}).",
              specifier->FuncOutputSize, array->bytes.size());
        }
        bytes = std::span<const std::uint8_t>(array->bytes.data(), array->bytes.size());
      }
      const std::size_t padded = (std::size_t{out_size} + 3) & ~std::size_t{3};
      const std::size_t at = output.size();
      // The zero fill supplies both the additional zeroed bytes and the padding, so only real data
      // is copied afterwards.
      output.resize(at + kHeaderSize + padded, 0);
      std::memcpy(output.data() + at, reply.data() + offset, 4);
      output[at + 4] = static_cast<std::uint8_t>(out_size);
      output[at + 5] = static_cast<std::uint8_t>(out_size >> 8);
      output[at + 6] = static_cast<std::uint8_t>(out_size >> 16);
      output[at + 7] = static_cast<std::uint8_t>(out_size >> 24);
      // Keeps the copy inside the new chunk when a negative zero count makes it smaller than the
      // bytes taken: (0 6 -3) has room for 4, so 4 of the 6 are copied.
      const std::size_t copied = std::min<std::size_t>(bytes.size(), padded);
      if (copied > 0) std::memcpy(output.data() + at + kHeaderSize, bytes.data(), copied);
    }
    // Computed in 64 bits so that a size near the 32-bit limit does not wrap. Size 6 advances 8 +
    // 8 = 16. The new offset may lie past the reply, which the next specifier's check of `left`
    // catches.
    offset += kHeaderSize + ((std::int64_t{input_size} + 3) & ~std::int64_t{3});
    ++index;
  }
  return output;
}

}  // namespace device::support
