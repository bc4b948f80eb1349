/*
 * Turns a record or an interpreter message into one entry: a local-time prefix, the message bytes
 * unchanged, and a closing line feed. The two Append functions add to the caller's string, so
 * several records can share one buffer.
 */
#include "logger/format.h"

#include <fmt/format.h>

#include <ctime>

namespace logger {
namespace {

// localtime_r fills the caller's struct, so concurrent callers share no buffer.
std::tm LocalTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

void AppendConsoleLine(const Record& record, std::string* out) {
  const std::tm t = LocalTime(record.time);
  // tm_mon counts from 0 and tm_year from 1900: December 2026 is 11 and 126, printed as 12 and 26.
  fmt::format_to(std::back_inserter(*out), "[{:02}/{:02}/{:02} {:02}:{:02}:{:02}] [{}] ", t.tm_mon + 1,
                 t.tm_mday, t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec, ShortName(record.level));
  out->append(record.message);
  out->push_back('\n');
}

void AppendFileLine(const Record& record, std::string* out) {
  const std::tm t = LocalTime(record.time);
  char zone[16] = "";
  // strftime returns 0 when the name does not fit, which leaves the contents of zone undefined.
  if (std::strftime(zone, sizeof zone, "%Z", &t) == 0) zone[0] = '\0';
  fmt::format_to(std::back_inserter(*out), "[{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}] [{}] ({}) ",
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, zone,
                 ShortName(record.level), record.Source());
  out->append(record.message);
  out->push_back('\n');
}

std::string InterpreterLine(std::chrono::system_clock::time_point time, std::string_view message) {
  const std::tm t = LocalTime(time);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1,
                                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace logger
