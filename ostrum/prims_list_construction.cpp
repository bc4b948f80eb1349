// Building, measuring, reshaping and sorting lists, and changing lists and
// variables in place.
#include <cstddef>
#include <span>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/prims_common.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using prims::Arg;
using prims::ChangesForeignCode;
using prims::RefuseCodeChange;
using prims::IsListArg;
using prims::IsType;
using Result = base::Result<Data*>;

// The elements of a list: the cars of the cells walked while not nil.
CellVector Elements(Data* list) { return ToArray(list); }

Result ListImpl(Data* args, SymbolTableFrame*) { return args; }

Result MakeListImpl(Data* args, SymbolTableFrame* env) {
  Data* count = Arg(args, 1);
  if (!IsType(count, IntegerType)) return Fail("make-list requires a integer as it's first argument.", env);
  if (count->integer < 0) return Fail("make-list requires a non-negative integer as it's first argument.", env);
  if (count->integer > prims::kMaxBuiltListLength) return Fail("make-list count is too large.", env);
  if (count->integer == 0) return {nullptr};
  Data* fill = prims::ArgCount(args) >= 2 ? Arg(args, 2) : nullptr;
  Data* result = nullptr;
  for (std::int64_t i = 0; i < count->integer; ++i) {
    result = NewListCell(fill == nullptr ? NewEmptyList() : fill, result);
  }
  return result;
}

Result ListLengthImpl(Data* args, SymbolTableFrame*) { return MakeIntegerCell(Length(Arg(args, 1))); }

Result ConsImpl(Data* args, SymbolTableFrame*) { return NewListCell(Arg(args, 1), Arg(args, 2)); }

Result ConsStarImpl(Data* args, SymbolTableFrame*) {
  CellVector values = Elements(args);
  if (values.empty()) return {nullptr};
  Data* tail = values.back();
  return ArrayToListWithTail(std::span<Data* const>(values.data(), values.size() - 1), tail);
}

Result ReverseImpl(Data* args, SymbolTableFrame*) { return Reverse(Arg(args, 1)); }
Result FlattenImpl(Data* args, SymbolTableFrame*) { return Flatten(Arg(args, 1)); }
Result RecursiveFlattenImpl(Data* args, SymbolTableFrame*) { return RecursiveFlatten(Arg(args, 1)); }
Result CopyImpl(Data* args, SymbolTableFrame*) { return Copy(Arg(args, 1)); }

Result AppendImpl(Data* args, SymbolTableFrame* env) {
  CellVector arguments = Elements(args);
  // Measured before anything is built: repeated appending doubles a list.
  std::int64_t total = 0;
  for (Data* argument : arguments) {
    total += IsListArg(argument) ? MeasureSpine(argument).cells + 1 : 1;
    if (total > prims::kMaxBuiltListLength) {
      return Fail(fmt::format("append would make a list of more than {} elements.", prims::kMaxBuiltListLength),
                  env);
    }
  }
  CellVector all;
  for (Data* argument : arguments) {
    if (IsListArg(argument)) {
      CellVector elements = Elements(argument);
      all.insert(all.end(), elements.begin(), elements.end());
    } else {
      all.push_back(argument);
    }
  }
  if (all.empty()) return {nullptr};
  return ArrayToList(all);
}

// Whether the value is a list whose spine ends in nil without looping: the
// only kind that has a last cell to extend.
bool IsProperList(Data* list) {
  if (NilP(list)) return true;
  if (!IsListArg(list)) return false;
  SpineShape shape = MeasureSpine(list);
  if (shape.cyclic) return false;
  Data* cell = list;
  for (std::int64_t i = 0; i < shape.cells; ++i) {
    if (!IsListArg(cell)) return false;
    cell = Cdr(cell);
  }
  return NilP(cell);
}

// Whether binding the symbol from `env` would rebind a name bound outside
// the restricted environment `env` is in.
bool RebindsOutside(const Data* symbol, const SymbolTableFrame* env) {
  if (env == nullptr || !env->IsRestricted()) return false;
  for (const SymbolTableFrame* e = env; e != nullptr; e = e->Parent()) {
    if (e->findBindingInLocalFrameFor(symbol) != nullptr) return !e->IsRestricted();
  }
  return false;
}

Result AppendBangImpl(Data* forms, SymbolTableFrame* env) {
  Data* place = Arg(forms, 1);
  Result list = Eval(place, env);
  if (!list.ok()) return list;
  Result value = Eval(Arg(forms, 2), env);
  if (!value.ok()) return value;
  // An improper or cyclic list has no last cell to extend; saying so beats
  // returning the list unchanged as if the value had been added.
  if (!IsProperList(list.value)) return Fail("append! requires a proper list as it's first argument.", env);
  // An empty list is not changed (the result is the value's list).
  if (NotNilP(list.value) && ChangesForeignCode(LastCellOfProperList(list.value), env)) {
    return RefuseCodeChange("append!", env);
  }
  // The place is rebound to the longer list, which for an empty one is a
  // new list: from a sandbox, only a place of its own.
  if (IsType(place, SymbolType) && RebindsOutside(place, env)) return RefuseCodeChange("append!", env);
  Data* result = IsListArg(value.value) || NilP(value.value) ? AppendBangList(list.value, value.value)
                                                               : AppendBang(list.value, value.value);
  if (IsType(place, SymbolType)) env->BindTo(place, result);
  return result;
}

