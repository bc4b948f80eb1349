/*
 * Passes both requests straight to the database layer and hands back its results and errors
 * unchanged; nothing is checked or cached here.
 */
#include "models/feature_splash_info/feature_splash_info.h"

#include "db/color_sequences.h"

namespace models::feature_splash_info {

base::Result<std::vector<domains::FeatureSplashInfo>> GetFeatureSplashInfos() {
  return db::GetFeatureSplashInfos();
}

base::Error SetFeatureSplashInfo(std::string_view feature, std::int64_t shown, std::string_view version) {
  return db::UpdateFeatureSplashInfo(feature, shown, version);
}

}  // namespace models::feature_splash_info
