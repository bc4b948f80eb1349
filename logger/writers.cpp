#include "logger/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/format.h"

namespace logger {
namespace {

// Writes all of data, going on after partial writes and interruptions.
bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LineWriter::LineWriter() : queue_(kQueueCapacity, RecordQueue::WhenFull::kWait) {}

LineWriter::~LineWriter() {
  // Derived destructors call Close() while their Output is still usable;
  // this is the last guard.
  Close();
}

void LineWriter::Start() { thread_ = std::thread([this] { Run(); }); }

void LineWriter::LogWrite(const std::shared_ptr<const Record>& record) { queue_.Push(record); }

void LineWriter::Close() {
  if (closed_.exchange(true)) return;
  queue_.Close();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::Flush(std::chrono::milliseconds timeout) { return queue_.WaitHandled(timeout); }

void LineWriter::Run() {
  std::string lines;
  while (true) {
    auto batch = queue_.PopAll();
    if (batch.empty()) return;
    lines.clear();
    for (const auto& record : batch) Format(*record, &lines);
    Output(lines);
    queue_.Done(batch.size());
  }
}

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd) { Start(); }

ConsoleWriter::~ConsoleWriter() { Close(); }

void ConsoleWriter::Format(const Record& record, std::string* out) { AppendConsoleLine(record, out); }

void ConsoleWriter::Output(const std::string& lines) {
  // Standard output is shared with printf-style output of other modules;
  // flush theirs first so the order on the console stays close to the truth.
  if (fd_ == 1) std::fflush(stdout);
  WriteAll(fd_, lines);
}

FileWriter::FileWriter(std::string path) : path_(std::move(path)) {
  EnsureOpen();
  Start();
}

FileWriter::~FileWriter() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::EnsureOpen() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd_ < 0) {
    if (!reported_failure_) {
      reported_failure_ = true;
      std::fprintf(stderr, "log file %s cannot be opened: %s\n", path_.c_str(), std::strerror(errno));
    }
    return false;
  }
  return true;
}

void FileWriter::Format(const Record& record, std::string* out) { AppendFileLine(record, out); }

void FileWriter::Output(const std::string& lines) {
  if (!EnsureOpen()) return;
  WriteAll(fd_, lines);
}

}  // namespace logger
