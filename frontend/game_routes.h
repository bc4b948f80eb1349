// The game-event operations of the front-end API: games register their
// events, bind handlers, send events and heartbeats, set metadata and remove
// events and games; CS:GO and Dota 2 post their state; the front-end client
// switches a game's integration.
//
// The seven operations behind gameEventHandler answer 400 with the plain
// message for a refused request and 500 with the failure envelope when the
// service itself fails; the state posts and the toggle answer through the
// plain envelope.
#ifndef ZEL_FRONTEND_GAME_ROUTES_H_
#define ZEL_FRONTEND_GAME_ROUTES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domains/game_integration.h"
#include "frontend/envelope.h"

namespace frontend {

// Bodies of the game routes above this are refused with 413 before they are
// read.
inline constexpr std::size_t kGameRouteBodyLimit = 1u << 20;

// How many distinct games may register within a minute before every
// registration and binding is refused for five minutes. The record and the
// cooldown change under one mutex; the cooldown is a deadline on a steady
// clock, so no task sleeps through it and a clock change cannot extend it.
class GameRegistrationLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kCooldown{300};
  static constexpr std::size_t kMaxGamesInWindow = 3;

  explicit GameRegistrationLimit(Clock clock = std::chrono::steady_clock::now);

  // Records the game and answers true when the registration is refused.
  bool haveTooManyGamesBeenRegisteredRecently(const std::string& game);
  bool InCooldown();

 private:
  Clock clock_;
  std::mutex mu_;
  std::map<std::int64_t, std::vector<std::string>> timesGamesRegistered_;  // guarded by mu_
  std::chrono::steady_clock::time_point cooldownEnd_{};                    // guarded by mu_
  bool cooldown_ = false;                                                  // guarded by mu_
};

// The process-wide limit the endpoints use.
GameRegistrationLimit& RegistrationLimit();
// Replaces it (tests: an injected clock).
void SetRegistrationLimitForTesting(std::unique_ptr<GameRegistrationLimit> limit);

// The text form of a posted JSON value: an object as compact JSON with its
// members sorted, a string as it stands; anything else is refused.
base::Result<std::string> convertJsonToString(const std::string& jsonText);

ShowErrorResult handleEvent(domains::GameEvent& event);
ShowErrorResult handleHeartbeatEvent(domains::Game& game);
ShowErrorResult handleRegisterEvent(domains::GameEventPairWithEventMetadata& request);
ShowErrorResult handleEventBinding(domains::GameEventWithMultipleHandlers& request);
ShowErrorResult handleSetGameIntegrationGameMetadata(domains::GameMetadata& request);
ShowErrorResult handleRemoveEvent(domains::GameEventPair& request);
ShowErrorResult handleRemoveGame(domains::Game& request);
HandlerResult handleCsgoEvent(const std::string& body);
HandlerResult handleDota2Event(const std::string& body);
HandlerResult handleGameIntegrationToggle(domains::GameIntegrationToggle& request);
HandlerResult gameIntegrationDevices();
HandlerResult handleSetUserHandlers(domains::HandlersForEventForGame& request);

}  // namespace frontend

#endif  // ZEL_FRONTEND_GAME_ROUTES_H_
