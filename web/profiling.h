// The four diagnostic paths the HTTP front always serves:
//  /debug/pprof/cmdline  the process's command line, arguments separated by NUL
//  /debug/pprof/profile  CPU time used by each thread over ?seconds=N (30)
//  /debug/pprof/heap     collected heap and process memory figures
//  /debug/pprof/symbol   function names for program addresses ("0x..+0x..")
#ifndef ZEL_WEB_PROFILING_H_
#define ZEL_WEB_PROFILING_H_

#include <string_view>

#include "web/request.h"
#include "web/response_writer.h"

namespace web {

bool IsProfilingPath(std::string_view path);
void ServeProfiling(ResponseWriter& w, Request& r);

}  // namespace web

#endif  // ZEL_WEB_PROFILING_H_
