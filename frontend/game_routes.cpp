/*
 * Carries out the game-event operations of the front-end API: posting events and heartbeats,
 * registering, binding and removing them, and changing game settings. An operation typically
 * checks the names in the request, consults and changes the database, and then brings the running
 * handlers and the front end into line with what was stored. The request record is changed in
 * place and returned as the answer's value, so texts and defaults filled in on the way are part of
 * it. Registering and binding share one registration limit, which counts recently used games
 * across requests.
 */
#include "frontend/game_routes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/gc.h"
#include "config/config.h"
#include "db/game_store.h"
#include "db/statements.h"
#include "frontend/outgoing/outgoing.h"
#include "game_events/game_events.h"
#include "logger/logger.h"
#include "models/game_integration_device/game_integration_device.h"
#include "models/user/user.h"
#include "ostrum/json.h"
#include "utils/game_integration_endpoints/game_integration_endpoints.h"

namespace frontend {

namespace {

using models::game_integration_device::IsValidEventOrGameName;

constexpr const char* kNotStringOrObject = "passed value not string or JSON object";
constexpr const char* kGameOrEventNotSpecified = "Game or event string not specified";
constexpr const char* kGameOrEventDisallowed =
    "Game or event string contains disallowed characters.  Allowed are upper-case A-Z, 0-9, hyphen, and underscore.";
constexpr const char* kGameNotSpecified = "Game string not specified";
constexpr const char* kGameDisallowed =
    "Game string contains disallowed characters.  Allowed are upper-case A-Z, 0-9, hyphen, and underscore.";
constexpr const char* kTooManyGames = "Events for too many games have been registered recently, please try again later";
// Both bounds are inclusive. A timer of 0 lies outside them but is accepted as "not given" and
// replaced by the default.
constexpr std::int64_t kMinTimerMs = 1000;
constexpr std::int64_t kMaxTimerMs = 60000;

// The short refusal texts some operations also write to standard output.
void Say(const char* text) {
  std::fputs(text, stdout);
  // Flushed at once, so the text appears even when standard output is buffered, as it is when sent
  // to a pipe.
  std::fflush(stdout);
}

// For failures the caller can act on: the text itself is the body, with status 400.
ShowErrorResult Refuse(std::string message) { return ShowError(Failure(base::Error(std::move(message))), true); }
// For internal failures: the text goes to the log, and the caller gets the fixed failure body with
// 500.
ShowErrorResult Fail(base::Error error) { return ShowError(Failure(std::move(error)), false); }
// The flag is false, so a record that cannot be written as JSON is answered like an internal
// failure.
template <typename T>
ShowErrorResult Answered(std::string key, const T& record) {
  return ShowError(Value(std::move(key), record), false);
}

// Does nothing without a model. The outcome of the push is dropped on purpose, so a failed notice
// does not turn a stored change into a failed request.
void PushNewGameIntegrationData(const std::string& game, const std::string& event) {
  if (auto model = outgoing::Model()) (void)model->NewGameIntegrationData(game, event);
}

// Gives 0 when the current user cannot be read; callers go on with that id and see no error.
std::int64_t CurrentUserId() {
  base::Result<models::user::User> user = models::user::Current();
  return user.ok() ? user.value.Id : 0;
}

// Allocated once and never freed, so it can still be locked by a thread running while static
// objects are destroyed at exit.
std::mutex& LimitMutex() {
  static auto* const mu = new std::mutex;
  return *mu;
}
// Starts with a default limit and, like its mutex, is never freed. Hold LimitMutex() while reading
// or replacing what it holds.
std::unique_ptr<GameRegistrationLimit>& LimitSlot() {
  static auto* const slot = new std::unique_ptr<GameRegistrationLimit>(std::make_unique<GameRegistrationLimit>());
  return *slot;
}

// A state post: dispatched as STATE-UPDATE of the game only when it carries
// the installation's tokens (any program on this machine can post here);
// answered 200 with the text whatever it holds.
HandlerResult HandleStatePost(const std::string& game, const std::string& key, const std::string& body) {
  const std::string dataFolder = config::Configs().DataPath();
  base::Result<utils::game_integration_endpoints::Tokens> tokens =
      utils::game_integration_endpoints::LoadOrCreateTokens(dataFolder);
  // Without readable tokens the post cannot be checked, so it is not dispatched; the poster still
  // gets its normal answer.
  if (!tokens.ok()) {
    logger::Warn("{} state post not dispatched: the integration tokens cannot be read: {}\r\n", game,
                 tokens.error.message());
  } else if (utils::game_integration_endpoints::StatePostCarriesTokens(body, tokens.value)) {
    // Must come before the Lisp data is created and last through the dispatch, because the
    // collector has to know this thread while it holds such data.
    base::gc::ThreadRegistration registered;
    ostrum::Data* data = ostrum::JsonStringToLispWithFrames(body);
    game_events::Dispatch(game, "STATE-UPDATE", data, true);
  }
  // The body is returned as one JSON string, not as a nested object.
  return Value(key, body);
}

}  // namespace

// ---- Registration limit ----------------------------------------------------------

GameRegistrationLimit::GameRegistrationLimit(Clock clock) : clock_(std::move(clock)) {}

// Only asks: no registration is recorded. A cooldown counts as over from the very moment of its
// end, and is then cleared.
bool GameRegistrationLimit::InCooldown() {
  std::lock_guard lock(mu_);
  if (cooldown_ && clock_() >= cooldownEnd_) cooldown_ = false;
  return cooldown_;
}

// Records the game under the current second, drops seconds older than the window, and counts the
// different games left. This is both the question and the record, so call it once per
// registration.
bool GameRegistrationLimit::haveTooManyGamesBeenRegisteredRecently(const std::string& game) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (cooldown_) {
    // Returns before recording, so attempts made during a cooldown neither lengthen it nor count
    // afterwards.
    if (now < cooldownEnd_) return true;
    cooldown_ = false;
  }
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  timesGamesRegistered_[second].push_back(game);
  logger::Debug("timesGamesRegistered: {}\r\n", timesGamesRegistered_);
  // The cutoff second itself is kept. Were the window 10 seconds, a call at second 100 would drop
  // entries up to 89 and keep 90 onwards.
  const std::int64_t cutoff = second - kWindow.count();
  timesGamesRegistered_.erase(timesGamesRegistered_.begin(), timesGamesRegistered_.lower_bound(cutoff));
  std::set<std::string> games;
  // The set removes repeats: ten events registered for one game count as one game.
  for (const auto& [time, names] : timesGamesRegistered_) games.insert(names.begin(), names.end());
  logger::Debug("nonRemovedGames: {}\r\n", games);
  // Exactly the maximum is still allowed. The game that goes beyond it is refused itself and
  // starts the cooldown, while the recorded entries stay until they age out of the window.
  if (games.size() > kMaxGamesInWindow) {
    cooldown_ = true;
    cooldownEnd_ = now + kCooldown;
    return true;
  }
  return false;
}

