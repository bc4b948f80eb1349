// The web framework's server: two ordered route tables (method routes and
// handler routes), the dispatch that every front runs, and the fronts
// themselves: HTTP/1.1 (Run), FastCGI (RunFcgi) and SCGI (RunScgi).
//
// Routes pair a regular expression over the decoded request path with a
// handler; the first route whose method fits and whose expression's first
// match spans the whole path answers. Registration happens before a front
// runs; afterwards the tables are read without locks.
//
// Each client connection is served on a thread of its own, registered with
// the memory collector, because handlers may evaluate Lisp and may block on
// the database or on devices. `Close` may be called from any thread.
#ifndef ZEL_WEB_SERVER_H_
#define ZEL_WEB_SERVER_H_

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"
#include "web/handler.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace re2 {
class RE2;
}

namespace web {

struct ServerConfig {
  // Folder of the static files; empty means "static" beside the executable.
  std::string StaticDir;
  // Carried for the application; the framework does not read them.
  std::string Addr;
  int Port = 0;
  // Key of the signed cookies; empty means signed cookies are refused.
  // There is no built-in key.
  std::string CookieSecret;
  // Catch a failure inside a handler and answer 500 (else it is raised again
  // and the front closes the connection).
  bool RecoverPanic = false;

  // Bounds of what a client may send and how long it may take. None of them
  // changes an ordinary request.
  std::size_t MaxBodyBytes = 16u << 20;    // larger bodies: 413
  std::size_t MaxHeaderBytes = 16u << 10;  // larger headers: 431
  std::chrono::seconds HeaderTimeout{30};  // from a request's first byte to its end of headers
  std::chrono::seconds RequestTimeout{30};  // from a request's first byte to the end of its body
  std::chrono::seconds IdleTimeout{120};   // waiting for a request, or for any progress
  int MaxConnections = 512;                // further clients wait (or push out idle ones)
  // Connections handed on to another protocol (WebSocket) are counted apart
  // from the HTTP ones, so such clients cannot take the API's room.
  int MaxHandedOverConnections = 512;
  // The request bodies buffered at once by every server of the process;
  // a request whose body does not fit is answered 503 before it is read.
  std::size_t MaxBufferedBodyBytes = 256u << 20;
  // Host names the HTTP front accepts in "Host" besides the loopback names
  // and the host it was run on.
  std::vector<std::string> AllowedHosts;
};

// The package's default configuration, shared by every server that
// NewServer makes: RecoverPanic set, everything else empty.
std::shared_ptr<ServerConfig> Config();

// A compiled route pattern. `min` and `max` bound every text the pattern
// can match from its first byte, so most paths are ruled out by two
// comparisons before the expression runs.
struct RoutePattern {
  std::shared_ptr<re2::RE2> re;
  bool has_range = false;
  std::string min;
  std::string max;
};

struct Route {
  std::string r;    // pattern as registered
  RoutePattern cr;  // compiled
  std::string method;
  RouteFunction handler;
  // A bound on the bodies of this route below the server's; 0: the server's.
  std::size_t max_body_bytes = 0;
};

struct HandlerRoute {
  std::string r;
  RoutePattern cr;
  std::shared_ptr<HttpHandler> handler;
};

class Listener;
class ConnectionSet;
class StaticFileCache;

class Server : public HttpHandler {
 public:
  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<ServerConfig> Config;
  std::map<std::string, std::any> Env;  // for the application; never read here

  template <typename F>
  void Get(std::string_view route, F handler) {
    AddRoute(route, "GET", AdaptHandler(std::move(handler)));
  }
  template <typename F>
  void Post(std::string_view route, F handler) {
    AddRoute(route, "POST", AdaptHandler(std::move(handler)));
  }
  template <typename F>
  void Put(std::string_view route, F handler) {
    AddRoute(route, "PUT", AdaptHandler(std::move(handler)));
  }
  template <typename F>
  void Delete(std::string_view route, F handler) {
    AddRoute(route, "DELETE", AdaptHandler(std::move(handler)));
  }
  template <typename F>
  void Options(std::string_view route, F handler) {
    AddRoute(route, "OPTIONS", AdaptHandler(std::move(handler)));
  }

