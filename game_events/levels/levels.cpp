/*
 * Walks a fixed table and binds each interned name to an integer cell in the global environment;
 * the numbers come from the header's constants, so a level renumbered there changes for Lisp code
 * too.
 */
#include "game_events/levels/levels.h"

#include "ostrum/data.h"
#include "ostrum/environment.h"
#include "ostrum/symbols.h"

namespace game_events::levels {

void Initialize() {
  struct Name {
    const char* name;
    std::int64_t level;
  };
  static constexpr Name kNames[] = {
      {"Hax0rLevel", Hax0rLevel},
      {"UserGameSpecificLevel", UserGameSpecificLevel},
      {"GameSpecificLevel", GameSpecificLevel},
      {"BuiltinGameSpecificLevel", BuiltinGameSpecificLevel},
      {"UserDefaultLevel", UserDefaultLevel},
      {"SystemDefaultLevel", SystemDefaultLevel},
  };
  for (const Name& n : kNames) ostrum::Global->BindTo(ostrum::Intern(n.name), ostrum::MakeIntegerCell(n.level));
}

}  // namespace game_events::levels
