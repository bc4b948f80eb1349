// The service's own Lisp primitives, registered in the interpreter's global
// environment after the interpreter's (a name registered here replaces the
// interpreter's primitive of that name):
//
//   make-global             (restricted) binds a name globally to nil
//   exec                    (restricted) starts a program from the
//                           interactive loop without waiting for it
//   rand-intn               a random integer in [0, max)
//   map-with-nil-on-error   maps a function over lists; a failing call
//                           gives nil and the rest still run
//   devour-but-log-error    special form: an error becomes nil, logged
//   devour-but-log-panic    special form: a panic becomes nil, logged
//
// and the two text-rendering primitives of text_rendering.h.
#ifndef ZEL_UTILS_LISP_PRIMITIVES_H_
#define ZEL_UTILS_LISP_PRIMITIVES_H_

#include <cstdint>

namespace utils {

// At most this many calls per map-with-nil-on-error.
inline constexpr std::int64_t kMapWithNilOnErrorLimit = 30000;

// Registers the six general primitives, then the text-rendering ones. The
// interpreter must have initialised.
void RegisterHostPrimitives();

}  // namespace utils

#endif  // ZEL_UTILS_LISP_PRIMITIVES_H_
