// A record of two values, First and Second; the statement functions return
// two-column rows in it.
#ifndef ZEL_UTILS_PAIR_H_
#define ZEL_UTILS_PAIR_H_

namespace utils {

template <typename A, typename B>
struct Pair {
  A First{};
  B Second{};

  friend bool operator==(const Pair&, const Pair&) = default;
};

}  // namespace utils

#endif  // ZEL_UTILS_PAIR_H_
