// Small helpers shared by the primitive bodies of the list, set,
// association-list and predicate families.
#ifndef ZEL_OSTRUM_PRIMS_COMMON_H_
#define ZEL_OSTRUM_PRIMS_COMMON_H_

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "ostrum/data.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/frame.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"

namespace ostrum::prims {

// The argument at position 1, 2, 3... of a primitive's argument list.
// Argument lists are short and fresh, so a plain walk does.
inline Data* Arg(const Data* args, int position) {
  const Data* cell = args;
  for (int i = 1; i < position && cell != nullptr; ++i) cell = Cdr(cell);
  return Car(cell);
}

// How many arguments the list holds (an empty list cell holds none).
inline std::int64_t ArgCount(const Data* args) { return Length(args); }

inline bool IsType(const Data* d, Type t) { return d != nullptr && d->type == t; }

// The type tests of the primitive families.
inline bool IsInteger(const Data* d) { return IsType(d, IntegerType); }
inline bool IsFloat(const Data* d) { return IsType(d, FloatType); }
inline bool IsNumber(const Data* d) { return IsInteger(d) || IsFloat(d); }
inline bool IsString(const Data* d) { return IsType(d, StringType); }

// A list argument: the absent cell, a List or an Association List.
inline bool IsListArg(const Data* d) {
  return d == nullptr || d->type == ListType || d->type == AlistType;
}

// What the higher-order primitives accept as a function.
inline bool IsCallable(const Data* d) {
  return d != nullptr && (d->type == FunctionType || d->type == PrimitiveType);
}

// Reports a failure whose message embeds the printed form of a value.
inline base::Result<Data*> FailShowing(std::string_view format, const Data* shown,
                                       SymbolTableFrame* env) {
  return Fail(fmt::format(fmt::runtime(format), String(shown)), env);
}

// Whether changing `target` in place from `env` would change a value of
// trusted code outside the sandbox `env` is in: the code of a function made
// there, or a value reachable from a global binding (data.h). Such a change
// is refused with RefuseCodeChange.
inline bool ChangesForeignCode(const Data* target, const SymbolTableFrame* env) {
  if (env == nullptr || !env->IsRestricted()) return false;
  if (target != nullptr && target->type == FrameType && target->frame != nullptr && target->frame->IsCode()) {
    return true;
  }
  return IsCode(target);
}
inline base::Result<Data*> RefuseCodeChange(std::string_view primitive, SymbolTableFrame* env) {
  return Fail(fmt::format("{} cannot change a value that belongs to code outside this restricted environment.",
                          primitive),
              env);
}

// The most elements a primitive builds into one new list. Beyond it the
// request cannot be met in memory (or walks a cycle without end); refusing
// is better than dying of exhausted memory half-way.
inline constexpr std::int64_t kMaxBuiltListLength = std::int64_t{1} << 26;
// The same for the bytes of one new string.
inline constexpr std::size_t kMaxBuiltTextLength = std::size_t{1} << 26;  // 64 MiB

// The cells visited by a walk that starts at `list` and steps by cdr while
// the cell is not nil: the spine's cons cells (each once on a cyclic spine),
// then a non-nil atom that ends an improper list (whose car reads as
// absent). The cars of these cells are the list's elements.
inline CellVector WalkedCells(Data* list) {
  SpineShape shape = MeasureSpine(list);
  CellVector cells;
  cells.reserve(static_cast<std::size_t>(shape.cells) + 1);
  Data* cell = list;
  for (std::int64_t i = 0; i < shape.cells; ++i) {
    cells.push_back(cell);
    cell = Cdr(cell);
  }
  if (!shape.cyclic && !NilP(cell)) cells.push_back(cell);
  return cells;
}

// The cell reached from `list` by stepping by cdr `steps` times, stopping
// early at a nil cell. A cyclic spine is followed round its cycle
// arithmetically, so huge counts cost no more than one measurement.
inline Data* CellAfterSteps(Data* list, std::int64_t steps) {
  constexpr std::int64_t kShortWalk = 1 << 16;
  if (steps > kShortWalk) {
    SpineShape shape = MeasureSpine(list);
    if (!shape.cyclic) {
      // Past the spine only its terminating cell and the absent cell after it.
      if (steps > shape.cells + 1) steps = shape.cells + 1;
    } else if (steps >= shape.lead) {
      steps = shape.lead + (steps - shape.lead) % (shape.cells - shape.lead);
    }
  }
  Data* cell = list;
  for (std::int64_t i = 0; i < steps && !NilP(cell); ++i) cell = Cdr(cell);
  return cell;
}

}  // namespace ostrum::prims

#endif  // ZEL_OSTRUM_PRIMS_COMMON_H_
