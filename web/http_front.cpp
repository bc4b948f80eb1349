// The HTTP/1.1 front: connections, request reading with bounds, the Host
// rule, the request multiplexer (path cleaning and the diagnostic paths)
// and the answer writer.
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <strings.h>

#include <atomic>
#include <exception>
#include <mutex>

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

// The status line and header block. Header names that are not tokens are
// left out and line breaks inside values become blanks, so no value a
// handler copies from a request can split the answer.
std::string SerializeHead(int status, const Header& header) {
  std::string_view reason = StatusText(status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                reason.empty() ? fmt::format("status code {}", status) : std::string(reason));
  for (const Header::Entry& e : header.entries()) {
    bool valid = !e.name.empty();
    for (unsigned char c : e.name) valid = valid && IsTokenByte(c);
    if (!valid) continue;
    for (const std::string& v : e.values) {
      out += e.name;
      out += ": ";
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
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
      std::string head = SendHead(true, false, /*send=*/false);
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

  std::string SendHead(bool final, bool for_close, bool send = true) {
    head_sent_ = true;
    web::Header h = sent_header_;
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
    std::string head = SerializeHead(status_, h);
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

void ServeHttpConnection(Server& server, AcceptedConnection connection, const ServerConfig& config,
                         const HostRule& hosts) {
  SocketStream stream(connection.fd);
  stream.set_progress_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleTimeout));
  beast::flat_buffer buffer;
  for (;;) {
    connection.Waiting();
    if (buffer.size() == 0 &&
        !stream.WaitReadable(std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleTimeout))) {
      break;  // idle too long
    }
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
      break;
    }
    stream.set_read_deadline(request_deadline);
    const auto& head = parser.get();

    std::string host = head.count(http::field::host) ? std::string(head[http::field::host]) : std::string();
    Url url;
    if (ParseRequestTarget(std::string_view(head.target().data(), head.target().size()), &url).failed()) {
      WriteFrontError(stream, 400, "Bad Request");
      break;
    }
    if (!url.host.empty()) host = url.host;
    if (host.empty() && head.version() >= 11) {
      WriteFrontError(stream, 400, "Bad Request: missing required Host header");
      break;
    }
    if (!host.empty() && !hosts.Allows(host)) {
      WriteFrontError(stream, 403, "Forbidden");
      break;
    }
    // A body in a coding this front cannot read must not pass for none.
    if (head.count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
      WriteFrontError(stream, 501, "Not Implemented");
      break;
    }
    // The route's own bound is known from the head, so a body over it is
    // refused before a byte of it is read.
    const std::size_t body_limit =
        server.BodyLimit(std::string_view(head.method_string().data(), head.method_string().size()), url.path);
    if (parser.content_length().value_or(0) > body_limit) {
      WriteFrontError(stream, 413, "Request Entity Too Large");
      break;
    }
    parser.body_limit(static_cast<std::uint64_t>(body_limit));
    if (!parser.is_done()) {
      // A chunked body may grow to the limit; its share is reserved whole.
      const std::size_t announced =
          parser.chunked() ? body_limit : static_cast<std::size_t>(parser.content_length().value_or(0));
      if (!reservation.Take(announced, config.MaxBufferedBodyBytes)) {
        WriteFrontError(stream, 503, "Service Unavailable");
        break;
      }
      if (ContainsToken(std::string(head[http::field::expect]), "100-continue") && head.version() >= 11) {
        if (stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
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
        break;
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
      if (writer.hijacked()) return;
      break;
    }
    if (writer.hijacked()) return;
    writer.Finish();
    if (!writer.keep_connection()) break;
  }
  connection.Finish();
}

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
  ServeConnections(*l, *connections_, config->MaxConnections,
                   [this, config, hosts](AcceptedConnection c) {
                     ServeHttpConnection(*this, std::move(c), *config, *hosts);
                   });
  ForgetListener(l);
}

}  // namespace web