Result PartitionImpl(Data* args, SymbolTableFrame* env) {
  Data* how = Arg(args, 1);
  if (!IsType(how, IntegerType) && !prims::IsCallable(how)) {
    return Fail("partition requires an integer or function as it's first argument.", env);
  }
  Data* list = Arg(args, 2);
  if (!IsListArg(list)) return Fail("partition requires a list as it's second argument.", env);
  if (IsType(how, IntegerType)) {
    std::int64_t size = how->integer;
    if (size < 1) return Fail("partition requires a non negative clump size.", env);
    CellVector clumps;
    CellVector clump;
    for (Data* element : Elements(list)) {
      if (static_cast<std::int64_t>(clump.size()) >= size) {
        clumps.push_back(ArrayToList(clump));
        clump.clear();
      }
      clump.push_back(element);
    }
    if (!clump.empty()) clumps.push_back(ArrayToList(clump));
    if (clumps.empty()) return {nullptr};
    return ArrayToList(clumps);
  }
  CellVector chosen;
  CellVector others;
  for (Data* element : Elements(list)) {
    Result verdict = ApplyWithoutEval(how, InternalMakeList({element}), env);
    if (!verdict.ok()) return verdict;
    (BooleanValue(verdict.value) ? chosen : others).push_back(element);
  }
  return InternalMakeList({ArrayToList(chosen), ArrayToList(others)});
}

Result SublistImpl(Data* args, SymbolTableFrame* env) {
  Data* list = Arg(args, 1);
  if (!IsListArg(list)) return Fail("sublist requires a list as it's first argument.", env);
  Data* start = Arg(args, 2);
  if (!IsType(start, IntegerType)) return Fail("sublist requires a number as it's second argument (start).", env);
  if (start->integer < 1) return Fail("sublist requires positive indecies.", env);
  Data* end = Arg(args, 3);
  if (!IsType(end, IntegerType)) return Fail("sublist requires a number as it's third argument (end).", env);
  if (end->integer < 1) return Fail("sublist requires positive indecies.", env);
  if (start->integer >= end->integer) return {nullptr};
  if (end->integer - start->integer > prims::kMaxBuiltListLength && MeasureSpine(list).cyclic) {
    return Fail("sublist cannot collect that many elements of a cyclic list.", env);
  }
  Data* cell = prims::CellAfterSteps(list, start->integer - 1);
  CellVector elements;
  for (std::int64_t position = start->integer; position < end->integer && !NilP(cell); ++position) {
    elements.push_back(Car(cell));
    cell = Cdr(cell);
  }
  if (elements.empty()) return {nullptr};
  return ArrayToList(elements);
}

// Top-down merge sort: split at half (rounded down), sort left, then right,
// then merge; a left element goes first only when the comparator says true
// for it against the right one. It sorts the cells of a fresh list by
// relinking them, so sorting allocates nothing beyond the list it returns.
class MergeSorter {
 public:
  MergeSorter(Data* comparator, SymbolTableFrame* env) : comparator_(comparator), env_(env) {}

  // Sorts the `count` cells from `cursor` on, leaves `cursor` at the cell
  // after them, and gives the first cell of the sorted run (whose last cell
  // ends the run).
  base::Result<Data*> SortRun(Data*& cursor, std::int64_t count) {
    if (count == 1) {
      Data* cell = cursor;
      cursor = Cdr(cell);
      cell->cons.cdr.store(nullptr, std::memory_order_relaxed);
      return cell;
    }
    base::Result<Data*> left = SortRun(cursor, count / 2);
    if (!left.ok()) return left;
    base::Result<Data*> right = SortRun(cursor, count - count / 2);
    if (!right.ok()) return right;
    return Merge(left.value, right.value);
  }

 private:
  base::Result<Data*> Merge(Data* left, Data* right) {
    Data* head = nullptr;
    Data* last = nullptr;
    auto append = [&head, &last](Data* cell) {
      if (last == nullptr) {
        head = cell;
      } else {
        last->cons.cdr.store(cell, std::memory_order_relaxed);
      }
      last = cell;
    };
    while (left != nullptr && right != nullptr) {
      Result verdict = Compare(Car(left), Car(right));
      if (!verdict.ok()) return verdict;
      Data*& taken = BooleanValue(verdict.value) ? left : right;
      Data* cell = taken;
      taken = Cdr(cell);
      append(cell);
    }
    append(left != nullptr ? left : right);
    return head;
  }

  Result Compare(Data* a, Data* b) {
    Data* values[] = {a, b};
    return ApplyToValues(comparator_, values, env_);
  }

