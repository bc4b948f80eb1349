// zelgameload: a load of game events against a running zel3core.
//
//   zelgameload -address 127.0.0.1:PORT [-tokens DATA/gameIntegrationTokens.json]
//               [-games 3] [-rate 30] [-state-rate 10] [-seconds 60] [-serial]
//               [-p99-ms 20]
//
// It binds, for each game LOADGAME1..N, colour handlers for two events at
// the game level and, for the first connected game-integration device, at
// the user level; then each game posts its two events in turn at the rate
// (events per second), while CS:GO and Dota 2 post their state at the state
// rate (with the tokens when given). -serial sends one game's events one
// at a time, as fast as they are answered, and no state posts.
//
// It prints the count, the failures (answers other than 200) and the
// latency figures per kind of post, and exits 1 when an answer was not 200
// or an event's 99th percentile exceeds -p99-ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tokensFile;
  int games = 3;
  double rate = 30;
  double stateRate = 10;
  int seconds = 60;
  bool serial = false;
  double p99Ms = 20;
};

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own; status 0 when the exchange
// failed.
Reply Exchange(const Options& o, const std::string& request) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port));
  ::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) {
      ::close(fd);
      return reply;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return reply;
  reply.status = std::atoi(answer.c_str() + 9);
  std::size_t head = answer.find("\r\n\r\n");
  if (head != std::string::npos) reply.body = answer.substr(head + 4);
  return reply;
}

