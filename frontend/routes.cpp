/*
 * Builds the front-end API as a list of rows and puts it on a web server. A row pairs a method and
 * a path pattern with a handler already wrapped for the framework, and carries the wrapper's name
 * as text. Registration reads that name to treat two kinds of row differently: the socket
 * endpoint, which has no function of its own, and the game routes, which get their own body limit.
 * Routes() connects the framework's log to the service's logger, registers the table once and then
 * blocks while serving, so Shutdown() has to come from another thread.
 */
#include "frontend/routes.h"

#include <mutex>
#include <string>

#include "config/config.h"
#include "domains/application.h"
#include "domains/configuration.h"
#include "domains/device_command.h"
#include "domains/game_integration.h"
#include "domains/macro.h"
#include "domains/macro_recording_options.h"
#include "domains/zel_command.h"
#include "frontend/communication/websocket.h"
#include "frontend/game_routes.h"
#include "frontend/handlers.h"
#include "frontend/wrappers.h"
#include "logger/logger.h"
#include "utils/panic.h"
#include "web/context.h"
#include "web/log.h"

namespace frontend {

// The list is built on the first call and never freed, so the returned reference stays valid even
// while other static objects are destroyed at exit. Its order is also the order of the OPTIONS
// rows in the table.
const std::vector<std::string>& GamePreflightPaths() {
  // The dota2 state post is made by the game itself, never from a page, so
  // it has no preflight.
  static const auto* const paths = new std::vector<std::string>{
      "/csgo_game_event", "/game_event",     "/game_events",       "/register_game_event", "/bind_game_event",
      "/game_heartbeat",  "/game_metadata",  "/remove_game_event", "/remove_game",
  };
  return *paths;
}

namespace {

// Decides by name which rows get the game body limit. A new game wrapper has to be added here as
// well, otherwise its routes silently keep the server's general limit. The "optionsHandler" rows
// are left out although they share the game paths.
bool IsGameWrapper(std::string_view wrapper) {
  return wrapper == "gameEventHandler" || wrapper == "csgoHandler" || wrapper == "dota2Handler";
}

// idHandler for a handler that answers by itself (an admin route's server
// error).
ExecIdHandlerFunc idAnswerHandler(std::function<Answer(std::int64_t)> handler) {
  // The returned function owns the handler, because it is stored in the table and runs long after
  // this call has ended.
  return [handler = std::move(handler)](web::Context& context, std::string group) -> Answer {
    // The origin is checked before anything else, so a refused page learns nothing about whether
    // its id was valid and the handler has no effect.
    if (auto refused = RefuseForeignOrigin(context)) return *refused;
    base::Result<std::int64_t> id = ParseId(group);
    // The route pattern admits a run of digits of any length, so a number too large for 64 bits
    // can still get this far. A failed parse is answered here in the usual response form, and the
    // handler sees parsed ids only.
    if (!id.ok()) return handleResponse("", std::nullopt, id.error);
    return handler(id.value);
  };
}

}  // namespace

// Each call builds a fresh table with its own function objects, so a caller may move parts out of
// the rows. The order is fixed by a test that compares the whole list, so a new row needs an entry
// at the same place there.
std::vector<RouteRow> RouteTable(bool adminApisEnabled) {
  std::vector<RouteRow> rows;
  // Takes its arguments by value and moves them on, which lets literals, joined strings and
  // temporary functions all be passed without a further copy.
  auto add = [&rows](std::string method, std::string pattern, std::string wrapper, web::RouteFunction call) {
    rows.push_back(RouteRow{std::move(method), std::move(pattern), std::move(wrapper), std::move(call)});
  };
  using web::AdaptHandler;
  // The parentheses turn the pattern into a capture group, whose content is what the handlers
  // receive as the id. The pattern has no groups of its own, so a path with this piece yields
  // exactly one group for it.
  const std::string u = "(" + std::string(kUuidPattern) + ")";

  add("GET", "/", "direct", AdaptHandler(directHandler(getRootMessage)));
  add("GET", "/user", "noParamsHandler", AdaptHandler(noParamsHandler(getCurrentUser)));
  add("GET", "/devices", "noParamsHandler", AdaptHandler(noParamsHandler(userDevices)));
  add("POST", "/device/([0-9]+)/hide", "idHandler", AdaptHandler(idHandler(hideDeviceFromCurrentUser)));
  // Two ids are captured here, while idHandler passes on a single one, so the handler reads the
  // groups itself. The other "direct" rows with two groups follow the same rule.
  add("POST", "/device/([0-9]+)/optimizeFor/([0-9]+)", "direct", AdaptHandler(directHandler(optimizeForChildDevice)));
  add("POST", "/device/([0-9]+)/clearFirstPlugin", "idHandler",
      AdaptHandler(idHandler(clearFirstPluginDeviceFromCurrentUser)));
  add("GET", "/device/([0-9]+)/configurations", "idHandler", AdaptHandler(idHandler(configurationsForDevice)));
  // A pattern has to match the whole path, so this row does not swallow
  // "/device/12/configurations", and "/device/command" fails on its letters. The order of these
  // rows therefore does not decide which one answers.
  add("GET", "/device/([0-9]+)", "idHandler", AdaptHandler(idHandler(userDevice)));
  add("POST", "/device/command", "domainHandler",
      AdaptHandler(domainHandler<domains::DeviceCommand>(executeDeviceCommand)));
  add("POST", "/device/writeCommand", "domainHandler",
      AdaptHandler(domainHandler<domains::DeviceCommand>(executeDeviceWriteCommand)));
  // The function name may hold letters and underscores only. "set_color" matches, while
  // "set-color" and "color2" match no row and end as 404 before a handler is called.
  add("POST", "/device/([0-9]+)/function/([a-zA-Z_]+)", "direct", AdaptHandler(directHandler(executeDeviceFunction)));
  add("GET", "/device/([0-9]+)/readFromDevice/([a-zA-Z_]+)", "direct",
      AdaptHandler(directHandler(executeReadFromDevice)));
  add("POST", "/configuration", "domainHandler", AdaptHandler(domainHandler<domains::Configuration>(createConfiguration)));
  add("POST", "/configuration/noDeploy", "domainHandler",
      AdaptHandler(domainHandler<domains::Configuration>(createConfigurationWithoutDeploy)));
  add("PUT", "/configuration/" + u + "/save", "updateHandler",
      AdaptHandler(updateHandler<domains::Configuration>(saveConfiguration)));
  add("PUT", "/configuration/" + u, "updateHandler",
      AdaptHandler(updateHandler<domains::Configuration>(saveAndDeployConfiguration)));
  add("POST", "/configuration/" + u + "/deploy", "stringidHandler", AdaptHandler(stringidHandler(deployConfiguration)));
  add("DELETE", "/configuration/" + u, "stringidHandler", AdaptHandler(stringidHandler(deleteConfiguration)));
  add("POST", "/device/([0-9]+)/readconfigurations", "idHandler", AdaptHandler(idHandler(readConfigurationsForDevice)));
  add("GET", "/configuration/" + u, "stringidHandler", AdaptHandler(stringidHandler(getConfiguration)));
  // The fixed words after "/configuration/" cannot be mistaken for an id, because an id needs five
  // groups joined by hyphens, 36 characters in all.
  add("POST", "/configuration/liveDeploy", "domainHandler",
      AdaptHandler(domainHandler<domains::Configuration>(liveDeploy)));
  add("POST", "/configuration/validate", "domainHandler",
      AdaptHandler(domainHandler<domains::Configuration>(validateConfiguration)));
  add("GET", "/applications", "noParamsHandler", AdaptHandler(noParamsHandler(allApplications)));
  add("POST", "/application", "domainHandler", AdaptHandler(domainHandler<domains::Application>(createApplication)));
  add("POST", "/application/deployConfigs", "domainHandler",
      AdaptHandler(domainHandler<domains::Application>(deployConfigsForApp)));
  add("POST", "/application/([0-9]+)/associateConfiguration/" + u, "direct",
      AdaptHandler(directHandler(associateConfiguration)));
  add("POST", "/application/([0-9]+)/dissociateConfiguration/" + u, "direct",
      AdaptHandler(directHandler(dissociateConfiguration)));
  add("DELETE", "/application/([0-9]+)", "idHandler", AdaptHandler(idHandler(deleteApplication)));
  add("POST", "/applicationIcon", "domainHandler",
      AdaptHandler(domainHandler<domains::Application>(applicationIcon)));
  add("PUT", "/device/([0-9]+)/firmware", "idHandler", AdaptHandler(idHandler(updateFirmware)));
  add("GET", "/locale", "direct", AdaptHandler(directHandler(locale)));
  add("GET", "/featureSplashInfos", "noParamsHandler", AdaptHandler(noParamsHandler(getFeatureSplashInfos)));
  add("POST", "/featureSplashInfo", "domainHandler",
      AdaptHandler(domainHandler<domains::FeatureSplashInfo>(setFeatureSplashInfo)));
  add("GET", "/appInfo", "noParamsHandler", AdaptHandler(noParamsHandler(getAppInfo)));
  add("GET", "/color_sequences", "noParamsHandler", AdaptHandler(noParamsHandler(allColorSequences)));
  add("GET", "/breathe_sequences", "noParamsHandler", AdaptHandler(noParamsHandler(allBreatheSequences)));
  add("GET", "/application_setting", "noParamsHandler", AdaptHandler(noParamsHandler(getApplicationSettings)));
  add("POST", "/application_setting", "domainHandler",
      AdaptHandler(domainHandler<domains::ApplicationSetting>(setApplicationSetting)));
  add("GET", "/cloud_settings", "noParamsHandler", AdaptHandler(noParamsHandler(getCloudSettings)));
  add("POST", "/cloud_settings", "domainHandler",
      AdaptHandler(domainHandler<domains::CloudSetting>(saveCloudSetting)));
  add("GET", "/cloudSyncInfo", "noParamsHandler", AdaptHandler(noParamsHandler(getCloudSyncInfo)));
  add("GET", "/supported_locales", "noParamsHandler", AdaptHandler(noParamsHandler(getSupportedLocales)));
  add("GET", "/macros", "noParamsHandler", AdaptHandler(noParamsHandler(findAllMacrosByUser)));
  add("GET", "/macros/new", "noParamsHandler", AdaptHandler(noParamsHandler(getNewMacros)));
  add("POST", "/macros/clearNew", "noParamsHandler", AdaptHandler(noParamsHandler(clearNewMacrosFlags)));
  add("POST", "/startMacroRecording", "domainHandler",
      AdaptHandler(domainHandler<domains::MacroRecordingOptions>(startMacroRecording)));
  add("POST", "/stopMacroRecording", "noParamsHandler", AdaptHandler(noParamsHandler(stopMacroRecording)));
  add("POST", "/macro", "domainHandler", AdaptHandler(domainHandler<domains::Macro>(createMacro)));
  add("PUT", "/macro/" + u, "updateHandler", AdaptHandler(updateHandler<domains::Macro>(updateMacro)));
  add("DELETE", "/macro/" + u, "stringidHandler", AdaptHandler(stringidHandler(deleteMacro)));
  add("POST", "/macro/validate", "domainHandler", AdaptHandler(domainHandler<domains::Macro>(validateMacro)));
  add("GET", "/macro/" + u, "stringidHandler", AdaptHandler(stringidHandler(getMacro)));
  add("GET", "/macro/" + u + "/configs", "stringidHandler", AdaptHandler(stringidHandler(getConfigsByMacro)));
  add("GET", "/zelCommands", "noParamsHandler", AdaptHandler(noParamsHandler(findAllZelCommandsByUser)));
  add("POST", "/zelCommand", "domainHandler", AdaptHandler(domainHandler<domains::ZelCommand>(createZelCommand)));
  add("DELETE", "/zelCommand/" + u, "stringidHandler", AdaptHandler(stringidHandler(deleteZelCommand)));
  add("GET", "/zelCommand/" + u, "stringidHandler", AdaptHandler(stringidHandler(getZelCommand)));
  add("PUT", "/zelCommand/" + u, "updateHandler",
      AdaptHandler(updateHandler<domains::ZelCommand>(updateZelCommand)));
  add("POST", "/login", "domainHandler", AdaptHandler(domainHandler<domains::UserCredentials>(LoginHandler)));
  add("GET", "/logout", "noParamsHandler", AdaptHandler(noParamsHandler(logoutCurrentUser)));
  add("POST", "/sync", "noParamsHandler", AdaptHandler(noParamsHandler(forceSync)));
  add("GET", "/resetAndRegisterUrls", "noParamsHandler",
      AdaptHandler(noParamsHandler(getSignUpResetPasswordAndAccountUrls)));
  add("POST", "/startClient", "noParamsHandler", AdaptHandler(noParamsHandler(startClient)));
  add("GET", "/keyboardRegion", "noParamsHandler", AdaptHandler(noParamsHandler(getOSKeyboardRegion)));
  add("POST", "/keyboardRegion/regionChanged", "domainHandler",
      AdaptHandler(domainHandler<domains::KeyboardLayout>(setOSKeyboardRegion)));
  add("POST", "/apps/search", "noParamsHandler", AdaptHandler(noParamsHandler(searchApps)));

  // Game events.
  add("POST", "/csgo_game_event", "csgoHandler", AdaptHandler(csgoHandler(handleCsgoEvent)));
  // This path is the one game route without an OPTIONS row below. It still counts as a game route
  // for the body limit, through its wrapper name.
  add("POST", "/dota2_game_event", "dota2Handler", AdaptHandler(dota2Handler(handleDota2Event)));
  // Both spellings lead to the same handler, and each gets a function object of its own.
  for (const char* path : {"/game_event", "/game_events"}) {
    add("POST", path, "gameEventHandler", AdaptHandler(gameEventHandler<domains::GameEvent>(handleEvent)));
  }
  add("POST", "/register_game_event", "gameEventHandler",
      AdaptHandler(gameEventHandler<domains::GameEventPairWithEventMetadata>(handleRegisterEvent)));
  add("POST", "/bind_game_event", "gameEventHandler",
      AdaptHandler(gameEventHandler<domains::GameEventWithMultipleHandlers>(handleEventBinding)));
  add("POST", "/game_heartbeat", "gameEventHandler",
      AdaptHandler(gameEventHandler<domains::Game>(handleHeartbeatEvent)));
  add("POST", "/game_metadata", "gameEventHandler",
      AdaptHandler(gameEventHandler<domains::GameMetadata>(handleSetGameIntegrationGameMetadata)));
  add("POST", "/remove_game_event", "gameEventHandler",
      AdaptHandler(gameEventHandler<domains::GameEventPair>(handleRemoveEvent)));
  add("POST", "/remove_game", "gameEventHandler", AdaptHandler(gameEventHandler<domains::Game>(handleRemoveGame)));
  // Taken from the shared list, so the paths that answer preflights are named in one place. A game
  // path added above answers no preflight until it is added to that list too.
  for (const std::string& path : GamePreflightPaths()) {
    add("OPTIONS", path, "optionsHandler", AdaptHandler(optionsHandler(true)));
  }
  add("GET", "/game_integration_devices", "noParamsHandler", AdaptHandler(noParamsHandler(gameIntegrationDevices)));
  add("POST", "/set_user_handlers", "domainHandler",
      AdaptHandler(domainHandler<domains::HandlersForEventForGame>(handleSetUserHandlers)));
  add("POST", "/game_integration_toggle", "domainHandler",
      AdaptHandler(domainHandler<domains::GameIntegrationToggle>(handleGameIntegrationToggle)));

  // When this is off the rows do not exist at all, so a request to them is answered with 404 like
  // any unknown path. The table then has 89 rows instead of 93.
  if (adminApisEnabled) {
    // adminConnectDevice returns a finished answer, not a value with an error, so it needs the
    // local adapter. The row still carries the name "idHandler", since the checks on the way in
    // are of the same kind.
    add("POST", "/admin/device/([0-9]+)/connect", "idHandler", AdaptHandler(idAnswerHandler(adminConnectDevice)));
    add("POST", "/admin/device/([0-9]+)/disconnect", "idHandler", AdaptHandler(idHandler(adminDisconnectDevice)));
    add("POST", "/admin/macroEvents", "domainHandler", AdaptHandler(domainHandler<DeviceEvents>(adminMacroEvents)));
    add("POST", "/resetDatabase", "direct", AdaptHandler(directHandler(resetDatabase)));
  }
  // The empty function is never called: registration recognises the row by its wrapper name and
  // installs the channel's own handler for the path.
  add("any", "/sock", "WebSocket", nullptr);
  return rows;
}

// The table is a temporary that lives until the loop ends, so the functions can be moved out of
// its rows.
void RegisterRoutes(web::Server& server, bool adminApisEnabled) {
  for (RouteRow& row : RouteTable(adminApisEnabled)) {
    if (row.wrapper == "WebSocket") {
      server.AddHandlerFunction(row.pattern, communication::NewWebsocketHandler());
    } else {
      // Only the function is moved. The pattern and the method are passed as they are, because the
      // next line still needs them.
      server.AddRoute(row.pattern, row.method, std::move(row.call));
      // The limit is set for the pair of pattern and method, so the OPTIONS row on the same path
      // is not affected.
      if (IsGameWrapper(row.wrapper)) server.SetRouteBodyLimit(row.pattern, row.method, kGameRouteBodyLimit);
    }
  }
}

namespace {

// The two level scales are the same, in the same order.
static_assert(static_cast<int>(web::LogLevel::kFinest) == static_cast<int>(logger::Level::kFinest));
// The sink below converts levels by number alone. Besides the two ends, points in between are
// compared, so that a level added to or moved in just one of the scales stops the build and does
// not shift messages to a wrong level.
static_assert(static_cast<int>(web::LogLevel::kDebug) == static_cast<int>(logger::Level::kDebug));
static_assert(static_cast<int>(web::LogLevel::kWarning) == static_cast<int>(logger::Level::kWarning));
static_assert(static_cast<int>(web::LogLevel::kCritical) == static_cast<int>(logger::Level::kCritical));

// Finds the lowest level that the logger has enabled and hands it to the framework together with
// the sink. If warnings are the lowest enabled level, the scan passes the finer ones and stops at
// kWarning. If nothing is enabled, kCritical remains. The level is worked out once, so a finer
// filter added later does not change what was given to the framework here.
void LogThroughLogger() {
  logger::Level lowest = logger::Level::kCritical;
  // Counts through the levels as integers, which relies on their values having no gaps and rising
  // from finest to critical.
  for (int l = static_cast<int>(logger::Level::kFinest); l <= static_cast<int>(logger::Level::kCritical); ++l) {
    if (logger::Enabled(static_cast<logger::Level>(l))) {
      lowest = static_cast<logger::Level>(l);
      break;
    }
  }
  web::SetLogSink(
      [](web::LogLevel level, std::string_view message, const logger::SourceLocation& where) {
        // The text arrives as a view and is copied into a string of its own. The source location
        // is passed along, so the log names the place in the framework and not this function.
        logger::Log(static_cast<logger::Level>(level), std::string(message), where);
      },
      static_cast<web::LogLevel>(lowest));
}

}  // namespace

// Blocks until serving ends. A second call would skip the registration, which keeps the rows from
// being added twice, and go straight on to log and serve.
void Routes() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // Comes before the registration, so that anything the framework logs while routes are added
    // already goes to the service's logger.
    LogThroughLogger();
    RegisterRoutes(web::MainServer(), config::Configs().AdminApisEnabled());
  });
  // Shows the address as configured, not as opened. With port 0, where the system picks a free
  // port, the line still says ":0".
  logger::Info("Running webserver for address \"{}\"\r\n", config::Configs().ServerAddress());
  web::Run(config::Configs().ServerAddress());
}

// Works on the same process-wide server that Routes() serves on. The wrapper keeps a failure in
// Close() from reaching the caller, so the remaining steps of a shut-down can still run.
void Shutdown() {
  utils::CallWithPanicProtection([] { web::Close(); }, "frontend.Shutdown", false);
}

}  // namespace frontend
