#include "frontend/routes.h"

#include <mutex>
#include <string>

#include "config/config.h"
#include "frontend/communication/websocket.h"
#include "frontend/wrappers.h"
#include "logger/logger.h"
#include "utils/panic.h"
#include "web/log.h"

namespace frontend {

const std::vector<std::string>& GamePreflightPaths() {
  // The dota2 state post is made by the game itself, never from a page, so
  // it has no preflight.
  static const auto* const paths = new std::vector<std::string>{
      "/csgo_game_event", "/game_event",     "/game_events",       "/register_game_event", "/bind_game_event",
      "/game_heartbeat",  "/game_metadata",  "/remove_game_event", "/remove_game",
  };
  return *paths;
}

std::vector<RouteRow> RouteTable(bool adminApisEnabled) {
  std::vector<RouteRow> rows;
  auto add = [&rows](std::string method, std::string pattern, web::RouteFunction call) {
    rows.push_back(RouteRow{std::move(method), std::move(pattern), std::move(call)});
  };

  // Users, devices, configurations, applications, settings, macros, user
  // commands, the account and the game-event posts join this table, in
  // this order, as their handlers are built.

  // Preflights of the game routes.
  for (const std::string& path : GamePreflightPaths()) {
    add("OPTIONS", path, web::AdaptHandler(optionsHandler(true)));
  }

  // The game-integration routes of the front-end client follow here.

  if (adminApisEnabled) {
    // The admin routes join here as their handlers are built.
  }
  return rows;
}

void RegisterRoutes(web::Server& server, bool adminApisEnabled) {
  for (RouteRow& row : RouteTable(adminApisEnabled)) {
    server.AddRoute(row.pattern, row.method, std::move(row.call));
  }
  server.AddHandlerFunction("/sock", communication::NewWebsocketHandler());
}

namespace {

// The two level scales are the same, in the same order.
static_assert(static_cast<int>(web::LogLevel::kFinest) == static_cast<int>(logger::Level::kFinest));
static_assert(static_cast<int>(web::LogLevel::kDebug) == static_cast<int>(logger::Level::kDebug));
static_assert(static_cast<int>(web::LogLevel::kWarning) == static_cast<int>(logger::Level::kWarning));
static_assert(static_cast<int>(web::LogLevel::kCritical) == static_cast<int>(logger::Level::kCritical));

void LogThroughLogger() {
  logger::Level lowest = logger::Level::kCritical;
  for (int l = static_cast<int>(logger::Level::kFinest); l <= static_cast<int>(logger::Level::kCritical); ++l) {
    if (logger::Enabled(static_cast<logger::Level>(l))) {
      lowest = static_cast<logger::Level>(l);
      break;
    }
  }
  web::SetLogSink(
      [](web::LogLevel level, std::string_view message, const logger::SourceLocation& where) {
        logger::Log(static_cast<logger::Level>(level), std::string(message), where);
      },
      static_cast<web::LogLevel>(lowest));
}

}  // namespace

void Routes() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    LogThroughLogger();
    RegisterRoutes(web::MainServer(), config::Configs().AdminApisEnabled());
  });
  logger::Info("Running webserver for address \"{}\"\r\n", config::Configs().ServerAddress());
  web::Run(config::Configs().ServerAddress());
}

void Shutdown() {
  utils::CallWithPanicProtection([] { web::Close(); }, "frontend.Shutdown", false);
}

}  // namespace frontend
