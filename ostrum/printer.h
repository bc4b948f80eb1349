// The printed form of cells (what the interactive loop shows and error
// messages embed) and the display form (strings without quotes).
//
// Cyclic structures print once round: a list whose spine loops back ends in
// " ...", and an element that refers back to a list or frame being printed
// prints as "...". Nesting deeper than kMaxNestingDepth prints as "...".
#ifndef ZEL_OSTRUM_PRINTER_H_
#define ZEL_OSTRUM_PRINTER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "ostrum/data.h"

namespace ostrum {

std::string String(const Data* d);
std::string PrintString(const Data* d);
std::string escapeQuotes(std::string_view text);
void printDashes(long count);
// The text of a single-precision float, "1.0", "1e+06.0", "NaN.0".
std::string FloatText(float value);
// Room for the longest text FloatBaseText writes.
inline constexpr std::size_t kFloatBaseTextSize = 32;
// The float's text as FloatText gives it, but without the ".0" that
// FloatText adds to a text holding no point ("2", "1e+06", "NaN"): written
// to `out`, which has room for kFloatBaseTextSize bytes; the length is
// returned.
std::size_t FloatBaseText(float value, char* out);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PRINTER_H_