  Data* comparator_;
  SymbolTableFrame* env_;
};

Result SortImpl(Data* args, SymbolTableFrame* env) {
  Data* list = Arg(args, 1);
  if (!IsListArg(list)) return Fail("sort requires a list as it's first argument.", env);
  Data* comparator = Arg(args, 2);
  if (!prims::IsCallable(comparator)) {
    return Fail("sort requires a function or primitive as it's second argument.", env);
  }
  std::int64_t count = 0;
  Data* cursor = ToFreshList(list, count);
  if (count == 0) return {nullptr};
  base::Result<Data*> sorted = MergeSorter(comparator, env).SortRun(cursor, count);
  if (!sorted.ok()) return {nullptr, sorted.error};
  // Absent elements were compared as they are, and are listed as empty lists.
  for (Data* cell = sorted.value; cell != nullptr; cell = Cdr(cell)) {
    if (Car(cell) == nullptr) cell->cons.car.store(NewEmptyList(), std::memory_order_relaxed);
  }
  return sorted;
}

// ---- Mutators (special forms) ----------------------------------------------

Result SetVarImpl(Data* forms, SymbolTableFrame* env) {
  Data* symbol = Arg(forms, 1);
  if (!IsType(symbol, SymbolType)) {
    return Fail("set! requires a raw (unevaluated) symbol as it's first argument.", env);
  }
  Result value = Eval(Arg(forms, 2), env);
  if (!value.ok()) return value;
  return env->SetTo(symbol, value.value);
}

// A pair that may be changed in place: any list, association-list or pair
// cell, an empty list cell included (so the separate cells of (make-list n)
// can each be filled), except the empty list bound to the global nil:
// writing into it would change what nil means everywhere.
bool IsMutablePair(const Data* d) {
  if (!IsConsType(d)) return false;
  if (!NilP(d)) return true;
  static Data* const nil_symbol = Intern("nil");
  Binding* global_nil = Global->findBindingInLocalFrameFor(nil_symbol);
  return global_nil == nullptr || global_nil->value() != d;
}

template <bool kCar>
Result SetPairPart(Data* forms, SymbolTableFrame* env) {
  Result pair = Eval(Arg(forms, 1), env);
  if (!pair.ok()) return pair;
  if (!IsMutablePair(pair.value)) {
    return Fail(kCar ? "set-car! requires a pair as it's first argument."
                     : "set-cdr! requires a pair as it's first argument.",
                env);
  }
  Result value = Eval(Arg(forms, 2), env);
  if (!value.ok()) return value;
  if (ChangesForeignCode(pair.value, env)) return RefuseCodeChange(kCar ? "set-car!" : "set-cdr!", env);
  if (kCar) {
    SetCar(pair.value, value.value);
  } else {
    SetCdr(pair.value, value.value);
  }
  KeepCodeMarked(pair.value, value.value);
  return value;
}

Result SetNthImpl(Data* forms, SymbolTableFrame* env) {
  Result list = Eval(Arg(forms, 1), env);
  if (!list.ok()) return list;
  if (!IsListArg(list.value)) return Fail("set-nth! requires a list as it's first argument.", env);
  Result position = Eval(Arg(forms, 2), env);
  if (!position.ok()) return position;
  Result value = Eval(Arg(forms, 3), env);
  if (!value.ok()) return value;
  if (ChangesForeignCode(NthCell(list.value, IntegerOf(position.value)), env)) {
    return RefuseCodeChange("set-nth!", env);
  }
  return SetNth(list.value, IntegerOf(position.value), value.value);
}

}  // namespace

void RegisterListManipulationPrimitives() {
  MakePrimitiveFunction("list", "*", ListImpl);
  MakePrimitiveFunction("make-list", "1|2", MakeListImpl);
  MakePrimitiveFunction("length", "1", ListLengthImpl);
  MakePrimitiveFunction("cons", "2", ConsImpl);
  MakePrimitiveFunction("cons*", ">=1", ConsStarImpl);
  MakePrimitiveFunction("reverse", "1", ReverseImpl);
  MakePrimitiveFunction("flatten", "1", FlattenImpl);
  MakePrimitiveFunction("flatten*", "1", RecursiveFlattenImpl);
  MakePrimitiveFunction("append", "*", AppendImpl);
  MakeSpecialForm("append!", "2", AppendBangImpl);
  MakePrimitiveFunction("copy", "1", CopyImpl);
  MakePrimitiveFunction("partition", "2", PartitionImpl);
  MakePrimitiveFunction("sublist", "3", SublistImpl);
  MakePrimitiveFunction("sort", "2", SortImpl);
}

void RegisterMutatorPrimitives() {
  MakeSpecialForm("set!", "2", SetVarImpl);
  MakeSpecialForm("set-car!", "2", SetPairPart<true>);
  MakeSpecialForm("set-cdr!", "2", SetPairPart<false>);
  MakeSpecialForm("set-nth!", "3", SetNthImpl);
}

}  // namespace ostrum