// The lock covers only the lookup; the limit guards its own counts with its own mutex.
GameRegistrationLimit& RegistrationLimit() {
  std::lock_guard lock(LimitMutex());
  return *LimitSlot();
}

// The former limit is destroyed here, so no reference obtained from RegistrationLimit() may still
// be in use. The new one must not be null, since the slot is dereferenced without a check.
void SetRegistrationLimitForTesting(std::unique_ptr<GameRegistrationLimit> limit) {
  std::lock_guard lock(LimitMutex());
  LimitSlot() = std::move(limit);
}

// ---- Text form -------------------------------------------------------------------

base::Result<std::string> convertJsonToString(const std::string& jsonText) {
  if (jsonText.empty()) return base::Error(kNotStringOrObject);
  // The sorted (not the ordered) document: an object's text lists its
  // members by name.
  nlohmann::json value = nlohmann::json::parse(jsonText, nullptr, false);
  // Exceptions are off, so malformed text parses to a discarded value, which is neither string nor
  // object and ends in the error below. A string gives its content without quotes: "abc" in JSON
  // becomes abc.
  if (value.is_string()) return value.get<std::string>();
  // {"b": 2, "a": 1} becomes {"a":1,"b":2}: sorted and without spaces.
  if (value.is_object()) return value.dump();
  return base::Error(kNotStringOrObject);
}

