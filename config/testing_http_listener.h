// A tiny HTTP listener on 127.0.0.1 for tests: it records every request's
// method, target, content type and body and answers each with a fixed
// status, or, when told to, accepts and never answers.
#ifndef ZEL_CONFIG_TESTING_HTTP_LISTENER_H_
#define ZEL_CONFIG_TESTING_HTTP_LISTENER_H_

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace config::testing {

class HttpListener {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };

  explicit HttpListener(int status = 404, bool answer = true)
      : status_(status), answer_(answer), acceptor_(ioc_) {
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpListener() {
    stopping_ = true;
    // Wake the accept call with a connection of our own; the acceptor is
    // closed only once the serving thread has left it (closing it under a
    // blocked accept is a race).
    boost::system::error_code ec;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket poke(ioc);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    acceptor_.close(ec);
    for (auto& t : held_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Waits until at least n requests arrived (or the time ran out).
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      if (!answer_) {
        // Keep the connection open, unanswered, until the listener goes.
        held_.emplace_back([this, socket] {
          while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        continue;
      }
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(*socket, buffer, request, ec);
      if (ec) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({std::string(request.method_string()), std::string(request.target()),
                             std::string(request[http::field::content_type]), request.body()});
      }
      cv_.notify_all();
      http::response<http::string_body> response{static_cast<http::status>(status_), 11};
      response.body() = "answer";
      response.prepare_payload();
      http::write(*socket, response, ec);
      socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  int status_;
  bool answer_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> held_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace config::testing

#endif  // ZEL_CONFIG_TESTING_HTTP_LISTENER_H_
