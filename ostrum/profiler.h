// Call profiling: every application of a user function, primitive or
// special form takes a number from ProfileGUID and reports its start and end
// here. Records are written only while profiling is on; otherwise the
// counter increment is the whole cost of a call.
#ifndef ZEL_OSTRUM_PROFILER_H_
#define ZEL_OSTRUM_PROFILER_H_

#include <atomic>
#include <cstdint>
#include <string_view>

namespace ostrum {

// Call counter, incremented atomically by every application. (Both hidden:
// the executables link this library statically, and a hidden symbol is
// reached without the GOT on every call.)
extern std::atomic<std::int64_t> ProfileGUID [[gnu::visibility("hidden")]];
// Whether records are written.
extern std::atomic<bool> ProfileEnabled [[gnu::visibility("hidden")]];

// Resets the counter and switches profiling on. An empty name sends the
// records to standard output; any other name creates the file (truncating
// an existing one). A file that cannot be created raises LispPanic with
// "Profiler: NAME could not be opened." and leaves profiling off.
void StartProfiling(std::string_view file_name);
// Switches profiling off and closes the file, when one was opened.
void EndProfiling();

// Takes the next call number.
inline std::int64_t NextProfileGUID() { return ProfileGUID.fetch_add(1, std::memory_order_relaxed); }

// Writes one record to the profile output, as one piece of text. Kept out of line so that the
// disabled case stays an inline flag test.
void writeProfileRecord(std::string_view mode, std::string_view type, std::string_view name,
                        std::int64_t guid);

// The start and the end of a call; type is "func", "prim" or "form".
inline void ProfileEnter(std::string_view type, std::string_view name, std::int64_t guid) {
  if (ProfileEnabled.load(std::memory_order_relaxed)) writeProfileRecord("enter", type, name, guid);
}
inline void ProfileExit(std::string_view type, std::string_view name, std::int64_t guid) {
  if (ProfileEnabled.load(std::memory_order_relaxed)) writeProfileRecord("exit", type, name, guid);
}

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PROFILER_H_