// ---- The operations -----------------------------------------------------------------

ShowErrorResult handleEvent(domains::GameEvent& event) {
  // Runs before the name checks, so unusable data is what gets reported when the names are missing
  // as well.
  base::Result<std::string> text = convertJsonToString(event.DataJson);
  if (!text.ok()) return Refuse(text.error.message());
  event.Data = std::move(text.value);
  if (event.Game.empty() || event.Event.empty()) {
    Say("Game or event string not specified");
    return Refuse(kGameOrEventNotSpecified);
  }
  if (!IsValidEventOrGameName(event.Game) || !IsValidEventOrGameName(event.Event)) {
    Say("Game or event string contains disallowed characters");
    return Refuse(kGameOrEventDisallowed);
  }
  // Still reachable after the conversion: the JSON string "" is valid and yields an empty text.
  if (event.Data.empty()) {
    Say("GameEvent data member is empty");
    return Refuse("GameEvent data member is empty");
  }
  {
    // Registered before the data is parsed into Lisp form; the block ends the registration once
    // the dispatch has returned.
    base::gc::ThreadRegistration registered;
    ostrum::Data* data = ostrum::JsonStringToLispWithFrames(event.Data);
    game_events::Dispatch(event.Game, event.Event, data, true);
  }
  return Answered("game_event", event);
}

ShowErrorResult handleHeartbeatEvent(domains::Game& game) {
  if (game.Name.empty()) {
    Say("Game string not specified");
    return Refuse(kGameNotSpecified);
  }
  if (!IsValidEventOrGameName(game.Name)) {
    Say("Game string contains disallowed characters");
    return Refuse(kGameDisallowed);
  }
  {
    base::gc::ThreadRegistration registered;
    // A heartbeat carries no data, hence the null pointer.
    game_events::Dispatch(game.Name, "HEARTBEAT", nullptr, true);
  }
  return Answered("game_heartbeat", game);
}

ShowErrorResult handleRegisterEvent(domains::GameEventPairWithEventMetadata& request) {
  if (request.Game.empty() || request.Event.empty()) return Refuse(kGameOrEventNotSpecified);
  if (!IsValidEventOrGameName(request.Game) || !IsValidEventOrGameName(request.Event)) {
    Say("Game or event string contains disallowed characters");
    return Refuse(kGameOrEventDisallowed);
  }
  // Placed after the name checks so that malformed requests do not use up the limit. A
  // registration that the database then refuses has been counted all the same.
  if (RegistrationLimit().haveTooManyGamesBeenRegisteredRecently(request.Game)) return Refuse(kTooManyGames);
  base::Result<db::Registration> registered =
      db::RegisterEvent(request.Game, request.Event, request.MinValue, request.MaxValue);
  if (!registered.ok()) return Refuse(registered.error.message());
  base::Error icon = db::SetIconIdForRegisteredEvent(request.Game, request.Event, request.IconId);
  // The event is already stored at this point, so the front end is told of it even if setting the
  // icon failed.
  if (registered.value.wasNew) PushNewGameIntegrationData(request.Game, request.Event);
  if (icon.failed()) return Fail(icon);
  return Answered("event_registration", request);
}

