// The predefined colour and breathe sequences the front end offers for
// lighting.
#ifndef ZEL_MODELS_COLOR_SEQUENCE_COLOR_SEQUENCE_H_
#define ZEL_MODELS_COLOR_SEQUENCE_COLOR_SEQUENCE_H_

#include <vector>

#include "base/error.h"
#include "domains/color_sequence.h"

namespace models::color_sequence {

base::Result<std::vector<domains::ColorSequence>> GetAllColorSequences();
base::Result<std::vector<domains::ColorSequence>> GetAllBreatheSequences();

}  // namespace models::color_sequence

#endif  // ZEL_MODELS_COLOR_SEQUENCE_COLOR_SEQUENCE_H_
