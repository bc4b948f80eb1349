// The HTTP/1.1 front: connections, request reading with bounds, the Host
// rule, the request multiplexer (path cleaning and the diagnostic paths)
// and the answer writer.
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/gc.h"
#include "web/header.h"
#include "web/hijack.h"
#include "web/listener.h"
#include "web/log.h"
#include "web/profiling.h"
#include "web/server.h"
#include "web/socket_stream.h"
#include "web/status_text.h"
#include "web/web_time.h"

namespace web {
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kStreamThreshold = 64 * 1024;

// The bytes of request bodies being buffered, by every server of the
// process; a reservation holds its share until the request is done.
std::atomic<std::size_t> g_buffered_body_bytes{0};

class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() {
    if (bytes_ > 0) g_buffered_body_bytes.fetch_sub(bytes_);
  }

  bool Take(std::size_t bytes, std::size_t budget) {
    std::size_t held = g_buffered_body_bytes.load();
    do {
      if (bytes > budget || held > budget - bytes) return false;
    } while (!g_buffered_body_bytes.compare_exchange_weak(held, held + bytes));
    bytes_ = bytes;
    return true;
  }

 private:
  std::size_t bytes_ = 0;
};

// Large request bodies are allocated straight from the system and given
// back whole when freed; otherwise the allocator raises its threshold after
// the first one and keeps the memory of the largest bodies for good.
void GiveLargeBodiesBackToTheSystem() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

bool ContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.size() == token.size() && strncasecmp(item.data(), token.data(), token.size()) == 0) return true;
  }
  return false;
}

// Of a request's Transfer-Encoding: 0 when it is exactly "chunked" (the only
// coding this front reads), 501 when it names a coding this front does not
// speak, 400 when it is malformed (an empty item, "chunked" twice).
int CheckTransferEncoding(const http::request<http::string_body>::header_type& head) {
  int chunked = 0;
  bool other = false;
  bool empty = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list(field.value().data(), field.value().size());
    for (;;) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) {
        empty = true;
      } else if (item.size() == 7 && strncasecmp(item.data(), "chunked", 7) == 0) {
        ++chunked;
      } else {
        other = true;
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
  }
  if (empty || chunked > 1) return 400;
  if (other) return 501;
  return chunked == 1 ? 0 : 400;
}

