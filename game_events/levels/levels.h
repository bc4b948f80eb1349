// The six handler levels of the game-event interface. A dispatch walks them
// in ascending order: a handler at a lower level runs earlier and can claim
// devices so that the handlers of higher levels no longer drive them.
#ifndef ZEL_GAME_EVENTS_LEVELS_LEVELS_H_
#define ZEL_GAME_EVENTS_LEVELS_LEVELS_H_

#include <cstdint>

namespace game_events::levels {

inline constexpr std::int64_t Hax0rLevel = 0;
inline constexpr std::int64_t UserGameSpecificLevel = 1;
inline constexpr std::int64_t GameSpecificLevel = 2;
inline constexpr std::int64_t BuiltinGameSpecificLevel = 3;
inline constexpr std::int64_t UserDefaultLevel = 4;
inline constexpr std::int64_t SystemDefaultLevel = 5;
inline constexpr std::int64_t kLevelCount = 6;

inline constexpr bool IsValidLevel(std::int64_t level) { return level >= 0 && level < kLevelCount; }

// Binds the level names in the global Lisp environment, each to its number,
// so that Lisp code anywhere (game sandboxes included) can name a level.
// Runs once, after the interpreter's own start-up.
void Initialize();

}  // namespace game_events::levels

#endif  // ZEL_GAME_EVENTS_LEVELS_LEVELS_H_
