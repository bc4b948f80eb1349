// The zelhid developer tool over the library's C interface:
//   zelhid list                          connection reports, then the interfaces
//   zelhid watch COUNT [SECONDS]         connection reports until COUNT arrived
//   zelhid send HANDLE PROTOCOL read|write|command HEX...
//                                        runs a chunk stream, prints status and reply
//   zelhid control SOCKET COMMAND...     one command to a simulated bus's control socket
// With ZEL_HID_SCENARIO set, the library uses that simulated bus.
#ifndef ZEL_DEVICELIB_TOOL_ZELHID_H_
#define ZEL_DEVICELIB_TOOL_ZELHID_H_

#include <ostream>

namespace devicelib::tool {

// Exit status: 0 success, 1 failure (a non-zero library status, a refused
// control command, a time-out), 2 wrong usage.
int RunZelhid(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace devicelib::tool

#endif  // ZEL_DEVICELIB_TOOL_ZELHID_H_