ShowErrorResult handleEventBinding(domains::GameEventWithMultipleHandlers& request) {
  // Every handler is converted before anything is stored, so one unusable handler refuses the
  // whole request. The texts are appended in the order of the handlers.
  for (const std::string& handler : request.Handlers) {
    base::Result<std::string> text = convertJsonToString(handler);
    if (!text.ok()) return Refuse(text.error.message());
    request.HandlerDatas.push_back(std::move(text.value));
  }
  if (request.Game.empty() || request.Event.empty()) return Refuse(kGameOrEventNotSpecified);
  if (!IsValidEventOrGameName(request.Game) || !IsValidEventOrGameName(request.Event)) {
    Say("Game or event string contains disallowed characters");
    return Refuse(kGameOrEventDisallowed);
  }
  if (request.HandlerDatas.empty()) return Refuse("One or more handlers must be specified for binding");
  base::Result<db::RegisteredAndReserved> known = db::IsRegisteredAndReservedEvent(request.Game, request.Event);
  if (!known.ok()) return Fail(known.error);
  if (known.value.isReserved) return Refuse("That event for that game is reserved");
  // Reserved events are turned away above without being counted against the limit.
  if (RegistrationLimit().haveTooManyGamesBeenRegisteredRecently(request.Game)) return Refuse(kTooManyGames);
  const std::int64_t userId = CurrentUserId();

  // The old bindings give way to the new ones in one transaction: a failing
  // insert leaves the old ones in force.
  bool insertFailed = false;
  // Stays true once one insert reports a new event, whatever the later inserts report.
  bool newEvent = false;
  // Returning an error from the function makes the transaction fail. The flag then separates the
  // cases: an insert's text is shown to the caller with 400, while a failure to clear or to
  // complete the transaction is hidden behind 500.
  base::Error stored = db::InTransaction(
      [&]() -> base::Error {
        if (base::Error e = db::ClearEventBindingsForGameAndEvent(game_events::levels::GameSpecificLevel,
                                                                  request.Game, request.Event, userId);
            e.failed()) {
          return e;
        }
        for (const std::string& handler : request.HandlerDatas) {
          base::Result<db::InsertedBinding> inserted = db::InsertEventBindingForGameAndEvent(
              game_events::levels::GameSpecificLevel, request.Game, request.Event, handler, userId, request.MinValue,
              request.MaxValue, 0);
          if (!inserted.ok()) {
            insertFailed = true;
            return inserted.error;
          }
          newEvent = newEvent || inserted.value.wasNew;
        }
        return {};
      },
      db::TransactionKind::kImmediate);
  if (stored.failed()) return insertFailed ? Refuse(stored.message()) : Fail(stored);
  // Done only after the transaction succeeded, so when storing fails the handler already running
  // is left alone.
  game_events::RemoveGameSpecificHandler(request.Game, request.Event);
  if (newEvent) PushNewGameIntegrationData(request.Game, request.Event);
  if (base::Error e = db::SetIconIdForRegisteredEvent(request.Game, request.Event, request.IconId); e.failed()) {
    return Fail(e);
  }
  // Comes after the new bindings are stored and the former handler is removed, so the two are not
  // installed side by side.
  if (base::Error e = game_events::CreateAndInstallHandler(request.Game, request.Event); e.failed()) return Fail(e);
  return Answered("game_event_binding", request);
}

ShowErrorResult handleSetGameIntegrationGameMetadata(domains::GameMetadata& request) {
  if (request.Game.empty()) return Refuse(kGameNotSpecified);
  if (!IsValidEventOrGameName(request.Game)) {
    Say("Game string contains disallowed characters");
    return Refuse(kGameDisallowed);
  }
  base::Result<db::RegisteredAndReserved> known = db::IsRegisteredAndReservedGame(request.Game);
  if (!known.ok()) return Fail(known.error);
  if (known.value.isReserved) return Refuse("That game is reserved");
  const std::int64_t timer = request.DeinitializeTimerLengthMs;
  // 999 and 60001 are refused, 1000 and 60000 pass, and so does 0.
  if (timer != 0 && (timer < kMinTimerMs || timer > kMaxTimerMs)) {
    return Refuse(fmt::format("Deinitialize timer not within accepted range: {} - {} ms", kMinTimerMs, kMaxTimerMs));
  }
  // The fallback is used for storing only; the request keeps its empty display name in the answer.
  const std::string displayName = request.GameDisplayName.empty() ? request.Game : request.GameDisplayName;
  base::Result<db::Registration> registered = db::RegisterGame(request.Game, displayName);
  if (!registered.ok()) return Fail(registered.error);
  // Written into the request before the update, so the stored timer and the one in the answer
  // agree.
  if (request.DeinitializeTimerLengthMs == 0) request.DeinitializeTimerLengthMs = db::kDefaultDeinitializeTimerLength;
  if (base::Error e = db::UpdateGameMetadata(request.Game, displayName, request.IconColorId,
                                             request.DeinitializeTimerLengthMs);
      e.failed()) {
    return Fail(e);
  }
  // An empty event name marks a notice about the game alone.
  if (registered.value.wasNew) PushNewGameIntegrationData(request.Game, "");
  return Answered("game_metadata", request);
}

