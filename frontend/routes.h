// The route table of the front-end API and the server's start and stop.
//
// Routes() is the last step of the service's main sequence: it registers
// the table on the web framework's process-wide server, the WebSocket
// endpoint "/sock", and serves on the configured address until Shutdown()
// closes the listener (or the address cannot be opened).
#ifndef ZEL_FRONTEND_ROUTES_H_
#define ZEL_FRONTEND_ROUTES_H_

#include <string>
#include <string_view>
#include <vector>

#include "web/handler.h"
#include "web/server.h"

namespace frontend {

// The id of a configuration, macro or user command, as one capture group's
// content: five groups of letters and digits (8-4-4-4-12), the third
// beginning with a digit from 1 to 5.
inline constexpr std::string_view kUuidPattern =
    "[a-zA-Z0-9]{8}-[a-zA-Z0-9]{4}-[1-5][a-zA-Z0-9]{3}-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{12}";

// The paths on which games may call from any origin and that answer CORS
// preflights.
const std::vector<std::string>& GamePreflightPaths();

// The wrapper names of the table: "direct" for a handler that answers by
// itself, "WebSocket" for the socket endpoint.
struct RouteRow {
  std::string method;  // "any" for the socket endpoint
  std::string pattern;
  std::string wrapper;
  web::RouteFunction call;  // empty for the socket endpoint
};

// The answer of a row whose handler is not part of this build: 501 with
// the body "Not Implemented" (the game rows keep their open CORS header).
inline constexpr std::string_view kNotImplemented = "Not Implemented";

// The whole table in registration order, the socket endpoint last; the
// admin routes only when the admin interfaces are on.
std::vector<RouteRow> RouteTable(bool adminApisEnabled);

// Registers the table and the WebSocket endpoint on the server.
void RegisterRoutes(web::Server& server, bool adminApisEnabled);

// Registers everything on the process-wide server (once per process), logs
// the address and serves until the listener closes. The framework's log
// lines go to the service's logger from then on.
void Routes();

// Closes the process-wide server's listener, so that Routes returns. A
// failure while closing is logged and the shut-down goes on.
void Shutdown();

}  // namespace frontend

#endif  // ZEL_FRONTEND_ROUTES_H_
