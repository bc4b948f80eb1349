// The interpreter's own log file ("ostrum-log.txt"): one open file for the
// life of the process, written line by line from whichever task logs.
//
// The interpreter keeps a list of extra sinks for its log lines; the sink
// that writes this file is InterpreterLogSink().
#ifndef ZEL_LOGGER_INTERPRETER_LOG_H_
#define ZEL_LOGGER_INTERPRETER_LOG_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logger {

// An interpreter log sink: takes one formatted message and writes it with
// its own line decoration.
using InterpreterLogSink = std::function<void(std::string_view message)>;

class InterpreterLog {
 public:
  InterpreterLog() = default;
  ~InterpreterLog();
  InterpreterLog(const InterpreterLog&) = delete;
  InterpreterLog& operator=(const InterpreterLog&) = delete;

  // Opens path for appending, creating it with permissions 0600 when
  // missing. A file that was open is closed first.
  base::Error Open(const std::string& path);

  // Writes "YYYY/MM/DD hh:mm:ss message", adding a line feed unless the
  // message ends with one. Without an open file the line is lost.
  void WriteLine(std::string_view message);

  // Flushes the file to disk and closes it; later lines are lost.
  void Close();

  bool is_open() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
};

// The process-wide interpreter log.
InterpreterLog& TheInterpreterLog();

// A sink writing to the process-wide interpreter log.
InterpreterLogSink InterpreterLogSinkFunction();

}  // namespace logger

#endif  // ZEL_LOGGER_INTERPRETER_LOG_H_
