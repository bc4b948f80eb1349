#include "utils/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>
#include "logger/source_location.h"
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/stacktrace.h"
#include "logger/logger.h"

namespace utils {
namespace {

constexpr std::size_t kTraceBufferBytes = 100000;
constexpr int kThrowFrames = 64;
constexpr int kThrowSites = 4;
constexpr auto kTerminateDelay = std::chrono::seconds(3);

// The stacks of the last few throws of this thread, keyed by the thrown
// object. A few, not one: a destructor run during unwinding may throw and
// catch on its own before the outer exception reaches its handler.
struct ThrowSite {
  const void* object;
  int first;  // frames[first] is the throw machinery
  int depth;
  void* frames[kThrowFrames];
};
thread_local ThrowSite t_sites[kThrowSites];
thread_local unsigned t_next_site;

}  // namespace

// thrower: the return address into the function that threw.
__attribute__((noinline)) void RecordThrowSite(const void* object, const void* thrower) {
  ThrowSite& site = t_sites[t_next_site % kThrowSites];
  ++t_next_site;
  site.object = object;
  site.depth = backtrace(site.frames, kThrowFrames);
  // Whatever comes before the throw machinery (this function, tools that
  // watch backtrace()) is left out.
  site.first = 0;
  for (int i = 1; i < site.depth; ++i) {
    if (site.frames[i] == thrower) {
      site.first = i - 1;
      break;
    }
  }
}

namespace {

// The address of the thrown object of an exception_ptr. The Itanium C++ ABI
// that this toolchain follows makes std::exception_ptr a single pointer to
// the thrown object.
const void* ThrownObject(const std::exception_ptr& exception) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&exception), sizeof object);
  return object;
}

std::optional<std::vector<void*>> FramesOfThrow(const std::exception_ptr& exception) {
  const void* object = ThrownObject(exception);
  for (int i = 0; i < kThrowSites; ++i) {
    // Newest first.
    const ThrowSite& site = t_sites[(t_next_site + kThrowSites - 1 - i) % kThrowSites];
    if (object != nullptr && site.object == object && site.depth > site.first) {
      return std::vector<void*>(site.frames + site.first, site.frames + site.depth);
    }
  }
  return std::nullopt;
}

std::optional<logger::Level> StackLevel(int level) {
  switch (level) {
    case 0: return logger::Level::kCritical;
    case 1: return logger::Level::kError;
    case 2: return logger::Level::kDebug;
    case 3: return logger::Level::kInfo;
    default: return std::nullopt;
  }
}

// frames[0] and frames[1] stand for the stack writer and its caller; like
// the header line they are left out of the record.
void WriteStackRecord(int howFarBack, logger::Level level, std::string_view prefix, std::vector<void*> frames,
                      const logger::SourceLocation& where) {
  if (!logger::Enabled(level)) return;
  constexpr int kSkippedLines = 5;
  const int keep = howFarBack > 0 ? howFarBack : 0;
  // Only the frames that can show up are looked up: two lines per call.
  const std::size_t needed_frames = static_cast<std::size_t>((kSkippedLines - 1 + keep + 1) / 2);
  if (frames.size() > needed_frames) frames.resize(needed_frames);
  std::string trace = base::TraceText(frames);
  if (trace.size() > kTraceBufferBytes) trace.resize(kTraceBufferBytes);

  std::string joined;
  int line_number = 0;
  int kept = 0;
  std::size_t start = 0;
  while (start <= trace.size() && kept < keep) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    if (line_number >= kSkippedLines) {
      joined += '\t';
      joined.append(trace, start, end - start);
      joined += "\r\n";
      ++kept;
    }
    ++line_number;
    start = end + 1;
  }
  logger::Log(level, fmt::format("{}\r\nStack trace:\r\n{}\r\n\r\n", prefix, joined), where);
}

__attribute__((noinline)) void HandlePanic(const std::exception_ptr& exception, std::string_view prefix,
                                           bool shouldTerminate) {
  const std::string value = PanicValueText(exception);
  const auto where = logger::SourceLocation::current();
  logger::Log(logger::Level::kInfo, fmt::format("CallWithPanicProtection panic recovery: {}\r\n", value), where);

  // This function and CallWithPanicProtection, then the throwing place.
  std::vector<void*> frames = base::CaptureFrames(0);
  if (auto thrown = FramesOfThrow(exception)) {
    frames.resize(std::min<std::size_t>(frames.size(), 2));
    frames.insert(frames.end(), thrown->begin(), thrown->end());
  }
  WriteStackRecord(10, logger::Level::kCritical, fmt::format("Run-time panic in {}: {}", prefix, value),
                   std::move(frames), where);

  if (!shouldTerminate) return;
  std::this_thread::sleep_for(kTerminateDelay);
  // Whatever the writers still hold is on disk before the process goes.
  logger::FlushLocal(std::chrono::seconds(1));
  std::rethrow_exception(exception);
}

}  // namespace

void CallWithPanicProtection(const std::function<void()>& f, std::string_view prefix, bool shouldTerminate) {
  try {
    if (f) f();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation is not a failure and must go on unwinding.
    throw;
  } catch (...) {
    HandlePanic(std::current_exception(), prefix, shouldTerminate);
  }
}

__attribute__((noinline)) void LogStack(int howFarBack, int level, std::string_view prefix) {
  std::optional<logger::Level> log_level = StackLevel(level);
  if (!log_level) return;
  // frames[0] is this function, frames[1] its caller.
  WriteStackRecord(howFarBack, *log_level, prefix, base::CaptureFrames(0), logger::SourceLocation::current());
}

std::string PanicValueText(const std::exception_ptr& exception) {
  if (!exception) return "nil";
  try {
    std::rethrow_exception(exception);
  } catch (const base::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "nil";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = fmt::format("exception of type {}", status == 0 && name ? name : type->name());
    std::free(name);
    return text;
  }
}

}  // namespace utils

// Every throw passes through here first, so the stack of the throwing place
// is known when the exception is caught. The definition in the program
// takes precedence over the C++ runtime's, which is then called.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void(_GLIBCXX_CDTOR_CALLABI* destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));
  static const Throw runtime_throw = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  utils::RecordThrowSite(object, __builtin_extract_return_addr(__builtin_return_address(0)));
  runtime_throw(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
