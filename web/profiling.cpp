/*
 * Answers diagnostic requests about the running process: its command line, CPU time per thread,
 * memory figures and symbol names. ServeProfiling checks the origin and picks the handler; a path
 * it does not recognize goes to Symbol, so IsProfilingPath is the test to make first. The figures
 * come from /proc/self and the garbage collector. A CPU profile is the difference between two
 * samples of thread times taken around a wait.
 */
#include "web/profiling.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/gc.h"
#include "web/origin.h"

namespace web {
namespace {

// How the profile waits out its duration; tests replace it.
std::mutex g_wait_mutex;
ProfileWait g_profile_wait;

void WaitFor(std::chrono::seconds duration) {
  ProfileWait wait;
  {
    // The function is copied under the lock and called outside it, so a long wait does not block
    // SetProfileWaitForTesting.
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    wait = g_profile_wait;
  }
  if (wait) {
    wait(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// A profile holds a worker for its whole duration: one at a time.
std::atomic<bool> g_profiling{false};

// A file that cannot be opened reads as empty. The stream is read to its end because files under
// /proc report no useful size.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ThreadTimes {
  std::string name;
  // User plus system time, in units of sysconf(_SC_CLK_TCK) per second.
  long ticks = 0;
};

std::map<int, ThreadTimes> SampleThreads() {
  std::map<int, ThreadTimes> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int tid = std::atoi(e->d_name);
    std::string stat = ReadFile(fmt::format("/proc/self/task/{}/stat", tid));
    // The name may itself hold blanks and parentheses, so it runs from the first "(" to the last
    // ")": "12 (a) b) S" gives "a) b". A thread that ended since readdir reads as empty and is
    // skipped.
    std::size_t open = stat.find('(');
    std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadTimes t;
    t.name = stat.substr(open + 1, close - open - 1);
    // Skipping two characters passes the ")" and the blank, so the first word read is field 3 of
    // the line, and fields 14 and 15 are the user and system ticks.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) {
        stime = std::atol(field.c_str());
        break;
      }
    }
    t.ticks = utime + stime;
    out[tid] = t;
  }
  ::closedir(dir);
  return out;
}

void Cmdline(ResponseWriter& w) {
  std::string cmdline = ReadFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL. Only the last is dropped; those between arguments
  // stay in the answer.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(cmdline);
}

void Profile(ResponseWriter& w, Request& r) {
  r.ParseForm();
  long seconds = 0;
  auto it = r.form.find("seconds");
  if (it != r.form.end() && !it->second.empty()) seconds = std::atol(it->second.front().c_str());
  // atol gives 0 for text that is no number, so "abc", "0" and "-5" all mean 30 seconds.
  if (seconds <= 0) seconds = 30;
  seconds = std::min<long>(seconds, kMaxProfileSeconds);
  // The exchange both tests and claims the flag, so two requests arriving together cannot both
  // start.
  if (g_profiling.exchange(true)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Retry-After", std::to_string(seconds));
    w.WriteHeader(503);
    w.Write("a profile is already running\n");
    return;
  }
  std::map<int, ThreadTimes> before = SampleThreads();
  WaitFor(std::chrono::seconds(seconds));
  std::map<int, ThreadTimes> after = SampleThreads();
  g_profiling.store(false);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  struct Row {
    int tid;
    std::string name;
    double cpu;
  };
  std::vector<Row> rows;
  double total = 0;
  // Threads that ended during the wait are missing from the result, and those that began during it
  // count from zero. With 100 ticks a second, 250 ticks before and 400 after make 1.50 s.
  for (const auto& [tid, t] : after) {
    long start = 0;
    if (auto b = before.find(tid); b != before.end()) start = b->second.ticks;
    double cpu = static_cast<double>(t.ticks - start) / tick;
    total += cpu;
    rows.push_back(Row{tid, t.name, cpu});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  std::string out = fmt::format("cpu profile: {} s, {:.2f} s of CPU time in {} threads\n", seconds, total,
                                rows.size());
  for (const Row& row : rows) out += fmt::format("{:10.2f} s  {:>7}  {}\n", row.cpu, row.tid, row.name);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(out);
}

void Heap(ResponseWriter& w) {
  std::string out;
  out += fmt::format("collected heap: {} bytes\n", GC_get_heap_size());
  out += fmt::format("collected heap free: {} bytes\n", GC_get_free_bytes());
  out += fmt::format("collected since start: {} bytes\n", GC_get_total_bytes());
  out += fmt::format("collections: {}\n", GC_get_gc_no());
  out += fmt::format("resident: {} bytes\n", base::gc::ResidentBytes());
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    // Matches by prefix, so lines such as VmRSS, RssAnon and Threads are kept as the kernel wrote
    // them.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      out += line + "\n";
    }
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(out);
}

void Symbol(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string query = r.method == "POST" ? r.body : r.url.raw_query;
  if (query.empty()) {
    w.Write("num_symbols: 1\n");
    return;
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < query.size()) {
    // Addresses are separated by "+": "0x4010+0x4020" makes two words. After the last one pos
    // moves to the end, which stops the loop.
    std::size_t plus = query.find('+', pos);
    std::string word = query.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    pos = plus == std::string::npos ? query.size() : plus + 1;
    std::string_view digits = word;
    if (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X") digits.remove_prefix(2);
    std::uintptr_t address = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), address, 16);
    // The whole word must be hexadecimal; "40zz" is skipped rather than read as 0x40.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // The result is allocated with malloc, hence the free below, which accepts null. For names
    // that are not mangled C++ the status is not zero and the raw name is printed.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += fmt::format("{:#x} {}\n", address, status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
  }
  w.Write(out);
}

}  // namespace

bool IsProfilingPath(std::string_view path) {
  return path == "/debug/pprof/cmdline" || path == "/debug/pprof/profile" || path == "/debug/pprof/heap" ||
         path == "/debug/pprof/symbol";
}

void SetProfileWaitForTesting(ProfileWait wait) {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  g_profile_wait = std::move(wait);
}

void ServeProfiling(ResponseWriter& w, Request& r) {
  // What a browser page from elsewhere may not reach, like the API.
  if (r.header.Has("Origin") && !IsFileOrigin(r.header.Get("Origin"))) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("Forbidden");
    return;
  }
  const std::string& path = r.url.path;
  if (path == "/debug/pprof/cmdline") {
    Cmdline(w);
  } else if (path == "/debug/pprof/profile") {
    Profile(w, r);
  } else if (path == "/debug/pprof/heap") {
    Heap(w);
  } else {
    Symbol(w, r);
  }
}

}  // namespace web
