// The model behind the front-end client's game-integration screen: the
// connected devices that take part in game events, each with the games the
// user can see, their events and the handler in force for each kind of
// effect; storing the handlers the user chose for one device and game; and
// the name rule of games and events.
#ifndef ZEL_MODELS_GAME_INTEGRATION_DEVICE_GAME_INTEGRATION_DEVICE_H_
#define ZEL_MODELS_GAME_INTEGRATION_DEVICE_GAME_INTEGRATION_DEVICE_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "domains/game_integration.h"

namespace models::game_integration_device {

// True when the name holds only upper-case A-Z, the digits, hyphens and
// underscores. The empty name passes; callers test for it first.
bool IsValidEventOrGameName(std::string_view name);

// The connected game-integration devices with their games, events,
// handlers, templates and nameplates. Games, events and nameplates are
// sorted by name.
base::Result<std::vector<domains::GameIntegrationDevice>> GameIntegrationDevices();

// Stores the user's handlers for one device and game at the user level,
// installs them and deinitialises the game, all under the game's lock-out.
// The record is checked whole before anything changes; the removals,
// inserts and nameplates are one transaction, so a failure leaves the old
// handlers in force.
base::Error SetUserHandlersForDeviceAndGame(const domains::HandlersForEventForGame& record);

}  // namespace models::game_integration_device

#endif  // ZEL_MODELS_GAME_INTEGRATION_DEVICE_GAME_INTEGRATION_DEVICE_H_
