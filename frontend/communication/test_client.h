// A WebSocket client for tests of the channel: connects to a loopback
// port, sends the opening handshake with a chosen Origin, and reads
// messages with a time limit.
#ifndef ZEL_FRONTEND_COMMUNICATION_TEST_CLIENT_H_
#define ZEL_FRONTEND_COMMUNICATION_TEST_CLIENT_H_

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace frontend::communication::testing {

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and sends the handshake for `path`; no Origin header when
  // `origin` is empty.
  WsClient(int port, std::optional<std::string> origin, std::string path = "/sock") : ws_(io_) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) {
      handshake_error_ = ec;
      return;
    }
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(boost::beast::http::field::origin, *origin);
    }));
    bool done = false;
    ws_.async_handshake(response_, "127.0.0.1", path, [&](boost::beast::error_code e) {
      handshake_error_ = e;
      done = true;
    });
    if (!RunUntil(done, std::chrono::seconds(5))) handshake_error_ = boost::asio::error::timed_out;
  }

  bool ok() const { return !handshake_error_; }
  boost::beast::error_code handshake_error() const { return handshake_error_; }
  // The server's answer to the handshake (101 on success).
  unsigned status() const { return response_.result_int(); }
  const boost::beast::websocket::response_type& response() const { return response_; }

  // The next message, or nothing when the connection ended or the time ran
  // out (then the stream is unusable and the client should be dropped).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    if (!ok() || broken_) return std::nullopt;
    bool done = false;
    boost::beast::error_code result;
    buffer_.clear();
    ws_.async_read(buffer_, [&](boost::beast::error_code e, std::size_t) {
      result = e;
      done = true;
    });
    if (!RunUntil(done, timeout)) {
      timed_out_ = true;
      return std::nullopt;
    }
    if (result) {
      last_error_ = result;
      broken_ = true;
      return std::nullopt;
    }
    last_was_text_ = ws_.got_text();
    return boost::beast::buffers_to_string(buffer_.data());
  }

  // Whether the last Read ended because the time ran out (not the server).
  bool timed_out() const { return timed_out_; }
  boost::beast::error_code last_error() const { return last_error_; }
  bool last_was_text() const { return last_was_text_; }
  // The close reason the server sent, when it sent a close frame.
  boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }

  bool Write(const std::string& text) {
    bool done = false;
    boost::beast::error_code result;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, std::size_t) {
      result = e;
      done = true;
    });
    return RunUntil(done, std::chrono::seconds(5)) && !result;
  }

  bool Ping() {
    bool done = false;
    boost::beast::error_code result;
    ws_.async_ping({}, [&](boost::beast::error_code e) {
      result = e;
      done = true;
    });
    return RunUntil(done, std::chrono::seconds(5)) && !result;
  }

  // Counts the pongs that arrive while reading.
  void CountPongs(int* pongs) {
    ws_.control_callback([pongs](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++*pongs;
    });
  }

  // The closing handshake; true when the server answered it.
  bool Close() {
    bool done = false;
    boost::beast::error_code result;
    ws_.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code e) {
      result = e;
      done = true;
    });
    return RunUntil(done, std::chrono::seconds(5)) && !result;
  }

  // Drops the TCP connection without a closing handshake.
  void Abort() {
    boost::beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

 private:
  // Runs the pending operation for at most `timeout`; when it has not
  // finished by then, the socket is cancelled (the stream is then broken)
  // and the handler is let run so that nothing refers to a dead frame.
  bool RunUntil(const bool& done, std::chrono::milliseconds timeout) {
    io_.run_for(timeout);
    io_.restart();
    if (done) return true;
    broken_ = true;
    boost::beast::error_code ignored;
    ws_.next_layer().cancel(ignored);
    while (!done && io_.run_one_for(std::chrono::seconds(1)) > 0) {
    }
    io_.restart();
    if (!done) {
      ws_.next_layer().close(ignored);
      io_.run_for(std::chrono::seconds(1));
      io_.restart();
    }
    return false;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type response_;
  boost::beast::flat_buffer buffer_;
  boost::beast::error_code handshake_error_;
  boost::beast::error_code last_error_;
  bool timed_out_ = false;
  bool broken_ = false;
  bool last_was_text_ = false;
};

}  // namespace frontend::communication::testing

#endif  // ZEL_FRONTEND_COMMUNICATION_TEST_CLIENT_H_
