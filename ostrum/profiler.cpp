#include "ostrum/profiler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ostrum/panic.h"

namespace ostrum {

std::atomic<std::int64_t> ProfileGUID [[gnu::visibility("hidden")]]{0};
std::atomic<bool> ProfileEnabled [[gnu::visibility("hidden")]]{false};

namespace {

// The output file; -1 means standard output. Writers hold the lock shared,
// so the file is never closed (and its descriptor reused) under a writer.
std::shared_mutex output_mutex;
int profile_output = -1;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;  // write errors on the profile output are ignored
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void CloseOutputLocked() {
  if (profile_output >= 0) ::close(profile_output);
  profile_output = -1;
}

}  // namespace

void StartProfiling(std::string_view file_name) {
  int fd = -1;
  if (!file_name.empty()) {
    std::string path(file_name);
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Panic(fmt::format("Profiler: {} could not be opened.", file_name));
  }
  std::unique_lock lock(output_mutex);
  ProfileGUID.store(0);
  CloseOutputLocked();
  profile_output = fd;
  ProfileEnabled.store(true);
}

void EndProfiling() {
  std::unique_lock lock(output_mutex);
  ProfileEnabled.store(false);
  CloseOutputLocked();
}

void writeProfileRecord(std::string_view mode, std::string_view type, std::string_view name,
                        std::int64_t guid) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string record = fmt::format("{{time: {} guid: {} mode: '{} type: '{} name: '{}}}\n", now, guid,
                                   mode, type, name);
  std::shared_lock lock(output_mutex);
  if (!ProfileEnabled.load(std::memory_order_relaxed)) return;  // ended meanwhile
  if (profile_output >= 0) {
    WriteAll(profile_output, record);
  } else {
    // One stdio call per record keeps records of concurrent tasks whole.
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace ostrum
