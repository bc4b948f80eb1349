// `format`: the directive-driven text builder of the Lisp dialect.
//
// Directives: "~A" (display form) and "~S" (printed form), padded with
// blanks to a width, after the text or, with "@", before it; "~%" newlines;
// "~~" tildes; "~" before a newline skips it and the white space after it
// ("~@" puts one newline in its place). A count comes before the "@" and
// the directive character: decimal digits, "#" (the arguments left) or "V"
// (taken from the arguments).
#ifndef ZEL_OSTRUM_FORMAT_H_
#define ZEL_OSTRUM_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

// Counts larger than this (a width, a number of newlines or of tildes) are
// refused: a count written into the control text or taken from a Lisp value
// must not make one call build gigabytes of blanks.
inline constexpr std::int64_t kMaxFormatCount = std::int64_t{1} << 20;
// The most bytes of padding, newlines and tildes one call produces in all.
inline constexpr std::int64_t kMaxFormatGeneratedBytes = std::int64_t{1} << 26;

// The text that the control string and the arguments (a list) make, or the
// first error; nothing is produced when any part fails.
base::Result<std::string> FormatText(std::string_view control, Data* args);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FORMAT_H_
