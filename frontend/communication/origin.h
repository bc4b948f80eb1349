// The origin rule of the WebSocket channel and the API routes, which the
// web framework's diagnostic paths share (web/origin.h).
#ifndef ZEL_FRONTEND_COMMUNICATION_ORIGIN_H_
#define ZEL_FRONTEND_COMMUNICATION_ORIGIN_H_

#include "web/origin.h"

namespace frontend::communication {

using web::IsFileOrigin;
using web::OriginScheme;

}  // namespace frontend::communication

#endif  // ZEL_FRONTEND_COMMUNICATION_ORIGIN_H_
