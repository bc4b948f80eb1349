#include "ostrum/profiler.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace ostrum {

std::atomic<std::int64_t> ProfileGUID{0};
std::atomic<bool> ProfileEnabled{false};

void writeProfileRecord(std::string_view mode, std::string_view type, std::string_view name,
                        std::int64_t guid) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string record = fmt::format("{{time: {} guid: {} mode: '{} type: '{} name: '{}}}\n", now, guid,
                                   mode, type, name);
  // One write per record, so records of concurrent tasks do not mix.
  std::fwrite(record.data(), 1, record.size(), stdout);
}

}  // namespace ostrum
