// Which feature introduction screens exist, and whether each has been shown
// and for which version.
#ifndef ZEL_MODELS_FEATURE_SPLASH_INFO_FEATURE_SPLASH_INFO_H_
#define ZEL_MODELS_FEATURE_SPLASH_INFO_FEATURE_SPLASH_INFO_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domains/feature_splash_info.h"

namespace models::feature_splash_info {

base::Result<std::vector<domains::FeatureSplashInfo>> GetFeatureSplashInfos();

// Records the screen of an existing feature as shown (or not) for a
// version; an unknown feature changes nothing.
base::Error SetFeatureSplashInfo(std::string_view feature, std::int64_t shown, std::string_view version);

}  // namespace models::feature_splash_info

#endif  // ZEL_MODELS_FEATURE_SPLASH_INFO_FEATURE_SPLASH_INFO_H_
