// A scripted HTTP server on 127.0.0.1 for the tests of the service's web
// clients: it records every request (method, target, headers, body) and
// answers each with what the test's script says: a status and a body, or no
// answer at all until the server goes away. Each connection is served on a
// thread of its own, so a script may hold one answer until another request
// has arrived. The server itself lives in testing/fake_server.cpp (library
// utils_https_testing), so the tests that use it do not compile Asio and
// Beast.
#ifndef ZEL_UTILS_HTTPS_TESTING_FAKE_SERVER_H_
#define ZEL_UTILS_HTTPS_TESTING_FAKE_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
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

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Answers in turn; when they run out, the script (or 404) answers.
  void Queue(Answer answer);
  void SetScript(Script script);

  std::vector<Recorded> requests();
  // Blocks until at least n requests arrived; false after the time-out
  // (a safety net for a broken test, never a timing assumption).
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace utils::https::testing

#endif  // ZEL_UTILS_HTTPS_TESTING_FAKE_SERVER_H_