Reply Post(const Options& o, const std::string& path, const std::string& body) {
  return Exchange(o, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

Reply Get(const Options& o, const std::string& path) {
  return Exchange(o, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Latencies of one kind of post.
class Figures {
 public:
  void Add(int status, double ms) {
    std::lock_guard lock(mu_);
    ms_.push_back(ms);
    if (status != 200) ++failures_;
  }
  // Prints the line; answers the 99th percentile.
  double Print(const char* name) {
    std::lock_guard lock(mu_);
    if (ms_.empty()) {
      std::printf("%-14s none\n", name);
      return 0;
    }
    std::sort(ms_.begin(), ms_.end());
    auto at = [&](double q) { return ms_[std::min(ms_.size() - 1, static_cast<std::size_t>(q * ms_.size()))]; };
    std::printf("%-14s %7zu posts, %zu not 200; ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", name, ms_.size(),
                failures_, at(0.50), at(0.90), at(0.99), ms_.back());
    return at(0.99);
  }
  std::size_t failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::vector<double> ms_;
  std::size_t failures_ = 0;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Posts made by `post(i)` at the rate until the end; each post's latency
// goes to the figures.
template <typename F>
void Paced(double rate, Clock::time_point end, Figures& figures, F post) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  Clock::time_point next = Clock::now();
  for (std::size_t i = 0; next < end; ++i, next += period) {
    std::this_thread::sleep_until(next);
    const Clock::time_point start = Clock::now();
    const int status = post(i);
    figures.Add(status, Since(start));
  }
}

std::string ColorHandler(int red, int green, int blue, const std::string& extra = "") {
  return R"({"mode":"color",)" + extra + R"("color":{"red":)" + std::to_string(red) + R"(,"green":)" +
         std::to_string(green) + R"(,"blue":)" + std::to_string(blue) + "}}";
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool Setup(const Options& o) {
  Reply devices = Get(o, "/game_integration_devices");
  std::smatch m;
  std::optional<std::string> pid;
  if (std::regex_search(devices.body, m, std::regex(R"re("product_id":(\d+),"name")re"))) pid = m[1];
  for (int g = 1; g <= o.games; ++g) {
    const std::string game = "LOADGAME" + std::to_string(g);
    std::string userEvents;
    for (const auto& [event, red] : {std::pair<std::string, int>{"HIT", 200}, {"MISS", 10}}) {
      Reply bound = Post(o, "/bind_game_event",
                         R"({"game":")" + game + R"(","event":")" + event + R"(","handlers":[)" +
                             ColorHandler(red, g, 0) + "]}");
      if (bound.status != 200) {
        std::fprintf(stderr, "zelgameload: binding %s %s: %d %s\n", game.c_str(), event.c_str(), bound.status,
                     bound.body.c_str());
        return false;
      }
      if (pid) {
        if (!userEvents.empty()) userEvents += ",";
        userEvents += R"({"event":")" + event + R"(","illumination_handler":{"handler":")" +
                      Escaped(ColorHandler(red, g, 1, R"("device-id":)" + *pid + ",")) +
                      R"("},"vibration_handler":{"handler":"{}"},"screen_handler":{"handler":"{}"}})";
      }
    }
    if (pid) {
      Reply user = Post(o, "/set_user_handlers",
                        R"({"game":")" + game + R"(","product_id":)" + *pid + R"(,"events":[)" + userEvents + "]}");
      if (user.status != 200 || user.body.find("error") != std::string::npos) {
        std::fprintf(stderr, "zelgameload: user handlers of %s: %d %s\n", game.c_str(), user.status,
                     user.body.c_str());
        return false;
      }
    }
  }
  if (!pid) std::fprintf(stderr, "zelgameload: no game-integration device: game-level handlers only\n");
  return true;
}

std::string StateBody(const std::string& tokens, std::size_t i) {
  std::string auth;
  // Compiled once: the posting threads would otherwise compile it at once,
  // and compiling fills the locale's shared narrowing cache without a lock.
  static const std::regex kTokens(R"re("key1":"(\w+)","key2":"(\w+)")re");
  std::smatch m;
  if (std::regex_search(tokens, m, kTokens)) {
    auth = R"("auth":{"key1":")" + m[1].str() + R"(","key2":")" + m[2].str() + R"("},)";
  }
  return "{" + auth + R"("provider":{"name":"load"},"map":{"round":)" + std::to_string(i) + "}}";
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelgameload -address HOST:PORT [-tokens FILE] [-games N] [-rate R] [-state-rate R] "
               "[-seconds S] [-serial] [-p99-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "-address") {
      const std::string address = value();
      const std::size_t colon = address.rfind(':');
      if (colon == std::string::npos) return Usage();
      o.host = address.substr(0, colon);
      o.port = std::atoi(address.c_str() + colon + 1);
    } else if (a == "-tokens") {
      o.tokensFile = value();
    } else if (a == "-games") {
      o.games = std::atoi(value().c_str());
    } else if (a == "-rate") {
      o.rate = std::atof(value().c_str());
    } else if (a == "-state-rate") {
      o.stateRate = std::atof(value().c_str());
    } else if (a == "-seconds") {
      o.seconds = std::atoi(value().c_str());
    } else if (a == "-serial") {
      o.serial = true;
    } else if (a == "-p99-ms") {
      o.p99Ms = std::atof(value().c_str());
    } else {
      return Usage();
    }
  }
  if (o.port <= 0 || o.games < 1 || o.games > 3 || o.rate <= 0 || o.stateRate <= 0 || o.seconds < 1) return Usage();
  std::string tokens;
  if (!o.tokensFile.empty()) {
    std::ifstream in(o.tokensFile);
    std::ostringstream text;
    text << in.rdbuf();
    tokens = text.str();
  }
  if (!Setup(o)) return 1;

  Figures events, states;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(o.seconds);
  auto event = [&](int g, std::size_t i) {
    const std::string game = "LOADGAME" + std::to_string(g);
    const char* name = i % 2 == 0 ? "HIT" : "MISS";
    return Post(o, "/game_event",
                R"({"game":")" + game + R"(","event":")" + name + R"(","data":{"value":)" + std::to_string(i % 100) +
                    "}}")
        .status;
  };
  if (o.serial) {
    for (std::size_t i = 0; Clock::now() < end; ++i) {
      const Clock::time_point start = Clock::now();
      const int status = event(1, i);
      events.Add(status, Since(start));
    }
  } else {
    std::vector<std::thread> threads;
    for (int g = 1; g <= o.games; ++g) {
      threads.emplace_back([&, g] { Paced(o.rate, end, events, [&](std::size_t i) { return event(g, i); }); });
    }
    for (const char* path : {"/csgo_game_event", "/dota2_game_event"}) {
      threads.emplace_back([&, path] {
        Paced(o.stateRate, end, states, [&](std::size_t i) { return Post(o, path, StateBody(tokens, i)).status; });
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const double p99 = events.Print(o.serial ? "events, serial" : "events");
  if (!o.serial) states.Print("state posts");
  const bool ok = events.failures() == 0 && states.failures() == 0 && p99 <= o.p99Ms;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
