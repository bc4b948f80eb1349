/*
 * Runs a small blocking HTTP server whose answers the test chooses. One thread accepts connections
 * and hands each to a thread of its own, which reads one request, records it, picks an answer and
 * closes the connection. The answer comes from the queue first, then from the script, then from
 * the 404 default. A single mutex and condition variable connect these threads with the test, both
 * for waiting on requests and for shutting down.
 */
#include "utils/https/testing_fake_server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace utils::https::testing {

// The mutex guards stopping, connections, queue, script and requests. The port is set before the
// accepting thread starts and is only read after that.
struct FakeServer::State {
  State() : acceptor(ioc) {}

  void Accept() {
    for (;;) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard<std::mutex> lock(mutex);
      // Checked under the lock after accept returns, so the destructor's own wake-up connection
      // ends the loop and is not served.
      if (ec || stopping) return;
      // The lambda's copy of the shared pointer keeps the socket alive for as long as its thread
      // runs.
      connections.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    // A client that connects and closes without sending a request, as a port probe does, ends here
    // and is not recorded.
    if (ec) return;
    Recorded recorded{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Lower-case names let tests look headers up in one spelling. If a header is repeated, the
      // last value stays.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      recorded.headers[name] = std::string(field.value());
    }
    Script current_script;
    Answer answer{404, "", false};
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recording and taking the queued answer happen under one lock, so answers are handed out in
      // the order the requests are recorded.
      requests.push_back(recorded);
      if (!queue.empty()) {
        answer = queue.front();
        queue.pop_front();
        queued = true;
      }
      current_script = script;
    }
    cv.notify_all();
    // The script runs on a copy and without the lock, so it may itself call WaitForRequests or
    // Queue without a deadlock.
    if (!queued && current_script) answer = current_script(recorded);
    if (answer.hang) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return stopping; });
      return;
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::connection, "close");
    response.body() = answer.body;
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Declared before the acceptor, which is built from it and has to be destroyed first.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  unsigned short port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> connections;
  std::deque<Answer> queue;
  Script script;
  std::vector<Recorded> requests;
};

FakeServer::FakeServer() : state_(std::make_unique<State>()) {
  using boost::asio::ip::tcp;
  // Port 0 lets the system choose a free port, which is read back after the bind, so servers can
  // run side by side.
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->thread = std::thread([s = state_.get()] { s->Accept(); });
}

FakeServer::~FakeServer() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.cv.notify_all();
  // Wake the accept call with a connection of our own; the acceptor is
  // closed only once the accepting thread has left it (closing it under a
  // blocked accept is a race on the acceptor's descriptor).
  boost::system::error_code ec;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket poke(ioc);
  poke.connect({boost::asio::ip::make_address("127.0.0.1"), s.port}, ec);
  s.thread.join();
  s.acceptor.close(ec);
  // The accepting thread has ended, so no connection can be added any more. The joins run without
  // the lock because Serve needs it to finish. A client that holds its connection open without
  // completing a request keeps its join waiting.
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    connections.swap(s.connections);
  }
  for (auto& t : connections) t.join();
}

int FakeServer::port() const { return state_->port; }

void FakeServer::Queue(Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queue.push_back(std::move(answer));
}

void FakeServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script = std::move(script);
}

std::vector<FakeServer::Recorded> FakeServer::requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

bool FakeServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

}  // namespace utils::https::testing
