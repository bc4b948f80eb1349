// Whether a feature introduction screen has been shown, and for which
// version.
#ifndef ZEL_DOMAINS_FEATURE_SPLASH_INFO_H_
#define ZEL_DOMAINS_FEATURE_SPLASH_INFO_H_

#include <cstdint>
#include <string>

namespace domains {

// Moves one feature's splash record to and from JSON, where writing replaces the target with a
// fresh object and reading gives each missing key its default.
struct FeatureSplashInfo {
  std::string Feature;
  std::int64_t Shown = 0;
  std::string Version;

  friend bool operator==(const FeatureSplashInfo&, const FeatureSplashInfo&) = default;
};

template <typename Json>
void to_json(Json& j, const FeatureSplashInfo& f) {
  j = Json::object();
  j["feature"] = f.Feature;
  j["shown"] = f.Shown;
  j["version"] = f.Version;
}

template <typename Json>
void from_json(const Json& j, FeatureSplashInfo& f) {
  f.Feature = j.value("feature", std::string());
  // Shown travels as a number, so a missing key reads as 0, the same as the member's default.
  f.Shown = j.value("shown", std::int64_t{0});
  f.Version = j.value("version", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_FEATURE_SPLASH_INFO_H_
