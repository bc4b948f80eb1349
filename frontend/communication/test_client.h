// A WebSocket client for tests of the channel: connects to a loopback
// port, sends the opening handshake with a chosen Origin, and reads
// messages with a time limit.
//
// Its code lives in the test library frontend_communication_testing
// (testing/test_client.cpp): the WebSocket client's templates are compiled
// there once, not in every test file that uses it.
#ifndef ZEL_FRONTEND_COMMUNICATION_TEST_CLIENT_H_
#define ZEL_FRONTEND_COMMUNICATION_TEST_CLIENT_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace frontend::communication::testing {

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and sends the handshake for `path`; no Origin header when
  // `origin` is empty.
  WsClient(int port, std::optional<std::string> origin, std::string path = "/sock");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool ok() const;
  boost::beast::error_code handshake_error() const;
  // The server's answer to the handshake (101 on success).
  unsigned status() const;
  const boost::beast::websocket::response_type& response() const;

  // The next message, or nothing when the connection ended or the time ran
  // out (then the stream is unusable and the client should be dropped).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // Whether the last Read ended because the time ran out (not the server).
  bool timed_out() const;
  boost::beast::error_code last_error() const;
  bool last_was_text() const;
  // The close reason the server sent, when it sent a close frame.
  boost::beast::websocket::close_reason close_reason() const;

  bool Write(const std::string& text);
  bool Ping();
  // Counts the pongs that arrive while reading.
  void CountPongs(int* pongs);
  // The closing handshake; true when the server answered it.
  bool Close();
  // Drops the TCP connection without a closing handshake.
  void Abort();

  boost::asio::ip::tcp::socket& socket();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace frontend::communication::testing

#endif  // ZEL_FRONTEND_COMMUNICATION_TEST_CLIENT_H_
