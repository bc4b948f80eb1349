/*
 * Opens listening sockets, accepts clients and bounds how many are served at once. Open yields a
 * Listener, and AcceptConnections loops over it: take a slot in the ConnectionSet, accept, track
 * the descriptor, pass the connection on. ServeConnections puts a detached thread behind each
 * connection and gives the slot back when its handler returns. The accepting thread and the
 * serving threads share the set's counts, descriptors and waiting times under one mutex.
 */
#include "web/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/gc.h"

namespace web {
namespace asio = boost::asio;

namespace {

// IPv6 addresses get brackets so that the port's colon stands apart: ::1 with port 80 gives
// "[::1]:80". Families other than the two IP ones give "@".
std::string EndpointText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

// Shortages that can pass as other connections end. Accept sleeps before it tries again, because
// poll would report the client still in the queue at once and the loop would spin.
bool IsTemporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Errors that concern one client or one attempt, so Accept goes straight back to poll. EAGAIN
// comes up when the client left between poll and accept4.
bool IsRetryAcceptError(int e) {
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EAGAIN || e == EWOULDBLOCK;
}

}  // namespace

base::Result<std::shared_ptr<Listener>> Listener::Open(std::string_view addr) {
  asio::io_context io;
  boost::system::error_code ec;
  if (!addr.empty() && addr.front() == '/') {
    asio::local::stream_protocol::acceptor acceptor(io);
    asio::local::stream_protocol::endpoint endpoint{std::string(addr)};
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error(fmt::format("listen unix {}: {}", addr, ec.message()));
    // release takes the descriptor out of the acceptor, whose destructor would otherwise close it
    // on return.
    int fd = acceptor.release(ec);
    return std::shared_ptr<Listener>(new Listener(fd, std::string(addr), true));
  }
  // The last colon splits the address, so "[::1]:8080" gives "[::1]" and "8080"; the brackets come
  // off below. ":8080" leaves the host empty and listens on every IPv4 interface.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(fmt::format("listen tcp {}: missing port in address", addr));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, asio::ip::tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return base::Error(fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  }
  // Only the first address found is bound, even when a name resolves to several.
  asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind. It lets a restarted server bind while old connections on the port are
  // still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
  // Read back from the socket, because with port 0 the kernel has chosen the number that address()
  // must report.
  asio::ip::tcp::endpoint local = acceptor.local_endpoint(ec);
  std::string text = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  text += ":" + std::to_string(local.port());
  int fd = acceptor.release(ec);
  return std::shared_ptr<Listener>(new Listener(fd, std::move(text), false));
}

Listener::Listener(int fd, std::string address, bool unix_socket)
    : fd_(fd), address_(std::move(address)), unix_socket_(unix_socket) {
  // Without a pipe both ends stay -1, which Accept, Close and the destructor test for.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // If a client vanishes after poll reported it, a blocking accept4 would hang where the wake pipe
  // cannot reach it.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

Listener::~Listener() {
  Close();
  // The pipe outlives Close because a thread still in Accept may be polling its read end.
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Listener::Close() {
  // The exchange lets one caller through, so the descriptor is closed once. The flag is set before
  // the wake byte is written, so a woken Accept sees it.
  if (closed_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  // The descriptor itself is closed here; a thread blocked in Accept only
  // polls it together with the wake pipe, which is now readable.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Closing a unix socket leaves its file behind, and a later bind to the same path would fail.
  if (unix_socket_) ::unlink(address_.c_str());
}

base::Result<AcceptedConnection> Listener::Accept() {
  std::chrono::milliseconds backoff(5);
  for (;;) {
    if (closed_) return base::Error("use of closed network connection");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Close writes to the wake pipe, so an idle listener sleeps until a
    // connection or its close; only without the pipe does it look again
    // every second.
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 1000);
    if (closed_) return base::Error("use of closed network connection");
    if (n < 0 && errno != EINTR) return base::Error(std::strerror(errno));
    // Error and hang-up events go on to accept4 too, so that it reports the actual error.
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(5);
      return AcceptedConnection{fd, unix_socket_ ? std::string("@") : EndpointText(ss), nullptr, nullptr};
    }
    int e = errno;
    // Close makes accept4 fail as well; callers then get the closed message rather than the raw
    // errno text.
    if (closed_) return base::Error("use of closed network connection");
    if (IsRetryAcceptError(e)) continue;
    if (IsTemporaryAcceptError(e)) {
      // Out of descriptors or memory: wait for connections to end rather
      // than stop serving for good.
      std::this_thread::sleep_for(backoff);
      // Successive waits are 5, 10, 20 and so on to 640 ms, then 1000 ms each; a successful accept
      // starts again at 5.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    return base::Error(std::strerror(e));
  }
}

bool Listener::HasPending() const {
  pollfd fds = {fd_, POLLIN, 0};
  // The zero timeout matters: Acquire calls this with the set's mutex held.
  return ::poll(&fds, 1, 0) > 0 && (fds.revents & POLLIN) != 0;
}

void AcceptedConnection::Waiting() {
  if (fd >= 0 && set != nullptr) set->Waiting(fd);
}

void AcceptedConnection::Working() {
  if (fd >= 0 && set != nullptr) set->Working(fd);
}

bool AcceptedConnection::HandOver() {
  if (set == nullptr || handed_over == nullptr) return true;
  // A second call succeeds without counting the connection twice. Copies of the connection share
  // the flag, so the serving thread sees it although it gave its own copy away.
  if (handed_over->load()) return true;
  if (!set->HandOver(set->max_handed_over())) return false;
  handed_over->store(true);
  return true;
}

void AcceptedConnection::Finish() {
  if (fd < 0) return;
  // Once closed, the number may go to a new connection at once, and a shutdown meant for this one
  // would hit that one.
  if (set != nullptr) set->Untrack(fd);
  ::close(fd);
  fd = -1;
}

int AcceptedConnection::Detach() {
  int out = fd;
  // Only the descriptor leaves the set; the slot stays counted until it is released.
  if (fd >= 0 && set != nullptr) set->Untrack(fd);
  fd = -1;
  return out;
}

bool ConnectionSet::Acquire(int max_connections, const std::function<bool()>& stop,
                            const std::function<bool()>& pending) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A cap of zero or less means no limit.
  while (max_connections > 0 && active_ >= max_connections) {
    if (stop()) return false;
    if (waiting_count_ > 0 && pending && pending()) {
      // The descriptor is still open: Untrack (which comes before close)
      // needs this lock.
      int oldest = -1;
      // Picks the earliest start: if descriptor 7 began to wait at 10 s and 9 at 4 s, 9 goes.
      // waiting_count_ above zero ensures that one is found.
      for (std::size_t fd = 0; fd < waiting_since_.size(); ++fd) {
        if (waiting_since_[fd] == kNotWaiting) continue;
        if (oldest < 0 || waiting_since_[fd] < waiting_since_[static_cast<std::size_t>(oldest)]) {
          oldest = static_cast<int>(fd);
        }
      }
      ::shutdown(oldest, SHUT_RDWR);
      // Unmarked at once so that the next round picks another. The slot itself comes free only
      // when the connection's owner releases it.
      StopWaiting(oldest);
    }
    // Neither a new client nor a closed listener signals cv_, so both are looked at again every 50
    // ms.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (stop()) return false;
  ++active_;
  return true;
}

void ConnectionSet::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  --active_;
  cv_.notify_all();
}

void ConnectionSet::ReleaseHandedOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  --handed_over_;
  cv_.notify_all();
}

bool ConnectionSet::HandOver(int max_handed_over) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before either count changes, so a refused connection keeps its HTTP slot. Zero or less
  // means no cap.
  if (max_handed_over > 0 && handed_over_ >= max_handed_over) return false;
  ++handed_over_;
  --active_;
  cv_.notify_all();
  return true;
}

