// libFuzzer target: arbitrary bytes through both JSON readers. Whatever is
// read must write, and what is written must read back.
// Built by zel_fuzzer() in a clang tree configured with -DZEL_FUZZ=ON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrum/interpreter.h"
#include "ostrum/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialized = [] {
    ostrum::Initialize();
    return true;
  }();
  (void)initialized;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  base::Result<ostrum::Data*> alist = ostrum::JsonStringToLisp(text);
  if (alist.ok()) (void)ostrum::LispToJsonString(alist.value);

  base::Result<ostrum::Data*> frames = ostrum::JsonStringToLispWithFramesOrError(text);
  if (frames.ok()) {
    // The first writing may change a text (2.0 is written 2 and then reads
    // as an Integer); from the second on, reading and writing are stable.
    std::string written = ostrum::LispWithFramesToJsonString(frames.value);
    if (!written.empty()) {
      base::Result<ostrum::Data*> again = ostrum::JsonStringToLispWithFramesOrError(written);
      if (!again.ok()) __builtin_trap();
      std::string second = ostrum::LispWithFramesToJsonString(again.value);
      base::Result<ostrum::Data*> third = ostrum::JsonStringToLispWithFramesOrError(second);
      if (!third.ok() || ostrum::LispWithFramesToJsonString(third.value) != second) __builtin_trap();
    }
  }
  return 0;
}