// The status line and header block. Header names that are not tokens are
// left out and line breaks inside values become blanks, so no value a
// handler copies from a request can split the answer.
std::string SerializeHead(int status, const Header& header, std::size_t room_after = 0) {
  std::string_view reason = StatusText(status);
  std::string fallback;
  if (reason.empty()) {
    fallback = fmt::format("status code {}", status);
    reason = fallback;
  }
  std::size_t size = 9 + 4 + reason.size() + 2 + 2;
  for (const Header::Entry& e : header.entries()) {
    for (const std::string& v : e.values) size += e.name.size() + 2 + v.size() + 2;
  }
  // One allocation for the head (and the body the caller appends).
  std::string out;
  out.reserve(size + room_after);
  char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out += "HTTP/1.1 ";
  out.append(code, 4);
  out += reason;
  out += "\r\n";
  for (const Header::Entry& e : header.entries()) {
    bool valid = !e.name.empty();
    for (unsigned char c : e.name) valid = valid && IsTokenByte(c);
    if (!valid) continue;
    for (const std::string& v : e.values) {
      out += e.name;
      out += ": ";
      const std::size_t start = out.size();
      out += v;
      for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      }
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

// Which Host values the front answers. Anything else is refused, so that a
// web page whose name was made to resolve to this machine (DNS rebinding)
// cannot drive the API through a visitor's browser.
class HostRule {
 public:
  HostRule(std::string_view served_addr, const std::vector<std::string>& extra) {
    allowed_ = {"127.0.0.1", "localhost", "::1"};
    std::size_t colon = served_addr.rfind(':');
    std::string host(served_addr.substr(0, colon == std::string_view::npos ? served_addr.size() : colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty()) allowed_.push_back(host);
    for (const std::string& h : extra) allowed_.push_back(h);
  }

  bool Allows(std::string_view host_header) const {
    std::string_view host = host_header;
    if (!host.empty() && host.front() == '[') {
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) return false;
      host = host.substr(1, close - 1);
    } else {
      std::size_t colon = host.rfind(':');
      if (colon != std::string_view::npos) host = host.substr(0, colon);
    }
    for (const std::string& a : allowed_) {
      if (a.size() == host.size() && strncasecmp(a.data(), host.data(), host.size()) == 0) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> allowed_;
};

class HttpAnswerWriter final : public ResponseWriter, public Hijacker {
 public:
  HttpAnswerWriter(SocketStream& stream, beast::flat_buffer& read_buffer, const Request& request,
                   bool keep_alive, AcceptedConnection* connection)
      : stream_(stream),
        read_buffer_(read_buffer),
        head_(request.method == "HEAD"),
        http10_(request.proto_minor == 0 && request.proto_major == 1),
        keep_alive_(keep_alive),
        connection_(connection) {}

  void Close() override {
    // Sends what was written and closes: the answer ends with the connection.
    base::Result<std::unique_ptr<HijackedConnection>> taken = Hijack();
    (void)taken;
  }

  web::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_ || status_ != 0) return;
    if (status < 100 || status > 999) {
      Log(LogLevel::kError, fmt::format("http: invalid status code {}\r\n", status));
      status = 500;
    }
    status_ = status;
    sent_header_ = header_;
    std::string length = sent_header_.Get("Content-Length");
    if (!length.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(length.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && v >= 0) declared_ = v;
    }
  }

  base::Result<std::size_t> Write(std::string_view bytes) override {
    if (hijacked_) return base::Error("http: connection has been hijacked");
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed()) return base::Result<std::size_t>(0, base::Error(std::string(kBodyNotAllowed)));
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(bytes.size()) > declared_) {
      return base::Result<std::size_t>(0, base::Error("http: wrote more than the declared Content-Length"));
    }
    if (broken_) return base::Result<std::size_t>(0, base::Error("http: connection broken"));
    body_.append(bytes);
    written_ += static_cast<std::int64_t>(bytes.size());
    if (body_.size() >= kStreamThreshold) Flush();
    if (broken_) return base::Result<std::size_t>(0, base::Error("http: connection broken"));
    return bytes.size();
  }

  base::Result<std::unique_ptr<HijackedConnection>> Hijack() override {
    if (hijacked_) return base::Error("http: connection has been hijacked");
    if (!connection_->HandOver()) {
      return base::Error("http: too many connections handed over to other protocols");
    }
    if (status_ != 0) {
      // The answer ends when the connection closes: no length, no chunks.
      if (!head_sent_) {
        close_ = true;
        SendHead(false, /*for_close=*/true);
        Send(body_);
      } else if (chunked_) {
        SendChunk(body_);
        Send("0\r\n\r\n");
      } else {
        Send(body_);
      }
      body_.clear();
    }
    hijacked_ = true;
    std::string buffered(static_cast<const char*>(read_buffer_.data().data()), read_buffer_.size());
    read_buffer_.consume(read_buffer_.size());
    int fd = connection_->Detach();
    // The new owner gets the socket in the ordinary blocking mode.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<HijackedConnection>(fd, std::move(buffered));
  }

  // Completes the answer after the handler returned.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) {
      std::string head = SendHead(true, false, /*send=*/false, body_.size());
      head += body_;
      Send(head);
    } else if (chunked_) {
      std::string tail;
      if (!body_.empty()) tail = fmt::format("{:x}\r\n", body_.size()) + body_ + "\r\n";
      tail += "0\r\n\r\n";
      Send(tail);
    } else {
      Send(body_);
    }
    body_.clear();
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed()) close_ = true;
  }

  bool hijacked() const { return hijacked_; }
  bool keep_connection() const { return !close_ && keep_alive_ && !broken_; }

 private:
  bool BodyAllowed() const {
    return !head_ && status_ >= 200 && status_ != 204 && status_ != 304;
  }

  void Flush() {
    if (!head_sent_) SendHead(false, false);
    if (chunked_) {
      SendChunk(body_);
    } else {
      Send(body_);
    }
    body_.clear();
  }

  std::string SendHead(bool final, bool for_close, bool send = true, std::size_t room_after = 0) {
    head_sent_ = true;
    // The head goes out once (head_sent_): the copy taken at WriteHeader is
    // completed in place rather than copied again.
    web::Header& h = sent_header_;
    if (!h.Has("Date")) h.Set("Date", WebTimeNow());
    bool status_has_body = status_ >= 200 && status_ != 204 && status_ != 304;
    if (declared_ < 0 && status_has_body && !for_close) {
      if (final) {
        if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(body_.size()));
      } else if (!http10_) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;
      }
    }
    if (status_ < 200 || status_ == 204) h.Del("Content-Length");
    if (ContainsToken(h.Get("Connection"), "close")) close_ = true;
    if (close_ || !keep_alive_) {
      close_ = true;
      h.Set("Connection", "close");
    } else if (http10_) {
      h.Set("Connection", "keep-alive");
    }
    std::string head = SerializeHead(status_, h, room_after);
    if (send) Send(head);
    return head;
  }

  void SendChunk(std::string_view data) {
    if (data.empty()) return;
    std::string framed = fmt::format("{:x}\r\n", data.size());
    framed.append(data);
    framed += "\r\n";
    Send(framed);
  }

  void Send(std::string_view bytes) {
    if (broken_ || bytes.empty()) return;
    if (stream_.WriteAll(bytes)) broken_ = true;
  }

  SocketStream& stream_;
  beast::flat_buffer& read_buffer_;
  const bool head_;
  const bool http10_;
  const bool keep_alive_;
  AcceptedConnection* connection_;

  web::Header header_;
  web::Header sent_header_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string body_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
};

