// The data of a WebSocket event, as a declaration only: headers that pass
// it along (the outgoing model) do not need the JSON library's whole header.
#ifndef ZEL_FRONTEND_COMMUNICATION_DATA_H_
#define ZEL_FRONTEND_COMMUNICATION_DATA_H_

#include <nlohmann/json_fwd.hpp>

namespace frontend::communication {

// Any JSON value. Records keep their members in declaration order; tables
// keyed by text are plain JSON objects.
using Data = nlohmann::ordered_json;

}  // namespace frontend::communication

#endif  // ZEL_FRONTEND_COMMUNICATION_DATA_H_
