// The four diagnostic paths the HTTP front always serves:
//  /debug/pprof/cmdline  the process's command line, arguments separated by NUL
//  /debug/pprof/profile  CPU time used by each thread over ?seconds=N (30,
//                        at most 30; one profile at a time, else 503)
//  /debug/pprof/heap     collected heap and process memory figures
//  /debug/pprof/symbol   function names for program addresses ("0x..+0x..")
#ifndef ZEL_WEB_PROFILING_H_
#define ZEL_WEB_PROFILING_H_

#include <chrono>
#include <functional>
#include <string_view>

#include "web/request.h"
#include "web/response_writer.h"

namespace web {

inline constexpr long kMaxProfileSeconds = 30;

bool IsProfilingPath(std::string_view path);
// Requests with an Origin that is not a file page are refused with 403.
void ServeProfiling(ResponseWriter& w, Request& r);

// Replaces the wait of a profile over its duration (empty: sleep).
using ProfileWait = std::function<void(std::chrono::seconds)>;
void SetProfileWaitForTesting(ProfileWait wait);

}  // namespace web

#endif  // ZEL_WEB_PROFILING_H_
