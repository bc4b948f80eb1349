// For end-to-end tests that read what the service printed: its background
// tasks may log records on the console at any moment, between the lines the
// test looks for. This takes them out.
#ifndef ZEL_LOGGER_CONSOLE_TESTING_H_
#define ZEL_LOGGER_CONSOLE_TESTING_H_

#include <cctype>
#include <string>
#include <string_view>

namespace logger::testing {

// Whether a line starts like a console record: "[MM/DD/YY HH:MM:SS] [LEVL] ".
inline bool IsConsoleRecordLine(std::string_view line) {
  const std::string_view shape = "[00/00/00 00:00:00] [AAAA] ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (want == '0' && !std::isdigit(c)) return false;
    if (want == 'A' && !std::isupper(c)) return false;
    if (want != '0' && want != 'A' && line[i] != want) return false;
  }
  return true;
}

// The text without console records. A record is "<prefix>message\n": the
// service's messages end in "\r\n" (so the record's lines end in "\r" and an
// empty line follows) or in "\n" (an empty line follows) or in nothing.
inline std::string WithoutConsoleRecords(std::string_view text) {
  std::string out;
  enum { kText, kRecordLines, kRecordEnd } state = kText;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, next - start);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    const bool carriage_return = !bare.empty() && bare.back() == '\r';
    if (state == kRecordLines && carriage_return) {
      // Another line of the record's message.
    } else if (state != kText && bare.empty()) {
      state = kText;  // the line feed the console adds after the message
    } else if (IsConsoleRecordLine(bare)) {
      state = carriage_return ? kRecordLines : kRecordEnd;
    } else {
      state = kText;
      out += line;
    }
    start = next;
  }
  return out;
}

}  // namespace logger::testing

#endif  // ZEL_LOGGER_CONSOLE_TESTING_H_
