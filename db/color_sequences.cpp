/*
 * Reads the colour and breathe sequences and the feature splash rows, and updates the latter.
 * QueryRows runs a select and passes rows to one of the two transform functions, which make domain
 * records of them. The colour and breathe getters share one query and differ only in the type they
 * bind.
 */
#include "db/color_sequences.h"

#include "db/statements.h"

namespace db {

base::Result<domains::ColorSequence> transformToColorSequence(const Row& row) {
  domains::ColorSequence s;
  // Scan fills its arguments by position, so their order must follow the select list in
  // GetColorSequencesOfType.
  base::Error err = row.Scan(s.SequenceId, s.BackgroundImage, s.Data, s.CustomGradientData);
  return base::Result<domains::ColorSequence>(std::move(s), err);
}

base::Result<domains::FeatureSplashInfo> transformToFeatureSplashInfo(const Row& row) {
  domains::FeatureSplashInfo f;
  base::Error err = row.Scan(f.Feature, f.Shown, f.Version);
  return base::Result<domains::FeatureSplashInfo>(std::move(f), err);
}

base::Result<std::vector<domains::ColorSequence>> GetColorSequencesOfType(std::string_view type) {
  auto r = QueryRows<domains::ColorSequence>(
      "select sequence_id, background_image, data, custom_gradient_data from color_sequences where type = ? "
      "order by sequence_id",
      Params(type), transformToColorSequence);
  // Rows read before the failure are dropped, so a caller never takes a partial list for a full
  // one.
  if (r.error.failed()) r.value.clear();
  return r;
}

base::Result<std::vector<domains::ColorSequence>> GetColorSequences() {
  return GetColorSequencesOfType("color_sequence");
}

base::Result<std::vector<domains::ColorSequence>> GetBreatheSequences() {
  return GetColorSequencesOfType("breathe_sequence");
}

base::Result<std::vector<domains::FeatureSplashInfo>> GetFeatureSplashInfos() {
  auto r = QueryRows<domains::FeatureSplashInfo>("select feature, shown, version from feature_splash_info", {},
                                                 transformToFeatureSplashInfo);
  if (r.error.failed()) r.value.clear();
  return r;
}

base::Error UpdateFeatureSplashInfo(std::string_view feature, std::int64_t shown, std::string_view version) {
  // The feature is bound last because its placeholder stands in the where clause.
  return UpdateQuery("update feature_splash_info set shown = ?, version = ? where feature = ?",
                     Params(shown, version, feature));
}

}  // namespace db
