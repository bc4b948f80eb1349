// A locale the user can choose, with its language name in the current
// locale.
#ifndef ZEL_DOMAINS_SUPPORTED_LOCALE_H_
#define ZEL_DOMAINS_SUPPORTED_LOCALE_H_

#include <string>

namespace domains {

struct SupportedLocale {
  std::string Iso;
  std::string Language;

  friend bool operator==(const SupportedLocale&, const SupportedLocale&) = default;
};

template <typename Json>
void to_json(Json& j, const SupportedLocale& l) {
  j = Json::object();
  j["iso"] = l.Iso;
  j["language"] = l.Language;
}

template <typename Json>
void from_json(const Json& j, SupportedLocale& l) {
  l.Iso = j.value("iso", std::string());
  l.Language = j.value("language", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_SUPPORTED_LOCALE_H_
