// Read-mostly tables the front end needs for its screens: the predefined
// colour and breathe sequences, and the feature introduction screens.
#ifndef ZEL_DB_COLOR_SEQUENCES_H_
#define ZEL_DB_COLOR_SEQUENCES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/color_sequence.h"
#include "domains/feature_splash_info.h"

namespace db {

// The sequences of one type ("color_sequence", "breathe_sequence") in
// ascending sequence_id; on failure an empty list and the error.
base::Result<std::vector<domains::ColorSequence>> GetColorSequencesOfType(std::string_view type);
base::Result<std::vector<domains::ColorSequence>> GetColorSequences();
base::Result<std::vector<domains::ColorSequence>> GetBreatheSequences();

// Every feature splash row, in the order the database yields them; on
// failure an empty list and the error.
base::Result<std::vector<domains::FeatureSplashInfo>> GetFeatureSplashInfos();

// Updates an existing row; a feature without a row changes nothing and is
// no error (rows are never inserted).
base::Error UpdateFeatureSplashInfo(std::string_view feature, std::int64_t shown, std::string_view version);

base::Result<domains::ColorSequence> transformToColorSequence(const Row& row);
base::Result<domains::FeatureSplashInfo> transformToFeatureSplashInfo(const Row& row);

}  // namespace db

#endif  // ZEL_DB_COLOR_SEQUENCES_H_
