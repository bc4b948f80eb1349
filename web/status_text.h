// Reason phrases of HTTP/1.1 status codes.
#ifndef ZEL_WEB_STATUS_TEXT_H_
#define ZEL_WEB_STATUS_TEXT_H_

#include <string_view>

namespace web {

// The phrase for 100, 101, 200-206, 300-305, 307, 400-417 and 500-505; the
// empty text for any other status.
std::string_view StatusText(int status);

}  // namespace web

#endif  // ZEL_WEB_STATUS_TEXT_H_