void ConnectionSet::Waiting(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An untracked descriptor is ignored, as no later Untrack would clear its mark.
  if (fds_.count(fd) == 0) return;
  const std::size_t i = static_cast<std::size_t>(fd);
  if (i >= waiting_since_.size()) waiting_since_.resize(i + 1, kNotWaiting);
  // Repeated calls restart the waiting time but count the connection once.
  if (waiting_since_[i] == kNotWaiting) ++waiting_count_;
  waiting_since_[i] = Clock::now();
}

void ConnectionSet::Working(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  StopWaiting(fd);
}

// The caller holds mutex_. Repeated calls for one descriptor lower the count only once.
void ConnectionSet::StopWaiting(int fd) {
  const std::size_t i = static_cast<std::size_t>(fd);
  if (fd < 0 || i >= waiting_since_.size() || waiting_since_[i] == kNotWaiting) return;
  waiting_since_[i] = kNotWaiting;
  --waiting_count_;
}

void ConnectionSet::Track(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  fds_.insert(fd);
}

void ConnectionSet::Untrack(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  fds_.erase(fd);
  StopWaiting(fd);
}

void ConnectionSet::ShutdownAllAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Repeated each round to reach connections tracked since the last one. The descriptors are not
    // closed here, since their owners still do that.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    if (active_ == 0 && handed_over_ == 0) return;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

base::Error AcceptConnections(Listener& listener, ConnectionSet& connections, int max_connections,
                              const std::function<void(AcceptedConnection)>& take) {
  for (;;) {
    // The slot is taken before accepting, so clients over the cap stay in the kernel's queue.
    if (!connections.Acquire(max_connections, [&] { return listener.closed(); },
                             [&] { return listener.HasPending(); })) {
      return base::Error("use of closed network connection");
    }
    base::Result<AcceptedConnection> accepted = listener.Accept();
    if (!accepted.ok()) {
      // A slot kept here would make ShutdownAllAndWait wait forever.
      connections.Release();
      return accepted.error;
    }
    AcceptedConnection c = std::move(accepted.value);
    c.set = &connections;
    c.handed_over = std::make_shared<std::atomic<bool>>(false);
    connections.Track(c.fd);
    take(std::move(c));
  }
}

base::Error ServeConnections(Listener& listener, ConnectionSet& connections, int max_connections,
                             std::function<void(AcceptedConnection)> serve) {
  // Detached threads may outlive this call, so they share ownership of the handler. The set is
  // captured by reference and has to outlive them.
  auto shared_serve = std::make_shared<std::function<void(AcceptedConnection)>>(std::move(serve));
  return AcceptConnections(listener, connections, max_connections, [&](AcceptedConnection c) {
    const int fd = c.fd;
    try {
      base::gc::StartThread([shared_serve, &connections, c]() mutable {
        // Copied before c is moved into the handler, because the flag is read after it returns.
        std::shared_ptr<std::atomic<bool>> handed_over = c.handed_over;
        (*shared_serve)(std::move(c));
        if (handed_over->load()) {
          connections.ReleaseHandedOver();
        } else {
          connections.Release();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this client, keep serving the others.
      connections.Untrack(fd);
      ::close(fd);
      connections.Release();
    }
  });
}

}  // namespace web