  // The registration primitives behind the above and web::HandlerFunc. A
  // pattern that does not compile is logged and nothing is registered.
  void AddRoute(std::string_view pattern, std::string method, RouteFunction handler);
  void AddHandlerFunction(std::string_view pattern, std::shared_ptr<HttpHandler> handler);
  // Bounds the bodies of the routes registered with this pattern and
  // method; a larger body is answered 413 before it is read. A bound above
  // the server's MaxBodyBytes changes nothing.
  void SetRouteBodyLimit(std::string_view pattern, std::string_view method, std::size_t max_body_bytes);
  // The largest body a request for this method and path may send: the bound
  // of the route that dispatch would choose, else MaxBodyBytes.
  std::size_t BodyLimit(std::string_view method, std::string_view path) const;

  // Serve HTTP/1.1 on "host:port"; blocks until Close. A listener that
  // cannot be opened is logged and Run returns at once.
  void Run(std::string_view addr);
  // FastCGI and SCGI on "host:port", or on a unix socket when the address
  // begins with "/".
  void RunFcgi(std::string_view addr);
  void RunScgi(std::string_view addr);
  // Closes the listener; the running front returns.
  void Close();

  // The address the running front listens on ("127.0.0.1:41234"), waiting up
  // to `wait` for it to start; empty when it is not listening (or failed).
  std::string ListeningAddress(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // The server as a standard handler: dispatch through the writer adapter.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // The dispatch that every front runs.
  void RouteHandler(Request& r, ResponseWriter& w);

  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<HandlerRoute>& handler_functions() const { return handler_functions_; }

  // The static folder the dispatch serves from.
  std::string StaticFolder() const;

 private:
  friend class FrontBase;

  // Runs `call`; a failure inside is caught (RecoverPanic) and logged, and
  // then `failed` is set.
  template <typename Call>
  CallResult SafelyCall(Call&& call, bool* failed);
  void ProcessResults(Context& ctx, const CallResult& results, bool failed);

  // Listener bookkeeping shared by the three fronts.
  std::shared_ptr<Listener> OpenListener(std::string_view addr, std::string_view error_prefix,
                                         bool log_with_listen_format);
  void ForgetListener(const std::shared_ptr<Listener>& l);

  std::vector<Route> routes_;
  std::vector<HandlerRoute> handler_functions_;
  std::unique_ptr<ConnectionSet> connections_;
  std::unique_ptr<StaticFileCache> static_files_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Listener> l_;  // guarded by mutex_
  bool listen_attempted_ = false;  // guarded by mutex_
  std::string listening_address_;  // guarded by mutex_
};

// A new server with the shared default configuration and an empty Env.
std::unique_ptr<Server> NewServer();

// The process-wide server and the package-level functions acting on it.
Server& MainServer();

template <typename F>
void Get(std::string_view route, F handler) { MainServer().Get(route, std::move(handler)); }
template <typename F>
void Post(std::string_view route, F handler) { MainServer().Post(route, std::move(handler)); }
template <typename F>
void Put(std::string_view route, F handler) { MainServer().Put(route, std::move(handler)); }
template <typename F>
void Delete(std::string_view route, F handler) { MainServer().Delete(route, std::move(handler)); }
template <typename F>
void Options(std::string_view route, F handler) { MainServer().Options(route, std::move(handler)); }

// A handler route on the process-wide server; it matches every method.
void HandlerFunc(std::string_view route, std::shared_ptr<HttpHandler> handler);
void Run(std::string_view addr);
void Close();

// The absolute path of the running executable.
const std::string& ExeFile();

// "/a//b/./c/.." -> "/a/b". A rooted, lexically cleaned path.
std::string CleanPath(std::string_view path);

// A text in double quotes with backslash escapes, as the log lines show
// patterns.
std::string QuoteText(std::string_view text);

// The wrapper of a front's own writer; its Close takes the connection over
// (HTTP) and closes it.
class ResponseWriterAdapter : public ResponseWriter {
 public:
  explicit ResponseWriterAdapter(ResponseWriter* inner) : inner_(inner) {}
  void Close() override;
  web::Header& Header() override { return inner_->Header(); }
  base::Result<std::size_t> Write(std::string_view bytes) override { return inner_->Write(bytes); }
  void WriteHeader(int status) override { inner_->WriteHeader(status); }
  ResponseWriter& inner() { return *inner_; }

 private:
  ResponseWriter* inner_;
};

}  // namespace web

#endif  // ZEL_WEB_SERVER_H_
