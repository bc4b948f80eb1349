/*
 * Passes the stored colour and breathe sequences on from the database, errors included, without
 * caching or filtering them.
 */
#include "models/color_sequence/color_sequence.h"

#include "db/color_sequences.h"

namespace models::color_sequence {

base::Result<std::vector<domains::ColorSequence>> GetAllColorSequences() { return db::GetColorSequences(); }
base::Result<std::vector<domains::ColorSequence>> GetAllBreatheSequences() { return db::GetBreatheSequences(); }

}  // namespace models::color_sequence
