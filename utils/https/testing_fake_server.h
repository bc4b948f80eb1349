// A scripted HTTP server on 127.0.0.1 for the tests of the service's web
// clients: it records every request (method, target, headers, body) and
// answers each with what the test's script says: a status and a body, or no
// answer at all until the server goes away. Each connection is served on a
// thread of its own, so a script may hold one answer until another request
// has arrived.
#ifndef ZEL_UTILS_HTTPS_TESTING_FAKE_SERVER_H_
#define ZEL_UTILS_HTTPS_TESTING_FAKE_SERVER_H_

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils::https::testing {

class FakeServer {
 public:
  struct Recorded {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;  // accept, read, never answer
  };
  using Script = std::function<Answer(const Recorded&)>;

  FakeServer() : acceptor_(ioc_) {
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Accept(); });
  }

  ~FakeServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Wake the accept call with a connection of our own; the acceptor is
    // closed only once the accepting thread has left it (closing it under a
    // blocked accept is a race on the acceptor's descriptor).
    boost::system::error_code ec;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket poke(ioc);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers in turn; when they run out, the script (or 404) answers.
  void Queue(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(answer));
  }
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }

  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Blocks until at least n requests arrived; false after the time-out
  // (a safety net for a broken test, never a timing assumption).
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard<std::mutex> lock(mutex_);
      if (ec || stopping_) return;
      connections_.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    Recorded recorded{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      recorded.headers[name] = std::string(field.value());
    }
    Script script;
    Answer answer{404, "", false};
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
      if (!queue_.empty()) {
        answer = queue_.front();
        queue_.pop_front();
        queued = true;
      }
      script = script_;
    }
    cv_.notify_all();
    if (!queued && script) answer = script(recorded);
    if (answer.hang) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_; });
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

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::deque<Answer> queue_;
  Script script_;
  std::vector<Recorded> requests_;
};

}  // namespace utils::https::testing

#endif  // ZEL_UTILS_HTTPS_TESTING_FAKE_SERVER_H_
