/*
 * Appends timestamped lines to one file descriptor guarded by mu_. Open installs the descriptor,
 * WriteLine writes through it, and Close syncs it and sets it back to -1, the state in which lines
 * are dropped.
 */
#include "logger/interpreter_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logger/format.h"

namespace logger {

InterpreterLog::~InterpreterLog() { Close(); }

base::Error InterpreterLog::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, since later calls may overwrite errno.
    const int saved = errno;
    return base::Error::Format("open {}: {} (errno {})", path, std::strerror(saved), saved);
  }
  // A failed open has returned by now, so the previous file stays in use.
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void InterpreterLog::WriteLine(std::string_view message) {
  const std::string line = InterpreterLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take just part of the line; holding mu_ across the loop keeps lines from mixing.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void InterpreterLog::Close() {
  std::lock_guard lock(mu_);
  // Makes a second Close, such as the destructor's, do nothing.
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
}

bool InterpreterLog::is_open() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

InterpreterLog& TheInterpreterLog() {
  // Never destroyed: interpreter tasks may still log while the process ends.
  static InterpreterLog* log = new InterpreterLog();
  return *log;
}

InterpreterLogSink InterpreterLogSinkFunction() {
  return [](std::string_view message) { TheInterpreterLog().WriteLine(message); };
}

}  // namespace logger
