// Stack traces of the calling thread, as text: a header line naming the
// thread, then two lines per active call, innermost first: the function
// (with its parameter types), then a tab and the source file and line (or
// the module and offset when the module has no line information).
#ifndef ZEL_BASE_STACKTRACE_H_
#define ZEL_BASE_STACKTRACE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace base {

// The return addresses of the active calls, innermost first, starting with
// the caller of CaptureFrames after skipping `skip` more calls.
std::vector<void*> CaptureFrames(int skip = 0);

// The trace text of the given frames, under the header of the calling
// thread ("thread 1234 [running]:"). Each line ends with a line feed except
// the last.
std::string TraceText(const std::vector<void*>& frames);

// The name of the function containing the address and its source place
// ("file:line", or "module+0x1f" without line information).
struct FrameInfo {
  std::string function;
  std::string place;
};
FrameInfo DescribeFrame(void* address, bool is_return_address);

}  // namespace base

#endif  // ZEL_BASE_STACKTRACE_H_
