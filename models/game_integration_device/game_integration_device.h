// The model behind the front-end client's game-integration screen. For now
// it holds the name rule that games and events must follow.
#ifndef ZEL_MODELS_GAME_INTEGRATION_DEVICE_GAME_INTEGRATION_DEVICE_H_
#define ZEL_MODELS_GAME_INTEGRATION_DEVICE_GAME_INTEGRATION_DEVICE_H_

#include <string_view>

namespace models::game_integration_device {

// True when the name holds only upper-case A-Z, the digits, hyphens and
// underscores. The empty name passes; callers test for it first.
bool IsValidEventOrGameName(std::string_view name);

}  // namespace models::game_integration_device

#endif  // ZEL_MODELS_GAME_INTEGRATION_DEVICE_GAME_INTEGRATION_DEVICE_H_
