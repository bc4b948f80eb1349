// Small builders for tests that make cells without the reader.
#ifndef ZEL_OSTRUM_TESTING_CELLS_H_
#define ZEL_OSTRUM_TESTING_CELLS_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "ostrum/data.h"
#include "ostrum/symbols.h"

namespace ostrum::testing {

inline Data* I(std::int64_t v) { return MakeIntegerCell(v); }
inline Data* F(float v) { return MakeFloatCell(v); }
inline Data* S(std::string_view name) { return Intern(name); }
inline Data* Str(std::string_view text) { return MakeStringCell(text); }
inline Data* L(std::initializer_list<Data*> cells) { return InternalMakeList(cells); }
// A dotted list: the cells, then the tail.
inline Data* Dotted(std::initializer_list<Data*> cells, Data* tail) {
  return ArrayToListWithTail(std::span<Data* const>(cells.begin(), cells.size()), tail);
}
inline Data* Pair(Data* key, Data* value) { return NewAlistPairCell(key, value); }
// An association list of the pairs, in order.
inline Data* AL(std::initializer_list<std::pair<Data*, Data*>> pairs) {
  Data* result = nullptr;
  for (auto it = std::rbegin(pairs); it != std::rend(pairs); ++it) {
    result = NewAlistCell(Pair(it->first, it->second), result);
  }
  return result;
}

}  // namespace ostrum::testing

#endif  // ZEL_OSTRUM_TESTING_CELLS_H_
