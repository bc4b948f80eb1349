// libFuzzer target: arbitrary replies through payload extraction and the
// read-chunk byte specifiers. Neither may read past the reply; whatever
// extraction returns is never longer than the reply.
// Built by zel_fuzzer() in a clang tree configured with -DZEL_FUZZ=ON.
//
// Only the two forms the set-up evaluates are registered, as
// RegisterLanguage() registers them: the target then links the language's
// API and chunk code alone, not the device runtime behind the other forms.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/support/api.h"
#include "device/support/declarations.h"
#include "ostrum/interpreter.h"
#include "ostrum/reader.h"
#include "ostrum/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using device::support::ApiCommand;
  using device::support::Bytes;
  using device::support::DeviceApi;
  static DeviceApi* api = [] {
    ostrum::Initialize();
    ostrum::MakeRestrictedSpecialForm("api", "*", device::support::DefApi);
    ostrum::MakeRestrictedSpecialForm("read-chunks-byte-specifiers", "1",
                                      device::support::ApiReadChunksByteSpecifiers);
    base::Result<ostrum::Data*> value =
        ostrum::ParseAndEvalAll("(api fuzz (read-chunks-byte-specifiers '((0 4 0) (2 2 2) (0 0 0) (1 8 0))))");
    DeviceApi* made = value.ok() ? device::support::UnwrapApi(value.value) : nullptr;
    // Without the API the specifiers below would never run.
    if (made == nullptr) __builtin_trap();
    return made;
  }();
  std::span<const std::uint8_t> reply(data, size);
  ApiCommand command;
  base::Result<Bytes> payload = command.ExtractPayload(reply);
  if (payload.ok() && payload.value.size() > size) __builtin_trap();
  base::Result<Bytes> rebuilt = api->ApplyReadChunkSpecifiersToBytes(reply, api->Env);
  if (rebuilt.ok()) (void)command.ExtractPayload(rebuilt.value);
  return 0;
}
