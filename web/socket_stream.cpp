/*
 * Gives blocking-style reads and writes a time limit: each operation tries the system call first,
 * and only when the kernel says it would block does it sleep in poll and try again. Both
 * directions share one wait helper, which turns a fixed end time into poll timeouts. Failures
 * travel in the error code, so a returned count has meaning only while that code is clear.
 */
#include "web/socket_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace web {

SocketStream::SocketStream(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool SocketStream::Wait(short events, Clock::time_point limit, boost::system::error_code& ec) {
  for (;;) {
    auto now = Clock::now();
    if (now >= limit) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    // The extra millisecond makes up for the cast rounding down: with 0.4 ms left, poll gets 1
    // instead of 0, which would spin until the limit passes.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
    pollfd p{fd_, events, 0};
    // Capped at an hour so that a far-off limit fits an int; the loop simply polls again.
    int n = ::poll(&p, 1, remaining > 3600000 ? 3600000 : static_cast<int>(remaining));
    // Hangups and socket errors also end the wait as ready; the following recv or send reports
    // them.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

bool SocketStream::WaitReadable(std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  return Wait(POLLIN, Clock::now() + timeout, ec);
}

std::size_t SocketStream::ReadSome(void* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    auto limit = Clock::now() + progress_timeout_;
    // The earlier limit wins. The progress limit starts anew at each wait, the read deadline does
    // not.
    if (read_deadline_ < limit) limit = read_deadline_;
    if (!Wait(POLLIN, limit, ec)) return 0;
  }
}

std::size_t SocketStream::WriteSome(const void* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!Wait(POLLOUT, Clock::now() + progress_timeout_, ec)) return 0;
  }
}

boost::system::error_code SocketStream::WriteAll(std::string_view bytes) {
  boost::system::error_code ec;
  while (!bytes.empty()) {
    std::size_t n = WriteSome(bytes.data(), bytes.size(), ec);
    if (ec) return ec;
    bytes.remove_prefix(n);
  }
  return ec;
}

}  // namespace web