// An answer of the front itself (limits, malformed requests), after which
// the connection is closed.
void WriteFrontError(SocketStream& stream, int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  web::Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Date", WebTimeNow());
  h.Set("Connection", "close");
  stream.WriteAll(SerializeHead(status, h) + body);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The request multiplexer in front of the dispatch.
void Multiplex(Server& server, ResponseWriter& w, Request& r) {
  if (r.url.path == "*") {
    if (r.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      w.Header().Set("Connection", "close");
      w.WriteHeader(400);
    }
    return;
  }
  std::string cleaned = CleanPath(r.url.path);
  if (cleaned != r.url.path) {
    std::string location = PathEscape(cleaned);
    if (!r.url.raw_query.empty()) location += "?" + r.url.raw_query;
    w.Header().Set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    } else {
      w.WriteHeader(301);
    }
    return;
  }
  if (IsProfilingPath(r.url.path)) {
    ServeProfiling(w, r);
    return;
  }
  server.ServeHTTP(w, r);
}

Request ToRequest(http::request<http::string_body>&& m, std::string remote_addr) {
  Request r;
  r.method = std::string(m.method_string());
  r.request_uri = std::string(m.target());
  r.proto_major = static_cast<int>(m.version() / 10);
  r.proto_minor = static_cast<int>(m.version() % 10);
  r.proto = fmt::format("HTTP/{}.{}", r.proto_major, r.proto_minor);
  for (const auto& field : m) {
    if (field.name() == http::field::host) {
      if (r.host.empty()) r.host = std::string(field.value());
      continue;
    }
    r.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(m.body());
  r.content_length = static_cast<std::int64_t>(r.body.size());
  r.remote_addr = std::move(remote_addr);
  return r;
}

// A client of the HTTP front, kept between its requests.
struct HttpConnection {
  HttpConnection(AcceptedConnection accepted, std::chrono::milliseconds progress_timeout)
      : connection(std::move(accepted)), stream(connection.fd) {
    stream.set_progress_timeout(progress_timeout);
  }

  AcceptedConnection connection;
  SocketStream stream;
  beast::flat_buffer buffer;
  // While it waits for its next request (guarded by the workers' lock): its
  // neighbours among the waiting connections, oldest first, and since when.
  bool parked = false;
  HttpConnection* parked_before = nullptr;
  HttpConnection* parked_after = nullptr;
  SocketStream::Clock::time_point parked_at;
};

// The connections waiting for a request, oldest first, linked through the
// connections themselves: parking one, twice a request, allocates nothing.
class ParkedConnections {
 public:
  bool empty() const { return first_ == nullptr; }
  HttpConnection* front() const { return first_; }

  void PushBack(HttpConnection* c) {
    c->parked = true;
    c->parked_before = last_;
    c->parked_after = nullptr;
    (last_ != nullptr ? last_->parked_after : first_) = c;
    last_ = c;
  }

  void Erase(HttpConnection* c) {
    (c->parked_before != nullptr ? c->parked_before->parked_after : first_) = c->parked_after;
    (c->parked_after != nullptr ? c->parked_after->parked_before : last_) = c->parked_before;
    c->parked_before = c->parked_after = nullptr;
    c->parked = false;
  }

 private:
  HttpConnection* first_ = nullptr;
  HttpConnection* last_ = nullptr;
};

enum class Served { kNext, kEnd, kHandedOver };

// Reads one request of `c` (its first bytes, or its end, have arrived; it
// counts as waiting for the request until its headers are read) and
// answers it. kNext: the connection stays for another request; kEnd: it is
// to be finished; kHandedOver: a handler took it over.
Served ServeHttpRequest(Server& server, HttpConnection& c, const ServerConfig& config, const HostRule& hosts) {
  AcceptedConnection& connection = c.connection;
  SocketStream& stream = c.stream;
  beast::flat_buffer& buffer = c.buffer;
  // From here the client has HeaderTimeout to complete its headers and
  // RequestTimeout for the whole request, however it paces its bytes.
  const SocketStream::Clock::time_point started = SocketStream::Clock::now();
  const SocketStream::Clock::time_point request_deadline = started + config.RequestTimeout;
  stream.set_read_deadline(std::min(started + config.HeaderTimeout, request_deadline));
  BodyReservation reservation;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(config.MaxHeaderBytes));
  parser.body_limit(static_cast<std::uint64_t>(config.MaxBodyBytes));
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteFrontError(stream, 431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      WriteFrontError(stream, 413, "Request Entity Too Large");
    } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
               ec != boost::asio::error::timed_out && ec != boost::asio::error::connection_reset) {
      WriteFrontError(stream, 400, "Bad Request");
    }
    return Served::kEnd;
  }
  stream.set_read_deadline(request_deadline);
  const auto& head = parser.get();

  // A request is decided on one Host and one Origin; two of either could
  // make one check look at one value and a handler act on the other.
  if (head.count(http::field::host) > 1) {
    WriteFrontError(stream, 400, "Bad Request: too many Host headers");
    return Served::kEnd;
  }
  if (head.count(http::field::origin) > 1) {
    WriteFrontError(stream, 400, "Bad Request: too many Origin headers");
    return Served::kEnd;
  }
  if (head.count(http::field::transfer_encoding) != 0) {
    int status = CheckTransferEncoding(head);
    if (status == 400) {
      WriteFrontError(stream, 400, "Bad Request: malformed Transfer-Encoding");
      return Served::kEnd;
    }
    if (status == 501) {
      WriteFrontError(stream, 501, "Not Implemented: unsupported transfer encoding");
      return Served::kEnd;
    }
  }

  std::string host = head.count(http::field::host) ? std::string(head[http::field::host]) : std::string();
  Url url;
  if (ParseRequestTarget(std::string_view(head.target().data(), head.target().size()), &url).failed()) {
    WriteFrontError(stream, 400, "Bad Request");
    return Served::kEnd;
  }
  if (!url.host.empty()) host = url.host;
  if (host.empty() && head.version() >= 11) {
    WriteFrontError(stream, 400, "Bad Request: missing required Host header");
    return Served::kEnd;
  }
  if (!host.empty() && !hosts.Allows(host)) {
    WriteFrontError(stream, 403, "Forbidden");
    return Served::kEnd;
  }
  // A body in a coding this front cannot read must not pass for none.
  if (head.count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
    WriteFrontError(stream, 501, "Not Implemented");
    return Served::kEnd;
  }
  // The route's own bound is known from the head, so a body over it is
  // refused before a byte of it is read. A request whose head says it has
  // no body (most of them) needs no bound.
  std::size_t body_limit = 0;
  if (!parser.is_done() || parser.content_length().value_or(0) != 0) {
    body_limit =
        server.BodyLimit(std::string_view(head.method_string().data(), head.method_string().size()), url.path);
    if (parser.content_length().value_or(0) > body_limit) {
      WriteFrontError(stream, 413, "Request Entity Too Large");
      return Served::kEnd;
    }
    parser.body_limit(static_cast<std::uint64_t>(body_limit));
  }
  if (!parser.is_done()) {
    // A chunked body may grow to the limit; its share is reserved whole.
    const std::size_t announced =
        parser.chunked() ? body_limit : static_cast<std::size_t>(parser.content_length().value_or(0));
    if (!reservation.Take(announced, config.MaxBufferedBodyBytes)) {
      WriteFrontError(stream, 503, "Service Unavailable");
      return Served::kEnd;
    }
    if (ContainsToken(std::string(head[http::field::expect]), "100-continue") && head.version() >= 11) {
      if (stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return Served::kEnd;
    }
    http::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) {
        WriteFrontError(stream, 413, "Request Entity Too Large");
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
                 ec != boost::asio::error::timed_out && ec != boost::asio::error::connection_reset &&
                 ec != http::error::partial_message) {
        WriteFrontError(stream, 400, "Bad Request");
      }
      return Served::kEnd;
    }
  }
  stream.set_read_deadline(SocketStream::Clock::time_point::max());
  connection.Working();
  bool keep_alive = parser.get().keep_alive();
  Request request = ToRequest(parser.release(), connection.remote_addr);
  request.url = std::move(url);
  request.host = host;

  HttpAnswerWriter writer(stream, buffer, request, keep_alive, &connection);
  try {
    Multiplex(server, writer, request);
  } catch (...) {
    // A handler failure the dispatch was told not to catch: this
    // connection ends, serving goes on.
    std::string what = "unknown failure";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Log(LogLevel::kError, fmt::format("http: panic serving {}: {}\r\n", connection.remote_addr, what));
    if (writer.hijacked()) return Served::kHandedOver;
    return Served::kEnd;
  }
  if (writer.hijacked()) return Served::kHandedOver;
  writer.Finish();
  return writer.keep_connection() ? Served::kNext : Served::kEnd;
}
// The threads that serve the HTTP front's connections. A connection waiting
// for its next request costs no thread: it waits in an epoll set, armed for
// one event at a time, and whichever worker takes its event reads and
// answers the request on the spot, then arms it again. Under load one
// worker thus answers request after request without a switch to another
// thread. Handlers may still block (Lisp, the database, devices, a hand-over
// to the WebSocket): a supervisor that ticks only while some worker is busy
// adds a worker when every worker is busy and none has finished a request
// since its last tick; a worker beyond the first ends once another waits for
// events, or after a while without work. The supervisor also shuts down connections that waited longer than
// the idle timeout (their worker then reads their end and finishes them).
// Nothing here wakes while no request is under way and no connection waits.
class HttpWorkers : public std::enable_shared_from_this<HttpWorkers> {
 public:
  using Clock = SocketStream::Clock;
  static constexpr std::chrono::milliseconds kTick{20};
  static constexpr int kSpareWorkerIdleMillis = 10000;
  static constexpr int kBatch = 32;

