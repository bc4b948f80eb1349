// The API forms of the description language: `api` and the forms of its
// body (`api-read`, `api-write`, `cache-exempt`, `mixes-reads-writes`), the
// chunk forms, `derived-api`, and the read-chunk byte specifier form; the
// chunk stream of a command and the `payload` binding that feeds it.
#ifndef ZEL_DEVICE_SUPPORT_API_H_
#define ZEL_DEVICE_SUPPORT_API_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/support/device_api.h"
#include "device/support/forms.h"
#include "ostrum/data.h"

namespace device::support {

// ---- Forms (registered by RegisterLanguage) ----------------------------------

FormResult DefApi(ostrum::Data* args, Env* env);
FormResult ApiRead(ostrum::Data* args, Env* env);
FormResult ApiWrite(ostrum::Data* args, Env* env);
FormResult ApiCacheExempt(ostrum::Data* args, Env* env);
FormResult ApiMixesReadsWrites(ostrum::Data* args, Env* env);
FormResult DefChunk(ostrum::Data* args, Env* env);
FormResult DefReadChunk(ostrum::Data* args, Env* env);
FormResult DefWriteChunk(ostrum::Data* args, Env* env);
FormResult DefDerivedApi(ostrum::Data* args, Env* env);
FormResult ApiReadChunksByteSpecifiers(ostrum::Data* args, Env* env);

// ---- Records --------------------------------------------------------------

ostrum::Data* Wrap(ApiChunk* chunk);
// The chunk when the cell wraps one, else null.
ApiChunk* UnwrapChunk(const ostrum::Data* d);

// A command from its description (PROTOCOL CHUNK...), evaluated in env.
base::Result<ApiCommand*> makeApiCommand(ostrum::Data* description, Env* env);

// The copies `derived-api` makes: code and verification functions copied
// deeply, environments shared with the originals except the API's own.
DeviceApi* deepCopyApi(const DeviceApi* source, const ostrum::Text* name, Env* env);
ApiCommand* deepCopyApiCommand(const ApiCommand* source);
ApiChunk* deepCopyApiChunk(const ApiChunk* source);
GcVector<ChunkBytesSpecifier*> deepCopyReadChunksByteSpecifiers(const GcVector<ChunkBytesSpecifier*>& source);

// The error of the forms that act on the API under construction when no
// `api` form has run yet.
std::string NoApiError(std::string_view form);

// ---- Chunk stream -----------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// The largest declared data size whose rounding up to a multiple of 4 still
// fits the 32-bit size field.
inline constexpr std::uint32_t kMaxChunkDataSize = 0xFFFFFFFC;

// "[0x1 0x2 ]\n" on standard output: the bytes of the trace lines.
void dumpByteArray(std::span<const std::uint8_t> bytes);
// The developer rendering of a command in the trace output.
std::string DescribeCommand(const ApiCommand& command);

// The process-wide `payload` binding is one variable for every device. Hold
// a PayloadBinding from binding the packed bytes until the stream that uses
// them is made, so that two devices serialising at once never see each
// other's payload. Re-entrant on one task (chunk code may serialise again);
// another task waits, at most kPayloadWaitLimit, then held() is false and
// nothing was bound.
inline constexpr std::chrono::seconds kPayloadWaitLimit{30};
inline constexpr std::string_view kPayloadBusyError =
    "The payload binding is held by another serialisation that has not finished; try again";

class PayloadBinding {
 public:
  // Binds `payload` in the global environment to the value once the lock is
  // held.
  explicit PayloadBinding(ostrum::Data* payload);
  // Only takes the lock: for work that must not overlap another
  // serialisation before it has bytes to bind (filling and packing a
  // structure), then binds them with Bind.
  PayloadBinding();
  ~PayloadBinding();
  // Binds `payload` again while the lock is held (a read rebinds it to the
  // reply and to what the byte specifiers leave of it).
  void Bind(ostrum::Data* payload);
  PayloadBinding(const PayloadBinding&) = delete;
  PayloadBinding& operator=(const PayloadBinding&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Binds `payload` and serialises the command under one PayloadBinding.
base::Result<Bytes> SerializeWithPayload(const ApiCommand& command, ostrum::Data* payload);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_API_H_
