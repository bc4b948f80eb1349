#include "web/server.h"

#include <algorithm>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "base/stacktrace.h"
#include "web/listener.h"
#include "web/log.h"
#include "web/static_files.h"
#include "web/web_time.h"

namespace web {
namespace {

constexpr std::string_view kDefaultContentType = "text/html; charset=utf-8";

std::string ExeFileFromSystem() {
  std::string arg0;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::getline(in, arg0, '\0');
  }
  // A program found through PATH has a bare name as its first argument,
  // which says nothing about where it lies; the system knows.
  if (arg0.find('/') == std::string::npos) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  }
  if (!arg0.empty() && arg0.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) arg0 = std::string(cwd) + "/" + arg0;
  }
  return CleanPath(arg0);
}

// What the dispatch learnt of the path inside the static folder.
enum class FolderKnowledge { kUnknown, kFolder, kNotAFolder };

std::string JoinInside(const std::string& folder, std::string_view rooted) {
  // `rooted` is clean and begins with "/", so the result stays in `folder`.
  if (rooted == "/") return folder;
  return folder + rooted.data();
}

// The whole path must be the first (leftmost-first) match. RE2 finds
// matches with leftmost-first semantics by default, like a backtracking
// engine would choose among alternatives and repetitions, but in linear time,
// so no request path can make routing slow. A leftmost match that starts at
// the first byte exists exactly when an anchored-at-start match exists, and
// then both are the same match, so searching anchored at the start gives the
// unanchored search's first match whenever that one could span the path.
bool MatchWholePath(const RoutePattern& pattern, std::string_view path, std::vector<std::string>* groups) {
  if (pattern.has_range && (path < pattern.min || path > pattern.max)) return false;
  const re2::RE2& re = *pattern.re;
  re2::StringPiece text(path.data(), path.size());
  re2::StringPiece whole;
  if (!re.Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &whole, 1)) return false;
  if (whole.size() != text.size()) return false;
  int n = re.NumberOfCapturingGroups();
  if (groups == nullptr) return true;
  groups->clear();
  if (n <= 0) return true;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n) + 1);
  if (!re.Match(text, 0, text.size(), re2::RE2::ANCHOR_START, sub.data(), n + 1)) return false;
  groups->reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const re2::StringPiece& g = sub[static_cast<std::size_t>(i)];
    groups->emplace_back(g.data() == nullptr ? std::string() : std::string(g.data(), g.size()));
  }
  return true;
}

