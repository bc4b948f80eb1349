#include "base/stacktrace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace base {
namespace {

constexpr int kMaxFrames = 128;

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string text(demangled);
  std::free(demangled);
  return text;
}

// One view of the process's modules with their symbols and line tables,
// shared by all traces. The library is not safe for concurrent use of one
// handle, hence the lock; it is only taken while a trace is written.
class Symbolizer {
 public:
  FrameInfo Describe(std::uintptr_t address) {
    std::lock_guard lock(mu_);
    Dwfl_Module* module = FindModule(address);
    if (module == nullptr) return {"??", fmt::format("0x{:x}", address)};
    FrameInfo info;
    const char* symbol = dwfl_module_addrname(module, address);
    info.function = symbol != nullptr ? Demangle(symbol) : "??";
    int line = 0;
    const char* file = nullptr;
    if (Dwfl_Line* l = dwfl_module_getsrc(module, address)) {
      file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    }
    if (file != nullptr) {
      info.place = fmt::format("{}:{}", file, line);
    } else {
      Dwarf_Addr start = 0;
      const char* name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
      info.place = fmt::format("{}+0x{:x}", name != nullptr ? name : "??", address - start);
    }
    return info;
  }

 private:
  Dwfl_Module* FindModule(std::uintptr_t address) {
    if (dwfl_ == nullptr) Report();
    Dwfl_Module* module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, address) : nullptr;
    if (module == nullptr && dwfl_ != nullptr) {
      // A library loaded since the last look: read the module list again.
      Report();
      module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, address) : nullptr;
    }
    return module;
  }

  void Report() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
  char* debuginfo_path_ = nullptr;
  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfo_path_};
};

Symbolizer& TheSymbolizer() {
  static Symbolizer* symbolizer = new Symbolizer();
  return *symbolizer;
}

}  // namespace

__attribute__((noinline)) std::vector<void*> CaptureFrames(int skip) {
  void* buffer[kMaxFrames];
  const int n = backtrace(buffer, kMaxFrames);
  // The trace starts with this function, or with frames of a tool that
  // watches backtrace(); the caller's frame is the one our return address
  // points into.
  void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 0;
  while (first < n && buffer[first] != caller) ++first;
  if (first == n) first = 1;
  first += skip > 0 ? skip : 0;
  if (first > n) first = n;
  return std::vector<void*>(buffer + first, buffer + n);
}

FrameInfo DescribeFrame(void* address, bool is_return_address) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  // A return address points after the call; the call itself is one byte
  // before, which keeps the line right for calls that end a function.
  if (is_return_address && pc > 0) --pc;
  return TheSymbolizer().Describe(pc);
}

std::string TraceText(const std::vector<void*>& frames) {
  std::string text = fmt::format("thread {} [running]:", gettid());
  for (void* frame : frames) {
    FrameInfo info = DescribeFrame(frame, true);
    text += '\n';
    text += info.function;
    text += "\n\t";
    text += info.place;
  }
  return text;
}

}  // namespace base
