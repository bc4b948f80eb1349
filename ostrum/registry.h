// The primitive registry: hosts and the interpreter bind native primitives
// and special forms by name in the global environment. The last
// registration of a name wins.
#ifndef ZEL_OSTRUM_REGISTRY_H_
#define ZEL_OSTRUM_REGISTRY_H_

#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "ostrum/primitive.h"

namespace ostrum {

void MakePrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body);
void MakeRestrictedPrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body);
void MakeSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body);
void MakeRestrictedSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body);

// Marks the primitives now bound to these names in the global environment
// as ones whose bodies only read their argument list: they keep neither the
// list nor its cells (in a value they return, store or hand on), only the
// argument values. Such a primitive gets its arguments in a list on the
// caller's stack, which spares the busiest calls an allocation per
// argument. Names bound to anything else are passed over.
void MarkArgumentsBorrowed(std::initializer_list<std::string_view> names);

// Gives the plain primitive now bound to the name in the global environment
// a body for two Integer values, which must give what its general body gives
// for them (a new cell for a number). A name bound to anything else is
// passed over.
void SetIntegerPairBody(std::string_view name, IntegerPairBody body);

// Marks the special form now bound to the name in the global environment
// as `if`: its application runs EvalConditional (eval.h) in place of a call
// of its body, which must do the same. A name bound to anything else is
// passed over.
void MarkConditional(std::string_view name);

// Whether the arity text accepts the count ("*", "2", ">=1", "1|2", "(1,3)").
bool checkArgumentCount(std::string_view arity, long count);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_REGISTRY_H_
