// The primitive registry: hosts and the interpreter bind native primitives
// and special forms by name in the global environment. The last
// registration of a name wins.
#ifndef ZEL_OSTRUM_REGISTRY_H_
#define ZEL_OSTRUM_REGISTRY_H_

#include <string_view>

#include "base/error.h"
#include "ostrum/primitive.h"

namespace ostrum {

void MakePrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body);
void MakeRestrictedPrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body);
void MakeSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body);
void MakeRestrictedSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body);

// Whether the arity text accepts the count ("*", "2", ">=1", "1|2", "(1,3)").
bool checkArgumentCount(std::string_view arity, long count);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_REGISTRY_H_