std::optional<RoutePattern> Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  RoutePattern out;
  out.re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!out.re->ok()) return std::nullopt;
  out.has_range = out.re->PossibleMatchRange(&out.min, &out.max, 256);
  return out;
}

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::shared_ptr<ServerConfig> Config() {
  static const std::shared_ptr<ServerConfig> config = [] {
    auto c = std::make_shared<ServerConfig>();
    c->RecoverPanic = true;
    return c;
  }();
  return config;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

const std::string& ExeFile() {
  static const std::string exe = ExeFileFromSystem();
  return exe;
}

Server::Server()
    : Config(web::Config()),
      connections_(std::make_unique<ConnectionSet>()),
      static_files_(std::make_unique<StaticFileCache>()) {}

Server::~Server() {
  Close();
  connections_->ShutdownAllAndWait();
}

void Server::AddRoute(std::string_view pattern, std::string method, RouteFunction handler) {
  std::optional<RoutePattern> re = Compile(pattern);
  if (!re) {
    Log(LogLevel::kError, fmt::format("Error in route regex {}\r\n", QuoteText(pattern)));
    return;
  }
  routes_.push_back(Route{std::string(pattern), std::move(*re), std::move(method), std::move(handler)});
}

void Server::SetRouteBodyLimit(std::string_view pattern, std::string_view method, std::size_t max_body_bytes) {
  for (Route& route : routes_) {
    if (route.r == pattern && route.method == method) route.max_body_bytes = max_body_bytes;
  }
}

std::size_t Server::BodyLimit(std::string_view method, std::string_view path) const {
  const std::size_t server_limit = Config->MaxBodyBytes;
  // The handler functions come first in dispatch and take the server's bound.
  for (const HandlerRoute& route : handler_functions_) {
    if (MatchWholePath(route.cr, path, nullptr)) return server_limit;
  }
  for (const Route& route : routes_) {
    if (method != route.method && !(method == "HEAD" && route.method == "GET")) continue;
    if (!MatchWholePath(route.cr, path, nullptr)) continue;
    return route.max_body_bytes == 0 ? server_limit : std::min(route.max_body_bytes, server_limit);
  }
  return server_limit;
}

void Server::AddHandlerFunction(std::string_view pattern, std::shared_ptr<HttpHandler> handler) {
  std::optional<RoutePattern> re = Compile(pattern);
  if (!re) {
    Log(LogLevel::kError, fmt::format("Error in handler function regex {}\r\n", QuoteText(pattern)));
    return;
  }
  handler_functions_.push_back(HandlerRoute{std::string(pattern), std::move(*re), std::move(handler)});
}

namespace {

// The folder "static" beside the executable.
const std::string& StaticFolderBesideExe() {
  static const std::string folder = [] {
    const std::string& exe = ExeFile();
    std::size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/static";
  }();
  return folder;
}

}  // namespace

std::string Server::StaticFolder() const {
  std::shared_ptr<ServerConfig> config = Config;
  if (config && !config->StaticDir.empty()) return config->StaticDir;
  return StaticFolderBesideExe();
}

template <typename Call>
CallResult Server::SafelyCall(Call&& call, bool* failed) {
  *failed = false;
  try {
    return call();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    std::shared_ptr<ServerConfig> config = Config;
    if (config == nullptr || !config->RecoverPanic) throw;
    *failed = true;
    Log(LogLevel::kError, fmt::format("Handler crashed with error: {}\r\n", FailureText(failure)));
    if (LogEnabled(LogLevel::kDebug)) {
      for (void* frame : base::CaptureFrames()) {
        Log(LogLevel::kDebug, fmt::format("{}\r\n", base::DescribeFrame(frame, true).place));
      }
    }
    return CallResult{};
  }
}

void Server::ProcessResults(Context& ctx, const CallResult& results, bool failed) {
  if (failed) {
    ctx.Abort(500, "Server Error");
    return;
  }
  if (!results.has_results) return;
  ctx.SetHeader("Content-Length", std::to_string(results.body.size()), true);
  if (results.status && *results.status != 200) {
    ctx.Abort(*results.status, results.body);
    return;
  }
  ctx.Write(results.body);
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  ResponseWriterAdapter adapter(&w);
  RouteHandler(r, adapter);
}

void Server::RouteHandler(Request& req, ResponseWriter& w) {
  const std::string& path = req.url.path;
  Context ctx(&req, this, &w);

  bool log_debug = LogEnabled(LogLevel::kDebug);
  std::string entry;
  if (log_debug) entry = fmt::format("\x1b[32;1m{} {}\x1b[0m", req.method, path);

  req.ParseForm();
  if (!req.form.empty()) {
    for (const auto& [key, values] : req.form) {
      ctx.Params[key] = values.empty() ? std::string() : values.front();
    }
    if (log_debug) {
      entry += "\n\x1b[37;1mParams: map[";
      bool first = true;
      for (const auto& [key, value] : ctx.Params) {
        if (!first) entry += ' ';
        first = false;
        entry += key;
        entry += ':';
        entry += value;
      }
      entry += "]\x1b[0m\n";
    }
  }
  if (log_debug) Log(LogLevel::kDebug, fmt::format("{}\r\n", entry));

  web::Header& header = w.Header();
  header.Set("Server", "web.ext");
  header.Set("Date", WebTimeNow());

  // The static folder is looked at afresh on every request (files may come
  // and go while the service runs), but at most once on the common paths:
  // what the candidate's status said also answers for the index pages.
  const std::shared_ptr<ServerConfig> config = Config;
  const std::string& static_folder =
      config && !config->StaticDir.empty() ? config->StaticDir : StaticFolderBesideExe();
  std::string candidate;
  FolderKnowledge candidate_is = FolderKnowledge::kUnknown;
  if (req.method == "GET" || req.method == "HEAD") {
    candidate = JoinInside(static_folder, CleanPath(path));
    // A path ending in "/" can only name a folder, which is never served:
    // no need to ask.
    // Its status first: a file copied earlier and unchanged since is then
    // answered from memory, and a missing path or a folder costs no open.
    // Otherwise it is opened at once (without blocking on a special file)
    // and served without asking for its status again.
    if (!candidate.empty() && candidate.back() != '/') {
      struct stat st;
      if (::stat(candidate.c_str(), &st) != 0) {
        candidate_is = FolderKnowledge::kNotAFolder;
      } else if (S_ISDIR(st.st_mode)) {
        candidate_is = FolderKnowledge::kFolder;
      } else if (static_files_->ServeUnchanged(ctx, req, candidate, st)) {
        return;
      } else {
        int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
          static_files_->ServeAndKeep(ctx, req, candidate, fd, st);
          return;
        }
        if (fd >= 0) ::close(fd);
        if (::stat(candidate.c_str(), &st) != 0) {
          candidate_is = FolderKnowledge::kNotAFolder;
        } else if (!S_ISDIR(st.st_mode)) {
          ServeFile(ctx, req, candidate);  // there but not readable: answered as before
          return;
        } else {
          candidate_is = FolderKnowledge::kFolder;
        }
      }
    }
  }

  header.Set("Content-Type", std::string(kDefaultContentType));

  for (const HandlerRoute& route : handler_functions_) {
    if (!MatchWholePath(route.cr, path, nullptr)) continue;
    // The handler gets the front's own writer so that it can take the
    // connection over (the WebSocket endpoint does).
    ResponseWriter* platform = &w;
    if (auto* adapter = dynamic_cast<ResponseWriterAdapter*>(&w)) platform = &adapter->inner();
    bool failed = false;
    CallResult results = SafelyCall(
        [&]() -> CallResult {
          route.handler->ServeHTTP(*platform, req);
          return CallResult{};
        },
        &failed);
    ProcessResults(ctx, results, failed);
    return;
  }

  std::vector<std::string> groups;
  for (const Route& route : routes_) {
    if (req.method != route.method && !(req.method == "HEAD" && route.method == "GET")) continue;
    if (!MatchWholePath(route.cr, path, &groups)) continue;
    bool failed = false;
    CallResult results = SafelyCall([&]() { return route.handler(ctx, groups); }, &failed);
    ProcessResults(ctx, results, failed);
    return;
  }

  // The index pages lie inside the folder the path names. When the path's
  // own status said it is no folder (absent, a file, or not reachable), they
  // cannot exist either, which spares two more queries on every miss.
  if (candidate.empty()) candidate = JoinInside(static_folder, CleanPath(path));
  if (candidate_is == FolderKnowledge::kUnknown) {
    struct stat st;
    candidate_is = ::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? FolderKnowledge::kFolder
                                                                            : FolderKnowledge::kNotAFolder;
  }
  if (candidate_is == FolderKnowledge::kFolder) {
    for (const char* index : {"/index.html", "/index.htm"}) {
      std::string page = candidate + index;
      if (FileExists(page)) {
        ServeFile(ctx, req, page);
        return;
      }
    }
  }

  ctx.Abort(404, "Page not found");
}

