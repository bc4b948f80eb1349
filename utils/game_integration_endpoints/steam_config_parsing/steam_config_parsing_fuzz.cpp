// Arbitrary bytes through the KeyValues parser and a few lookups: no crash,
// no unbounded recursion, and lookups answer a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/game_integration_endpoints/steam_config_parsing/steam_config_parsing.h"

namespace parsing = utils::game_integration_endpoints::steam_config_parsing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parsing::ParseText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.ok()) {
    (void)parsed.value->Value({"LibraryFolders", "1"});
    (void)parsed.value->Value({"AppState", "installdir"});
    (void)parsed.value->Value({""});
  }
  return 0;
}
