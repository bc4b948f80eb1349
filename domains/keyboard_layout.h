// The keyboard input source the front-end client reports: the operating
// system's id of it, as the client reads it.
#ifndef ZEL_DOMAINS_KEYBOARD_LAYOUT_H_
#define ZEL_DOMAINS_KEYBOARD_LAYOUT_H_

#include <string>

namespace domains {

struct KeyboardLayout {
  std::string Region;

  friend bool operator==(const KeyboardLayout&, const KeyboardLayout&) = default;
};

template <typename Json>
void to_json(Json& j, const KeyboardLayout& k) {
  j = Json::object();
  j["region"] = k.Region;
}

template <typename Json>
void from_json(const Json& j, KeyboardLayout& k) {
  k.Region = j.value("region", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_KEYBOARD_LAYOUT_H_