void Server::Close() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    l = l_;
  }
  if (l) l->Close();
}

std::string Server::ListeningAddress(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return listen_attempted_; });
  return listening_address_;
}

std::shared_ptr<Listener> Server::OpenListener(std::string_view addr, std::string_view error_prefix,
                                               bool log_with_listen_format) {
  base::Result<std::shared_ptr<Listener>> opened = Listener::Open(addr);
  std::lock_guard<std::mutex> lock(mutex_);
  listen_attempted_ = true;
  if (!opened.ok()) {
    listening_address_.clear();
    cv_.notify_all();
    if (log_with_listen_format) {
      Log(LogLevel::kError, fmt::format("ListenAndServe: {}\r\n", opened.error.message()));
    } else {
      Log(LogLevel::kError, fmt::format("{} {}\r\n", error_prefix, opened.error.message()));
    }
    return nullptr;
  }
  l_ = opened.value;
  listening_address_ = l_->address();
  cv_.notify_all();
  return l_;
}

void Server::ForgetListener(const std::shared_ptr<Listener>& l) {
  l->Close();
  std::lock_guard<std::mutex> lock(mutex_);
  if (l_ == l) {
    l_.reset();
    listening_address_.clear();
    listen_attempted_ = false;
  }
}

void ResponseWriterAdapter::Close() { inner_->Close(); }

std::unique_ptr<Server> NewServer() { return std::make_unique<Server>(); }

Server& MainServer() {
  // Never destroyed: connection threads may still run while the process
  // exits.
  static Server* const server = new Server();
  return *server;
}

void HandlerFunc(std::string_view route, std::shared_ptr<HttpHandler> handler) {
  MainServer().AddHandlerFunction(route, std::move(handler));
}

void Run(std::string_view addr) { MainServer().Run(addr); }

void Close() { MainServer().Close(); }

namespace {
class FunctionHandler : public HttpHandler {
 public:
  explicit FunctionHandler(std::function<void(ResponseWriter&, Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  std::function<void(ResponseWriter&, Request&)> f_;
};
}  // namespace

std::shared_ptr<HttpHandler> HandlerFromFunction(std::function<void(ResponseWriter&, Request&)> function) {
  return std::make_shared<FunctionHandler>(std::move(function));
}

}  // namespace web