  HttpWorkers(Server& server, std::shared_ptr<ServerConfig> config, std::shared_ptr<HostRule> hosts,
              ConnectionSet& connections)
      : server_(server),
        config_(std::move(config)),
        hosts_(std::move(hosts)),
        connections_(connections),
        idle_timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(config_->IdleTimeout)) {}

  ~HttpWorkers() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    if (nudge_ >= 0) ::close(nudge_);
  }

  // False when the epoll set, its wake-up or the first threads could not
  // be made.
  bool Start() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0 || nudge_ < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) return false;
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &nudge_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, nudge_, &event) != 0) return false;
    std::shared_ptr<HttpWorkers> self = shared_from_this();
    try {
      base::gc::StartThread([self] { self->Supervise(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    workers_.store(1);
    if (!StartWorker()) {
      workers_.store(0);
      Closing();
      return false;
    }
    return true;
  }

  // A new connection (on the accepting thread): it waits for its first
  // request like any other.
  void Add(AcceptedConnection accepted) {
    auto* c = new HttpConnection(std::move(accepted), idle_timeout_);
    connections_open_.fetch_add(1);
    Park(c, EPOLL_CTL_ADD);
  }

  // No more connections come; the threads end once the last one is done.
  void Closing() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;
      signal_.notify_all();
    }
    if (connections_open_.load() == 0) WakeAll();
  }

 private:
  bool StartWorker() {
    std::shared_ptr<HttpWorkers> self = shared_from_this();
    try {
      base::gc::StartThread([self] { self->Work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  bool Done() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closing_ && connections_open_.load() == 0;
  }

  void WakeAll() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Waits for the connection's next request: listed among the waiting ones
  // and armed under the lock, so whoever takes its event (and then takes the
  // lock to unlist it) finds it listed and sees everything done to it here.
  void Park(HttpConnection* c, int op) {
    c->connection.Waiting();
    bool armed = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      c->parked_at = Clock::now();
      parked_.PushBack(c);
      if (parked_.front() == c) signal_.notify_all();  // a new first deadline
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      event.data.ptr = c;
      armed = ::epoll_ctl(epoll_, op, c->connection.fd, &event) == 0;
      if (!armed) {
        parked_.Erase(c);
      }
    }
    // Cannot wait for it: end it rather than lose it.
    if (!armed) End(c, Served::kEnd);
  }

  void End(HttpConnection* c, Served how) {
    const bool handed_over = c->connection.handed_over && c->connection.handed_over->load();
    // A connection handed over leaves the set when its new owner closes it:
    // its number may already serve another connection.
    if (how != Served::kHandedOver) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->connection.fd, nullptr);
      c->connection.Finish();
    }
    delete c;
    if (handed_over) {
      connections_.ReleaseHandedOver();
    } else {
      connections_.Release();
    }
    if (connections_open_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closing_) {
        signal_.notify_all();
        WakeAll();
      }
    }
  }

  void Serve(HttpConnection* c) {
    busy_.fetch_add(1);
    if (!ticking_.load()) WakeSupervisor();
    Served how = Served::kNext;
    // Requests already buffered (pipelined) are answered at once; until its
    // headers are read whole a connection counts as waiting (Park said so
    // for the first).
    for (;;) {
      how = ServeHttpRequest(server_, *c, *config_, *hosts_);
      served_.fetch_add(1, std::memory_order_relaxed);
      if (how != Served::kNext || c->buffer.size() == 0) break;
      c->connection.Waiting();
    }
    busy_.fetch_sub(1);
    if (how == Served::kNext) {
      Park(c, EPOLL_CTL_MOD);
    } else {
      End(c, how);
    }
  }

  // One wait for events yields up to kBatch connections with a request
  // under way. The first is served at once, the others wait in the ready
  // queue, which every worker empties before it waits for events again. So
  // under load a worker asks the kernel once for many requests; and when a
  // handler blocks, the supervisor has the queue taken over by another
  // worker (see Supervise).
  void Work() {
    epoll_event events[kBatch];
    for (;;) {
      HttpConnection* c = TakeReady();
      if (c == nullptr) {
        const bool spare = workers_.load() > 1;
        idle_.fetch_add(1);
        int n = ::epoll_wait(epoll_, events, kBatch, spare ? kSpareWorkerIdleMillis : -1);
        idle_.fetch_sub(1);
        if (n < 0 && errno != EINTR) break;
        if (n == 0) {
          // A spare worker without work for a while ends; the last one stays.
          if (LeaveIfNotLast()) return;
          continue;
        }
        if (n < 0) continue;
        bool wakened = false;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          for (int i = 0; i < n; ++i) {
            void* what = events[i].data.ptr;
            if (what == nullptr) {
              wakened = true;
            } else if (what == &nudge_) {
              std::uint64_t count = 0;
              [[maybe_unused]] ssize_t got = ::read(nudge_, &count, sizeof count);
              epoll_event again{};
              again.events = EPOLLIN | EPOLLONESHOT;
              again.data.ptr = &nudge_;
              ::epoll_ctl(epoll_, EPOLL_CTL_MOD, nudge_, &again);
            } else {
              auto* ready = static_cast<HttpConnection*>(what);
              if (ready->parked) parked_.Erase(ready);
              if (c == nullptr) {
                c = ready;
              } else {
                ready_.push_back(ready);
              }
            }
          }
          ready_count_.store(ready_.size());
        }
        if (c == nullptr) {
          if (wakened && Done()) break;
          continue;
        }
      }
      Serve(c);
      // A worker added for a stalled moment leaves as soon as another one
      // waits for events (and none is queued): two workers taking turns at
      // one stream of requests would switch threads at every event.
      if (idle_.load() > 0 && ready_count_.load() == 0 && LeaveIfNotLast()) return;
    }
    workers_.fetch_sub(1);
  }

  HttpConnection* TakeReady() {
    if (ready_count_.load() == 0) return nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    if (ready_.empty()) return nullptr;
    HttpConnection* c = ready_.front();
    ready_.pop_front();
    ready_count_.store(ready_.size());
    return c;
  }

  // Wakes one worker waiting for events, to take over the ready queue.
  void Nudge() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(nudge_, &one, sizeof one);
  }

  // One worker fewer, unless it is the last.
  bool LeaveIfNotLast() {
    int count = workers_.load();
    while (count > 1) {
      if (workers_.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
  }

  void WakeSupervisor() {
    std::lock_guard<std::mutex> hold(mutex_);
    ticking_.store(true);
    signal_.notify_all();
  }

  void Supervise() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t last_served = served_.load();
    while (!(closing_ && connections_open_.load() == 0)) {
      const Clock::time_point now = Clock::now();
      // Waited too long for a request: shut down, so its worker reads the
      // end and finishes it.
      while (!parked_.empty() && parked_.front()->parked_at + idle_timeout_ <= now) {
        HttpConnection* c = parked_.front();
        parked_.Erase(c);
        ::shutdown(c->connection.fd, SHUT_RDWR);
      }
      Clock::time_point until =
          parked_.empty() ? Clock::time_point::max() : parked_.front()->parked_at + idle_timeout_;
      if (ticking_.load()) {
        const std::uint64_t served = served_.load();
        if (busy_.load() == 0) {
          // Back to sleep; a worker that became busy meanwhile sees the
          // flag down and wakes this thread again.
          ticking_.store(false);
          if (busy_.load() != 0) ticking_.store(true);
        } else if (idle_.load() == 0 && served == last_served) {
          // Every worker is stuck in a request: one more for the others.
          workers_.fetch_add(1);
          lock.unlock();
          if (!StartWorker()) workers_.fetch_sub(1);
          lock.lock();
        } else if (served == last_served && !ready_.empty()) {
          // Requests are queued behind a stuck one: a waiting worker takes them.
          Nudge();
        }
        last_served = served;
        if (ticking_.load()) until = std::min(until, now + kTick);
      }
      if (until == Clock::time_point::max()) {
        signal_.wait(lock);
      } else {
        signal_.wait_until(lock, until);
      }
    }
  }

  Server& server_;
  std::shared_ptr<ServerConfig> config_;
  std::shared_ptr<HostRule> hosts_;
  ConnectionSet& connections_;
  const std::chrono::milliseconds idle_timeout_;
  int epoll_ = -1;
  int wake_ = -1;   // readable for good once the workers are to end
  int nudge_ = -1;  // wakes a single worker, for the ready queue

  std::atomic<int> workers_{0};
  std::atomic<int> idle_{0};   // workers waiting for an event
  std::atomic<int> busy_{0};   // workers serving a request
  std::atomic<std::uint64_t> served_{0};
  std::atomic<bool> ticking_{false};
  std::atomic<int> connections_open_{0};

  std::mutex mutex_;
  std::condition_variable signal_;
  ParkedConnections parked_;
  // Connections whose request is under way, taken from the epoll set but
  // not yet served, oldest first; ready_count_ mirrors its size.
  std::deque<HttpConnection*> ready_;
  std::atomic<std::size_t> ready_count_{0};
  bool closing_ = false;
};

}  // namespace

