// How long a macro recording waits for the next input event before it
// stops by itself.
#ifndef ZEL_DOMAINS_MACRO_RECORDING_OPTIONS_H_
#define ZEL_DOMAINS_MACRO_RECORDING_OPTIONS_H_

#include <cstdint>

namespace domains {

struct MacroRecordingOptions {
  std::int64_t Timeout = 0;  // seconds

  friend bool operator==(const MacroRecordingOptions&, const MacroRecordingOptions&) = default;
};

template <typename Json>
void to_json(Json& j, const MacroRecordingOptions& o) {
  j = Json::object();
  j["timeout"] = o.Timeout;
}

template <typename Json>
void from_json(const Json& j, MacroRecordingOptions& o) {
  o.Timeout = j.value("timeout", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_MACRO_RECORDING_OPTIONS_H_