ShowErrorResult handleRemoveEvent(domains::GameEventPair& request) {
  if (request.Game.empty() || request.Event.empty()) {
    Say("Game or event string not specified");
    return Refuse(kGameOrEventNotSpecified);
  }
  base::Result<db::RegisteredAndReserved> known = db::IsRegisteredAndReservedEvent(request.Game, request.Event);
  if (!known.ok()) return Fail(known.error);
  // This lookup also settles odd names: whatever characters they contain, names that are not
  // registered go no further.
  if (!known.value.isRegistered) return Refuse("That event is not registered");
  if (known.value.isReserved) return Refuse("That event is reserved for that game");
  if (base::Error e = db::RemoveEventAndBindings(request.Game, request.Event); e.failed()) return Fail(e);
  // A removed event stops dispatching what its bindings installed.
  game_events::RemoveStoredHandlers(request.Game, request.Event);
  return Answered("remove_game_event", request);
}

ShowErrorResult handleRemoveGame(domains::Game& request) {
  if (request.Name.empty()) return Refuse(kGameNotSpecified);
  base::Result<db::RegisteredAndReserved> known = db::IsRegisteredAndReservedGame(request.Name);
  if (!known.ok()) return Fail(known.error);
  if (!known.value.isRegistered) return Refuse("That game is not registered");
  if (known.value.isReserved) return Refuse("That game is reserved");
  // The database goes first: if the removal fails, the installed handlers stay in step with what
  // is still stored.
  if (base::Error e = db::RemoveGameWithEventsAndBindings(request.Name); e.failed()) return Fail(e);
  // No event is given, so this covers the game as a whole, where removing a single event names
  // that event.
  game_events::RemoveStoredHandlers(request.Name, std::nullopt);
  return Answered("remove_game", request);
}

HandlerResult handleCsgoEvent(const std::string& body) { return HandleStatePost("CSGO", "csgo_game_event", body); }

HandlerResult handleDota2Event(const std::string& body) {
  return HandleStatePost("DOTA2", "dota2_game_event", body);
}

// Returns the plain result type, so its refusals are answered with 200 and the fixed failure body,
// and their texts reach only the log.
HandlerResult handleGameIntegrationToggle(domains::GameIntegrationToggle& request) {
  if (request.Game.empty()) return Failure(base::Error(kGameNotSpecified));
  if (!IsValidEventOrGameName(request.Game)) {
    Say("Game string contains disallowed characters");
    return Failure(base::Error(kGameDisallowed));
  }
  if (base::Error e = game_events::ToggleGameIntegrationEnabled(request.Game, request.Enabled); e.failed()) {
    return Failure(e);
  }
  return Value("game_integration_toggle", request);
}

HandlerResult gameIntegrationDevices() {
  base::Result<std::vector<domains::GameIntegrationDevice>> devices =
      models::game_integration_device::GameIntegrationDevices();
  // The value is passed along even after a failure; Result() ignores it when the error is set.
  return Result("game_integration_devices", devices.value, devices.error);
}

HandlerResult handleSetUserHandlers(domains::HandlersForEventForGame& request) {
  base::Error e = models::game_integration_device::SetUserHandlersForDeviceAndGame(request);
  // The answer shows the request as the call above left it, since it is passed by name and not as
  // a copy made here.
  return Result("set_user_handlers", request, e);
}

}  // namespace frontend
