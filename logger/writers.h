// The console and file writers. Each has a queue and a task of its own; a
// caller waits only while the queue is full, so nothing is lost.
#ifndef ZEL_LOGGER_WRITERS_H_
#define ZEL_LOGGER_WRITERS_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "logger/record_queue.h"

namespace logger {

// Base of the writers that turn records into lines on a file descriptor.
class LineWriter : public Writer {
 public:
  ~LineWriter() override;
  void LogWrite(const std::shared_ptr<const Record>& record) override;
  void Close() override;
  bool Flush(std::chrono::milliseconds timeout) override;

 protected:
  static constexpr std::size_t kQueueCapacity = 1024;
  LineWriter();
  // Starts the task; called by the derived constructor once it is ready.
  void Start();
  virtual void Format(const Record& record, std::string* out) = 0;
  virtual void Output(const std::string& lines) = 0;

 private:
  void Run();

  RecordQueue queue_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

// Lines "[MM/DD/YY hh:mm:ss] [LEVL] message" on a file descriptor (standard
// output unless told otherwise). The descriptor is not closed.
class ConsoleWriter : public LineWriter {
 public:
  explicit ConsoleWriter(int fd = 1);
  ~ConsoleWriter() override;

 protected:
  void Format(const Record& record, std::string* out) override;
  void Output(const std::string& lines) override;

 private:
  int fd_;
};

// Lines "[YYYY/MM/DD hh:mm:ss ZONE] [LEVL] (source) message" appended to a
// file, created with permissions 0660 when missing. A file that cannot be
// opened is tried again with the next records; its records are dropped
// meanwhile and the failure is told once on standard error.
class FileWriter : public LineWriter {
 public:
  explicit FileWriter(std::string path);
  ~FileWriter() override;

  const std::string& path() const { return path_; }

 protected:
  void Format(const Record& record, std::string* out) override;
  void Output(const std::string& lines) override;

 private:
  bool EnsureOpen();

  std::string path_;
  int fd_ = -1;
  bool reported_failure_ = false;
};

}  // namespace logger

#endif  // ZEL_LOGGER_WRITERS_H_
