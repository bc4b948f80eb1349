// libFuzzer target: arbitrary bytes through every way the reader takes text
// (a text in memory, and an open file read a few bytes at a time). Built by
// zel_fuzzer() in a clang tree configured with -DZEL_FUZZ=ON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/testing_input_file.h"

namespace {

void IgnoreWarning(std::string_view) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialized = [] {
    ostrum::Initialize();
    ostrum::SetReaderWarningSink(IgnoreWarning);
    return true;
  }();
  (void)initialized;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  base::Result<ostrum::CellVector> all = ostrum::ParseAll(text);
  for (ostrum::Data* value : all.value) {
    // What was read must print, and the print must read.
    std::string printed = ostrum::String(value);
    (void)ostrum::ParseAll(printed);
  }
  (void)ostrum::Parse(text);

  // The same text from a file, with a chunk size taken from the input, must
  // read the same number of expressions and end the same way.
  std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 8;
  ostrum::testing::MemoryInputFile file{std::string(text), chunk};
  std::size_t count = 0;
  for (;;) {
    base::Result<ostrum::Data*> next = ostrum::ParseObjectFromFileInEnv(&file, nullptr);
    if (next.error.failed()) {
      if (!(next.error == all.error) || count != all.value.size()) __builtin_trap();
      break;
    }
    if (next.value == ostrum::EofObject && count < all.value.size() && all.value[count] == ostrum::EofObject) {
      ++count;  // the symbol __EOF__ written in the text
      continue;
    }
    if (next.value == ostrum::EofObject) {
      if (all.error.failed() || count != all.value.size()) __builtin_trap();
      break;
    }
    ++count;
  }
  ostrum::ForgetFileTokenizer(&file);
  return 0;
}
