// Line formats of the writers, in local time.
#ifndef ZEL_LOGGER_FORMAT_H_
#define ZEL_LOGGER_FORMAT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

// "[12/31/26 23:59:58] [EROR] message\n"
void AppendConsoleLine(const Record& record, std::string* out);

// "[2026/12/31 23:59:58 UTC] [EROR] (ns::Function:12) message\n"
void AppendFileLine(const Record& record, std::string* out);

// The interpreter's log: "2026/12/31 23:59:58 message", with a line feed
// added unless the message ends with one.
std::string InterpreterLine(std::chrono::system_clock::time_point time, std::string_view message);

}  // namespace logger

#endif  // ZEL_LOGGER_FORMAT_H_