HijackedConnection::~HijackedConnection() {
  if (fd_ >= 0) ::close(fd_);
}

int HijackedConnection::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

boost::asio::ip::tcp::socket AdoptSocket(boost::asio::io_context& io, HijackedConnection& connection) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::asio::ip::tcp protocol = ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(protocol, connection.fd(), ec);
  if (!ec) connection.Release();
  return socket;
}

http::request<http::empty_body> ToBeastRequest(const Request& r) {
  http::request<http::empty_body> m;
  m.method_string(r.method);
  m.target(r.request_uri);
  m.version(r.proto_major * 10 + r.proto_minor);
  if (!r.host.empty()) m.set(http::field::host, r.host);
  for (const Header::Entry& e : r.header.entries()) {
    for (const std::string& v : e.values) m.insert(e.name, v);
  }
  return m;
}

void Server::Run(std::string_view addr) {
  if (Config == nullptr) Config = std::make_shared<ServerConfig>();
  Log(LogLevel::kDebug, fmt::format("web.ext serving {}\r\n", addr));
  std::shared_ptr<Listener> l = OpenListener(addr, "", /*log_with_listen_format=*/true);
  if (l == nullptr) return;
  std::shared_ptr<ServerConfig> config = Config;
  GiveLargeBodiesBackToTheSystem();
  connections_->SetMaxHandedOver(config->MaxHandedOverConnections);
  auto hosts = std::make_shared<HostRule>(addr, config->AllowedHosts);
  auto workers = std::make_shared<HttpWorkers>(*this, config, hosts, *connections_);
  if (workers->Start()) {
    AcceptConnections(*l, *connections_, config->MaxConnections,
                      [&workers](AcceptedConnection c) { workers->Add(std::move(c)); });
    // The connections still open are served on until they end.
    workers->Closing();
  } else {
    Log(LogLevel::kError, fmt::format("http: no threads to serve with: {}\r\n", std::strerror(errno)));
    workers->Closing();
    l->Close();
  }
  ForgetListener(l);
}

}  // namespace web
