// Taking a connection over from the HTTP front, as the WebSocket endpoint
// does: the handler route's writer (the front's own writer, not the
// dispatch's adapter) is a Hijacker.
#ifndef ZEL_WEB_HIJACK_H_
#define ZEL_WEB_HIJACK_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/request.h"

namespace web {

// A connection that the HTTP front no longer touches. Closes the socket
// when destroyed unless Release was called.
class HijackedConnection {
 public:
  HijackedConnection(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  ~HijackedConnection();
  HijackedConnection(const HijackedConnection&) = delete;
  HijackedConnection& operator=(const HijackedConnection&) = delete;

  int fd() const { return fd_; }
  // Bytes the client sent after the request that the front had already read.
  const std::string& buffered() const { return buffered_; }
  // The descriptor, now owned by the caller (an asio socket can adopt it).
  int Release();

 private:
  int fd_;
  std::string buffered_;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Sends whatever the answer holds so far, then hands the connection over.
  // Fails when it was taken over already.
  virtual base::Result<std::unique_ptr<HijackedConnection>> Hijack() = 0;
};

// An asio socket on `io` that owns the taken-over connection (in blocking
// mode, as a new socket is). The connection no longer owns the descriptor.
boost::asio::ip::tcp::socket AdoptSocket(boost::asio::io_context& io, HijackedConnection& connection);

// The request line and headers as the HTTP parser's message type, for
// handshakes (a WebSocket accept) on a taken-over connection.
boost::beast::http::request<boost::beast::http::empty_body> ToBeastRequest(const Request& r);

}  // namespace web

#endif  // ZEL_WEB_HIJACK_H_
