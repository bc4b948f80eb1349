// The records of a device's operations ("APIs"): commands of chunks, and the
// byte specifiers applied to read replies. The forms that build them and the
// serialisation of commands into the chunk stream come with the API forms;
// the declaration keeps the records by name (DeviceDeclaration::Apis).
//
// Collected records, like those of declarations.h.
#ifndef ZEL_DEVICE_SUPPORT_DEVICE_API_H_
#define ZEL_DEVICE_SUPPORT_DEVICE_API_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "device/support/declarations.h"

namespace device::support {

struct ApiChunk {
  std::uint32_t DataType = 0;
  std::uint32_t DataSize = 0;
  ostrum::Data* Code = nullptr;              // unevaluated
  ostrum::SymbolTableFrame* Env = nullptr;  // where Code runs
  bool SetReadBit = false;

  // The chunk's bytes in the chunk stream (chunk_stream.cpp); the code runs
  // once per call.
  base::Result<std::vector<std::uint8_t>> Serialize() const;
};

struct ApiCommand {
  std::uint32_t Protocol = 0;
  GcVector<ApiChunk*> Chunks;

  // The chunk stream of the command, and the data of a reply in that layout
  // (chunk_stream.cpp).
  base::Result<std::vector<std::uint8_t>> SerializePayload() const;
  base::Result<std::vector<std::uint8_t>> ExtractPayload(std::span<const std::uint8_t> reply) const;
};

struct ChunkBytesSpecifier {
  std::int64_t StartIndex = 0;
  std::int64_t NumBytes = 0;
  std::int64_t AdditionalZeroedBytes = 0;
  ostrum::Data* DataVerificationFunc = nullptr;  // none when null
  std::int64_t FuncOutputSize = 0;
};

struct DeviceApi {
  const ostrum::Text* Name = nullptr;
  ostrum::SymbolTableFrame* Env = nullptr;
  ApiCommand* Read = nullptr;  // none when null
  GcVector<ApiCommand*> Write;
  bool CacheExempt = false;
  bool MixesReadAndWriteChunks = false;
  GcVector<ChunkBytesSpecifier*> ReadChunksByteSpecifiers;

  std::string_view name() const { return Name->view(); }

  // The reply rebuilt by the read-chunk byte specifiers, verification
  // functions run in `env` (read_chunk_specifiers.cpp).
  base::Result<std::vector<std::uint8_t>> ApplyReadChunkSpecifiersToBytes(std::span<const std::uint8_t> reply,
                                                                          ostrum::SymbolTableFrame* env) const;
};

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_DEVICE_API_H_
