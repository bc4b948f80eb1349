// Helpers shared by the web framework's tests: a server running on a
// loopback port in a thread of its own, a raw client, and log capture.
#ifndef ZEL_WEB_TEST_SUPPORT_H_
#define ZEL_WEB_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "web/log.h"
#include "web/recording_writer.h"
#include "web/server.h"
#include "web/socket_stream.h"

namespace web::testing {

// Collects the framework's log lines while alive.
class LogCapture {
 public:
  // The sink holds a pointer to this object and may be called from server threads, so each line is
  // stored under mutex_, with the message copied into a string of its own.
  explicit LogCapture(LogLevel min_level = LogLevel::kDebug) {
    SetLogSink([this](LogLevel level, std::string_view message, const logger::SourceLocation&) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(message)});
    }, min_level);
  }
  // The sink captured `this`, so it has to be taken out before mutex_ and lines_ are destroyed.
  ~LogCapture() { SetLogSink(nullptr, LogLevel::kError); }

  // The level must match exactly, while `text` may stand anywhere in the message.
  bool Contains(LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<std::pair<LogLevel, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

enum class Front { kHttp, kFcgi, kScgi };

// Runs a server's front on 127.0.0.1 with a free port until destroyed.
class RunningServer {
 public:
  // The server is held by reference and must outlive this object. Port 0 lets the system pick a
  // free port, which is why the port is read back from the server below.
  explicit RunningServer(Server& server, Front front = Front::kHttp, std::string addr = "127.0.0.1:0")
      : server_(server) {
    // `front` and `addr` are captured by value because the thread goes on using them after the
    // constructor has returned.
    thread_ = base::gc::StartThread([this, front, addr] {
      switch (front) {
        case Front::kHttp: server_.Run(addr); break;
        case Front::kFcgi: server_.RunFcgi(addr); break;
        case Front::kScgi: server_.RunScgi(addr); break;
      }
    });
    // Waits up to five seconds for the address, so that a test can connect as soon as the
    // constructor returns.
    address_ = server_.ListeningAddress(std::chrono::milliseconds(5000));
    std::size_t colon = address_.rfind(':');
    if (colon != std::string::npos) port_ = std::stoi(address_.substr(colon + 1));
  }
  ~RunningServer() {
    // Close comes before the join, because the thread ends only when its Run call returns.
    server_.Close();
    thread_.join();
  }

  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  Server& server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
};

// A connected loopback client socket (closed when destroyed).
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // Marks the failed connect for ok() and keeps the destructor from closing the descriptor a
      // second time.
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // send may take only part of the bytes, so the loop drops what was taken and sends the rest.
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would end the test process.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or `timeout` passes).
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      // The time left is worked out anew in each round, so `timeout` bounds the whole read and not
      // each wait. On a timeout the text gathered so far is returned, just as after a close.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whether the server closed the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // poll reports both data and a close as readable; recv tells them apart, returning 0 for a
    // close and 1 when a byte is waiting, which counts as still open. MSG_PEEK leaves that byte
    // for the next read.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

  // Reads one HTTP answer (without its body for a HEAD request).
  boost::beast::http::response<boost::beast::http::string_body> ReadResponse(bool head = false) {
    namespace http = boost::beast::http;
    SocketStream stream(fd_);
    stream.set_progress_timeout(std::chrono::milliseconds(5000));
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    // The answer to a HEAD request may announce a Content-Length with no body behind it; without
    // the skip the parser would wait for those bytes.
    parser.skip(head);
    boost::beast::error_code ec;
    // buffer_ is a member because a read can take in bytes past the end of this answer; they are
    // kept for the next ReadResponse on the connection. ReadUntilClose and ClosedWithin look only
    // at the socket and don't see them.
    http::read(stream, buffer_, parser, ec);
    // A failed read still returns whatever was parsed, so last_error() is what tells a whole
    // answer from a broken one.
    last_error_ = ec;
    return parser.release();
  }
  boost::beast::error_code last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  boost::beast::flat_buffer buffer_;
  boost::beast::error_code last_error_;
};

// One request on a fresh connection; returns the answer.
inline boost::beast::http::response<boost::beast::http::string_body> Exchange(
    int port, const std::string& raw_request, bool head = false) {
  Client c(port);
  c.Send(raw_request);
  return c.ReadResponse(head);
}

// Each line in `extra_headers` must bring its own "\r\n", as in "Range: bytes=0-1\r\n", since the
// blank line that ends the head is added right after it.
inline std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace web::testing

#endif  // ZEL_WEB_TEST_SUPPORT_H_
