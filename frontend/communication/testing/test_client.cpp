/*
 * Drives an asynchronous WebSocket stream as if it were blocking, with a limit on each wait for
 * it. The constructor connects and shakes hands; Read, Write, Ping and Close each start one
 * operation whose handler sets a local flag, and State::RunUntil runs the io_context in the
 * calling thread until that is done or time is up. Nothing runs between calls, so pongs are
 * counted only while an operation is being driven.
 */
#include "frontend/communication/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace frontend::communication::testing {

struct WsClient::State {
  State() : ws(io) {}

  // Runs the pending operation for at most `timeout`; when it has not
  // finished by then, the socket is cancelled (the stream is then broken)
  // and the handler is let run so that nothing refers to a dead frame.
  bool RunUntil(const bool& done, std::chrono::milliseconds timeout) {
    // run_for returns early once no work is left, so a finished operation does not wait out the
    // limit. That leaves the context stopped, and without restart the next run would return at
    // once.
    io.run_for(timeout);
    io.restart();
    if (done) return true;
    broken = true;
    boost::beast::error_code ignored;
    ws.next_layer().cancel(ignored);
    // The condition does the work. It yields 0 when a second passes without a handler or no work
    // remains.
    while (!done && io.run_one_for(std::chrono::seconds(1)) > 0) {
    }
    io.restart();
    if (!done) {
      ws.next_layer().close(ignored);
      io.run_for(std::chrono::seconds(1));
      io.restart();
    }
    // False even if the handler has run by now, because the limit was missed.
    return false;
  }

  // Declared before ws, which uses it, so that ws is destroyed first.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::beast::websocket::response_type response;
  boost::beast::flat_buffer buffer;
  boost::beast::error_code handshake_error;
  boost::beast::error_code last_error;
  bool timed_out = false;
  bool broken = false;
  bool last_was_text = false;
};

WsClient::WsClient(int port, std::optional<std::string> origin, std::string path)
    : state_(std::make_unique<State>()) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  State& s = *state_;
  boost::beast::error_code ec;
  // This connect is synchronous; the five-second limit below covers the handshake alone.
  s.ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) {
    s.handshake_error = ec;
    return;
  }
  // Must be set before async_handshake, which builds the request and calls it.
  s.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    if (origin) request.set(boost::beast::http::field::origin, *origin);
  }));
  bool done = false;
  s.ws.async_handshake(s.response, "127.0.0.1", path, [&](boost::beast::error_code e) {
    s.handshake_error = e;
    done = true;
  });
  // Replaces the error the cancelled handler may have stored, so a test can tell a timeout from a
  // refusal.
  if (!s.RunUntil(done, std::chrono::seconds(5))) s.handshake_error = boost::asio::error::timed_out;
}

WsClient::~WsClient() = default;

bool WsClient::ok() const { return !state_->handshake_error; }
boost::beast::error_code WsClient::handshake_error() const { return state_->handshake_error; }
unsigned WsClient::status() const { return state_->response.result_int(); }
const boost::beast::websocket::response_type& WsClient::response() const { return state_->response; }
bool WsClient::timed_out() const { return state_->timed_out; }
boost::beast::error_code WsClient::last_error() const { return state_->last_error; }
bool WsClient::last_was_text() const { return state_->last_was_text; }
boost::beast::websocket::close_reason WsClient::close_reason() const { return state_->ws.reason(); }
boost::asio::ip::tcp::socket& WsClient::socket() { return state_->ws.next_layer(); }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (!ok() || s.broken) return std::nullopt;
  bool done = false;
  boost::beast::error_code result;
  // async_read appends to the buffer; without this the previous message would precede the new one.
  s.buffer.clear();
  s.ws.async_read(s.buffer, [&](boost::beast::error_code e, std::size_t) {
    result = e;
    done = true;
  });
  if (!s.RunUntil(done, timeout)) {
    // This is not reset later, but RunUntil has marked the stream broken, so no further read can
    // start.
    s.timed_out = true;
    return std::nullopt;
  }
  // A close frame from the server also arrives as an error; last_error() and close_reason() tell
  // it from a lost connection.
  if (result) {
    s.last_error = result;
    s.broken = true;
    return std::nullopt;
  }
  s.last_was_text = s.ws.got_text();
  return boost::beast::buffers_to_string(s.buffer.data());
}

bool WsClient::Write(const std::string& text) {
  State& s = *state_;
  bool done = false;
  boost::beast::error_code result;
  s.ws.text(true);
  // The buffer only refers to text, which must stay alive until the write has finished.
  s.ws.async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, std::size_t) {
    result = e;
    done = true;
  });
  return s.RunUntil(done, std::chrono::seconds(5)) && !result;
}

bool WsClient::Ping() {
  State& s = *state_;
  bool done = false;
  boost::beast::error_code result;
  s.ws.async_ping({}, [&](boost::beast::error_code e) {
    result = e;
    done = true;
  });
  return s.RunUntil(done, std::chrono::seconds(5)) && !result;
}

// The pointer is kept by the callback, so the counter must outlive further use of the stream.
// Pings and close frames reach the callback too and are filtered out.
void WsClient::CountPongs(int* pongs) {
  state_->ws.control_callback([pongs](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) ++*pongs;
  });
}

bool WsClient::Close() {
  State& s = *state_;
  bool done = false;
  boost::beast::error_code result;
  s.ws.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code e) {
    result = e;
    done = true;
  });
  return s.RunUntil(done, std::chrono::seconds(5)) && !result;
}

void WsClient::Abort() {
  boost::beast::error_code ignored;
  // Leaves broken unset, so a later Read still starts and then fails with the socket's error.
  state_->ws.next_layer().close(ignored);
}

}  // namespace frontend::communication::testing
