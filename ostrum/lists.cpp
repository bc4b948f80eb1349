#include "ostrum/lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "ostrum/eval.h"
#include "ostrum/frame.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

bool IsListOrAlist(const Data* d) {
  return d != nullptr && (d->type == ListType || d->type == AlistType);
}

// The tests of the walks below are function objects, not functions: a walk
// takes its test as a template argument, and a function object is inlined
// into it where a function pointer is called at every cell.
// Cells "on the spine" for the walks that go on while the cell is not nil.
constexpr auto OnConsSpine = [](const Data* d) { return IsConsType(d) && !NilP(d); };
// Cells counted by Length: list and association-list cells that are not nil.
constexpr auto OnListSpine = [](const Data* d) { return IsListOrAlist(d) && !NilP(d); };
// Cells of a walk that goes on until an absent reference.
constexpr auto OnAnyConsCell = [](const Data* d) { return IsConsType(d); };

// Brent's cycle detection along cdrs, over cells for which on_spine holds:
// constant memory, and no extra pass for an acyclic spine.
template <typename OnSpine>
SpineShape Measure(const Data* d, OnSpine on_spine) {
  SpineShape shape;
  if (!on_spine(d)) return shape;
  const Data* tortoise = d;
  const Data* hare = Cdr(d);
  std::int64_t power = 1, cycle = 1, count = 1;
  while (true) {
    if (!on_spine(hare)) {
      shape.cells = count;
      return shape;
    }
    if (hare == tortoise) break;
    ++count;
    if (power == cycle) {
      tortoise = hare;
      power *= 2;
      cycle = 0;
    }
    hare = Cdr(hare);
    ++cycle;
  }
  std::int64_t lead = 0;
  tortoise = d;
  hare = d;
  for (std::int64_t i = 0; i < cycle; ++i) hare = Cdr(hare);
  while (tortoise != hare) {
    tortoise = Cdr(tortoise);
    hare = Cdr(hare);
    ++lead;
  }
  shape.cyclic = true;
  shape.lead = lead;
  shape.cells = lead + cycle;
  return shape;
}

// The cells visited by a walk over the spine (bounded for cyclic spines),
// followed by the cell where the walk stopped when it is an atom that the
// walk visits "like a cell" (its car and cdr read as absent).
template <typename OnSpine>
CellVector SpineCells(Data* d, OnSpine on_spine, bool visit_atom_tail) {
  SpineShape shape = Measure(d, on_spine);
  CellVector cells;
  cells.reserve(static_cast<std::size_t>(shape.cells) + 1);
  Data* cell = d;
  for (std::int64_t i = 0; i < shape.cells; ++i) {
    cells.push_back(cell);
    cell = Cdr(cell);
  }
  if (visit_atom_tail && !shape.cyclic && cell != nullptr && !on_spine(cell) && !NilP(cell)) {
    cells.push_back(cell);
  }
  return cells;
}

// The same walk as SpineCells, handing each cell to `visit` as it goes
// instead of collecting them first: for the walks that build one new cell
// (or array entry) per cell, where a second array as long as the list would
// double what they allocate.
// A walk of this many cells that builds as it goes allocates enough to
// start a collection, which scans the stack below the walk's frame: there
// the calls just returned from (often the one that made the walked list
// from another, now garbage) left references that would keep their lists
// alive. Such a walk clears that stack first.
constexpr std::int64_t kWalkThatCollects = 4096;

template <typename OnSpine, typename Visit>
std::int64_t ForEachSpineCell(Data* d, OnSpine on_spine, bool visit_atom_tail, Visit visit) {
  SpineShape shape = Measure(d, on_spine);
  if (shape.cells >= kWalkThatCollects) ClearDeadEvaluationStack();
  Data* cell = d;
  for (std::int64_t i = 0; i < shape.cells; ++i) {
    visit(cell);
    cell = Cdr(cell);
  }
  if (visit_atom_tail && !shape.cyclic && cell != nullptr && !on_spine(cell) && !NilP(cell)) {
    visit(cell);
    return shape.cells + 1;
  }
  return shape.cells;
}

// Walks shorter than this go step by step without measuring the spine first.
constexpr std::int64_t kShortWalk = 1 << 16;

// The cell reached by following `steps` cdrs while on the spine; absent when
// the spine ends first. Cyclic spines are followed around their cycle
// without walking it again and again.
Data* CellAfter(Data* d, std::int64_t steps) {
  if (steps > kShortWalk) {
    SpineShape shape = Measure(d, OnConsSpine);
    if (!shape.cyclic && steps >= shape.cells) {
      // Past the last spine cell: only the cell right after it is reachable.
      if (steps > shape.cells) return nullptr;
    } else if (shape.cyclic && steps >= shape.lead) {
      steps = shape.lead + (steps - shape.lead) % (shape.cells - shape.lead);
    }
  }
  Data* cell = d;
  for (std::int64_t i = 0; i < steps && cell != nullptr; ++i) cell = Cdr(cell);
  return cell;
}

// Containers currently being worked on, from the outermost in: lets the
// recursive operations notice a cycle through elements.
template <typename Entry>
struct Path {
  std::vector<Entry> entries;
  int depth() const { return static_cast<int>(entries.size()); }
};

const void* IdentityOf(const Data* d) {
  if (d != nullptr && d->type == FrameType) return d->frame;
  return d;
}

}  // namespace

SpineShape MeasureSpine(const Data* d) { return Measure(d, OnConsSpine); }

Data* WalkList(const Data* d, std::string_view path) {
  const Data* current = d;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (current == nullptr || !IsConsType(current)) return nullptr;
    if (*it == 'a') {
      current = Car(current);
    } else if (*it == 'd') {
      current = Cdr(current);
    } else {
      current = nullptr;
    }
  }
  return const_cast<Data*>(current);
}

Data* Nth(const Data* list, std::int64_t position) {
  if (list == nullptr || position < 1) return nullptr;
  std::int64_t steps = position - 1;
  if (steps > kShortWalk) {
    SpineShape shape = Measure(list, OnListSpine);
    if (!shape.cyclic && position > shape.cells) return nullptr;
    if (shape.cyclic && steps >= shape.lead) {
      steps = shape.lead + (steps - shape.lead) % (shape.cells - shape.lead);
    }
  }
  const Data* cell = list;
  for (std::int64_t i = 0; i < steps; ++i) {
    if (!OnListSpine(cell)) return nullptr;
    cell = Cdr(cell);
  }
  return OnListSpine(cell) ? Car(cell) : nullptr;
}

std::int64_t Length(const Data* d) {
  if (NilP(d)) return 0;
  switch (d->type) {
    case ListType:
    case AlistType:
      return Measure(d, OnListSpine).cells;
    case FrameType:
      return d->frame == nullptr ? 0 : static_cast<std::int64_t>(d->frame->Size());
    case ExtObjectType:
      if (ByteArray* bytes = ByteArrayOf(d)) return static_cast<std::int64_t>(bytes->bytes.size());
      return 0;
    default:
      return 0;
  }
}

CellVector ToArray(const Data* list) {
  CellVector out;
  out.reserve(static_cast<std::size_t>(Measure(list, OnConsSpine).cells) + 1);
  ForEachSpineCell(const_cast<Data*>(list), OnConsSpine, true, [&out](Data* cell) { out.push_back(Car(cell)); });
  return out;
}

Data* ToFreshList(const Data* list, std::int64_t& count) {
  Data* head = nullptr;
  Data* last = nullptr;
  count = ForEachSpineCell(const_cast<Data*>(list), OnConsSpine, true, [&head, &last](Data* cell) {
    Data* fresh = NewListCell(Car(cell), nullptr);
    if (last == nullptr) {
      head = fresh;
    } else {
      last->cons.cdr.store(fresh, std::memory_order_relaxed);
    }
    last = fresh;
  });
  return head;
}

Data* LastCellOfProperList(Data* list) {
  if (!IsListOrAlist(list)) return nullptr;
  SpineShape shape = Measure(list, OnListSpine);
  if (shape.cyclic) return nullptr;
  Data* cell = list;
  for (std::int64_t i = 1; i < shape.cells; ++i) cell = Cdr(cell);
  if (!NilP(Cdr(cell))) return nullptr;
  return cell;
}

Data* AppendBang(Data* list, Data* value) {
  if (NilP(list)) return NewListCell(value, nullptr);
  Data* last = LastCellOfProperList(list);
  if (last != nullptr) {
    SetCdr(last, NewListCell(value, nullptr));
    KeepCodeMarked(last, Cdr(last));
  }
  return list;
}

Data* AppendBangList(Data* list, Data* other) {
  if (NilP(list)) return other;
  Data* last = LastCellOfProperList(list);
  if (last != nullptr) {
    SetCdr(last, other);
    KeepCodeMarked(last, other);
  }
  return list;
}

Data* Append(Data* list, Data* value) {
  if (NilP(list)) return NewListCell(value, nullptr);
  if (LastCellOfProperList(list) == nullptr) return list;
  return AppendBang(Copy(list), value);
}

Data* RemoveFromListBang(Data* list, Data* item) {
  Data* previous = nullptr;
  for (Data* cell : SpineCells(list, OnConsSpine, true)) {
    if (IsEqual(item, Car(cell))) {
      if (previous == nullptr) return Cdr(cell);
      SetCdr(previous, Cdr(cell));
      return list;
    }
    previous = cell;
  }
  return list;
}

Data* NthCell(Data* list, std::int64_t position) {
  Data* cell = position <= 1 ? list : CellAfter(list, position - 1);
  return OnConsSpine(cell) ? cell : nullptr;
}

Data* SetNth(Data* list, std::int64_t position, Data* value) {
  Data* cell = NthCell(list, position);
  if (cell != nullptr) {
    SetCar(cell, value);
    KeepCodeMarked(cell, value);
  }
  return value;
}

Data* Reverse(Data* d) {
  if (d == nullptr) return nullptr;
  if (!IsListOrAlist(d)) return d;
  Data* result = nullptr;
  ForEachSpineCell(d, OnConsSpine, true, [&result](Data* cell) { result = NewListCell(Car(cell), result); });
  return result;
}

namespace {

// A list that shares its sublists flattens to exponentially many elements:
// the elements are counted first, and past this many the flattening fails
// before anything is built.
constexpr std::size_t kMaxFlattenedLength = std::size_t{1} << 26;

// Where a flattening puts its elements: counted always, kept when `out`.
struct FlattenSink {
  CellVector* out = nullptr;
  std::size_t count = 0;

  bool Full() const { return count > kMaxFlattenedLength; }
  void Add(Data* e) {
    ++count;
    if (out != nullptr) out->push_back(e);
  }
};

// Adds the cars of e's cells, stepping by cdr until an absent reference.
void AddCarsUntilAbsent(Data* e, FlattenSink& sink) {
  for (Data* cell : SpineCells(e, OnAnyConsCell, true)) sink.Add(Car(cell));
}

void FlattenInto(Data* d, bool recursive, Path<const void*>& path, FlattenSink& sink) {
  path.entries.push_back(d);
  for (Data* cell : SpineCells(d, OnConsSpine, true)) {
    if (sink.Full()) break;
    Data* e = Car(cell);
    if (e == nullptr || IsListOrAlist(e)) {
      if (!recursive || e == nullptr) {
        AddCarsUntilAbsent(e, sink);
      } else if (path.depth() >= kMaxNestingDepth ||
                 std::find(path.entries.begin(), path.entries.end(), e) != path.entries.end()) {
        sink.Add(e);  // a cycle through elements, or too deep: keep the element
      } else {
        FlattenInto(e, true, path, sink);
      }
    } else {
      sink.Add(e);
    }
  }
  path.entries.pop_back();
}

base::Result<Data*> FlattenCell(Data* d, bool recursive) {
  if (d == nullptr) return {nullptr};
  if (!IsListOrAlist(d)) return {d};
  Path<const void*> path;
  FlattenSink counted;
  FlattenInto(d, recursive, path, counted);
  if (counted.Full()) {
    return base::Error(fmt::format("{} would make a list of more than {} elements.",
                                   recursive ? "flatten*" : "flatten", kMaxFlattenedLength));
  }
  CellVector out;
  out.reserve(counted.count);
  FlattenSink kept{&out};
  FlattenInto(d, recursive, path, kept);
  return {ArrayToList(out)};
}

}  // namespace

base::Result<Data*> Flatten(Data* d) { return FlattenCell(d, false); }
base::Result<Data*> RecursiveFlatten(Data* d) { return FlattenCell(d, true); }

Data* QuoteIt(Data* v) { return InternalMakeList({Intern("quote"), v == nullptr ? NewEmptyList() : v}); }

Data* QuoteAll(Data* d) {
  if (d == nullptr) return InternalMakeList({QuoteIt(nullptr)});
  CellVector quoted;
  for (Data* cell : SpineCells(d, OnAnyConsCell, true)) quoted.push_back(QuoteIt(Car(cell)));
  return ArrayToList(quoted);
}

// ---- Association lists -------------------------------------------------------

namespace {

bool IsPairLike(const Data* p) {
  return p != nullptr && (p->type == AlistCellType || p->type == ListType);
}

// IsEqual(candidate, key), with its two quick answers taken here: the key
// of a table lookup is most often an integer or a symbol.
inline bool KeyMatches(const Data* candidate, const Data* key) {
  if (candidate == key) return true;
  if (candidate != nullptr && key != nullptr && candidate->type == key->type) {
    if (key->type == IntegerType) return candidate->integer == key->integer;
    if (key->type == SymbolType) return false;
  }
  return IsEqual(candidate, key);
}

}  // namespace

namespace {

// The walk of Assoc, for a test of each pair's key.
template <typename Matches>
[[gnu::always_inline]] inline base::Result<Data*> FindPair(Data* alist, Matches matches) {
  // One pass, no list of the cells first: lookups in a short table are the
  // common case. The walk goes on until it has seen every distinct cell of
  // a cyclic spine (Brent's detection: when the runner meets the marker it
  // has gone all the way round); the cells it sees twice cannot change the
  // outcome, which the first visit settled. An atom ending the spine reads
  // as an absent pair, which answers nothing either way.
  //
  // Each cell's two words are read once: this loop is the whole cost of a
  // lookup in a long table.
  const Data* marker = alist;
  std::int64_t power = 1, steps = 0;
  Data* next = nullptr;
  for (Data* cell = alist; IsConsType(cell); cell = next) {
    Data* p = cell->cons.car.load(std::memory_order_acquire);
    next = cell->cons.cdr.load(std::memory_order_acquire);
    Data* candidate = nullptr;
    if (p != nullptr) [[likely]] {
      if (!IsPairLike(p)) return {nullptr, base::Error(std::string(kAlistPairsError))};
      candidate = p->cons.car.load(std::memory_order_acquire);
    } else if (next == nullptr) {
      break;  // an empty list cell ends the spine
    }
    if (matches(candidate)) return {p};
    if (++steps == power) {
      marker = cell;
      power *= 2;
      steps = 0;
    } else if (next == marker) {
      break;
    }
  }
  return {nullptr};
}

// The walk of a table with integer keys, as long as it looks like one: every
// spine cell of the first one's type, every pair of the first pair's type.
// A candidate that is not an integer never equals an integer key, so only a
// value equal to the key's needs a look at the candidate's type. The first
// entry that looks otherwise stops it, and so does a step budget (a cyclic
// spine goes round until then); the general walk settles the rest from that
// cell, with cycle detection of its own. A match here is the first match.
//
// While the table is in cache the loop is bound by its branches, so a
// missing pair, key or next cell reads as the stand-in below (a type no
// spine or pair has, a value rechecked before it counts): each takes a
// conditional move in place of a branch of its own.
constexpr std::int64_t kQuickWalkSteps = std::int64_t{1} << 16;
constinit Data absent_cell(NilType, false);

[[gnu::always_inline]] inline Data* OrAbsent(Data* d) {
#if defined(__x86_64__)
  // A conditional move, spelled out: the compiler turns the plain choice
  // back into a branch.
  Data* absent = &absent_cell;
  asm("test %0, %0\n\tcmovz %1, %0" : "+r"(d) : "r"(absent) : "cc");
  return d;
#else
  return d != nullptr ? d : &absent_cell;
#endif
}

[[gnu::always_inline]] inline Data* WalkIntegerTable(Data* cell, std::int64_t wanted, Data** found) {
  if (!IsConsType(cell)) return cell;
  Data* first = cell->cons.car.load(std::memory_order_acquire);
  if (!IsPairLike(first)) return cell;
  const std::uint8_t spine_type = cell->type;
  const std::uint8_t pair_type = first->type;
  std::int64_t left = kQuickWalkSteps;
  for (;;) {
    Data* p = OrAbsent(cell->cons.car.load(std::memory_order_acquire));
    Data* next = cell->cons.cdr.load(std::memory_order_acquire);
    if (p->type != pair_type) [[unlikely]] return cell;
    Data* candidate = OrAbsent(p->cons.car.load(std::memory_order_acquire));
    // The word where an integer keeps its value, read whatever the cell is
    // (every cell has it): atomically, since in a string or a list it is a
    // pointer that another thread may replace.
    if (__atomic_load_n(&candidate->integer, __ATOMIC_RELAXED) == wanted) [[unlikely]] {
      if (candidate->type == IntegerType) {
        *found = p;
        return nullptr;
      }
    }
    if (--left == 0) [[unlikely]] return next;
    if (OrAbsent(next)->type != spine_type) [[unlikely]] return next;
    cell = next;
  }
}

}  // namespace

base::Result<Data*> Assoc(Data* key, Data* alist) {
  if (key != nullptr && key->type == IntegerType) {
    // The most common table: its keys are integers, compared by value with
    // no look at the key cell; any other candidate as IsEqual says.
    std::int64_t wanted = key->integer;
    Data* found = nullptr;
    Data* rest = WalkIntegerTable(alist, wanted, &found);
    if (found != nullptr || rest == nullptr) return {found};
    return FindPair(rest, [key, wanted](const Data* candidate) {
      if (candidate != nullptr && candidate->type == IntegerType) return candidate->integer == wanted;
      return IsEqual(candidate, key);
    });
  }
  return FindPair(alist, [key](const Data* candidate) { return KeyMatches(candidate, key); });
}

Data* Acons(Data* key, Data* value, Data* alist) {
  base::Result<Data*> found = Assoc(key, alist);
  if (found.ok() && found.value != nullptr) {
    SetCdr(found.value, value);
    KeepCodeMarked(found.value, value);
    return alist;
  }
  return NewAlistCell(NewAlistPairCell(key, value), alist);
}

Data* Alist(Data* list) {
  if (NilP(list)) return nullptr;
  if (list->type != ListType) return list;
  SpineShape shape = Measure(list, [](const Data* c) { return c != nullptr && c->type == ListType && !NilP(c); });
  CellVector elements;
  Data* cell = list;
  for (std::int64_t i = 0; i < shape.cells; ++i) {
    elements.push_back(Car(cell));
    cell = Cdr(cell);
  }
  // The rest of the list after its list cells: nil, or a cell returned as is.
  Data* result = (shape.cyclic || NilP(cell)) ? nullptr : cell;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    result = Acons(Car(*it), Cdr(*it), result);
  }
  return result;
}

base::Result<Data*> Dissoc(Data* key, Data* alist) {
  Data* result = nullptr;
  for (Data* cell : SpineCells(alist, OnConsSpine, true)) {
    Data* p = Car(cell);
    if (p != nullptr && !IsPairLike(p)) return {nullptr, base::Error(std::string(kAlistPairsError))};
    if (!IsEqual(Car(p), key)) result = Acons(Car(p), Cdr(p), result);
  }
  return {result};
}

// ---- Copy --------------------------------------------------------------------

namespace {

using CopyPath = Path<std::pair<const void*, Data*>>;

Data* CopyWith(Data* d, CopyPath& path);

Data* CopyAlist(Data* d, CopyPath& path) {
  Data* result = nullptr;
  for (Data* cell : SpineCells(d, OnConsSpine, true)) {
    Data* p = Car(cell);
    result = Acons(CopyWith(Car(p), path), CopyWith(Cdr(p), path), result);
  }
  return result;
}

Data* CopyList(Data* d, CopyPath& path) {
  auto on_list_cells = [](const Data* c) { return c != nullptr && c->type == ListType && !NilP(c); };
  SpineShape shape = Measure(d, on_list_cells);
  CellVector originals;
  CellVector copies;
  originals.reserve(static_cast<std::size_t>(shape.cells));
  copies.reserve(static_cast<std::size_t>(shape.cells));
  Data* cell = d;
  for (std::int64_t i = 0; i < shape.cells; ++i) {
    originals.push_back(cell);
    copies.push_back(NewListCell(nullptr, nullptr));
    cell = Cdr(cell);
  }
  for (std::size_t i = 0; i + 1 < copies.size(); ++i) SetCdr(copies[i], copies[i + 1]);
  if (shape.cyclic) {
    SetCdr(copies.back(), copies[static_cast<std::size_t>(shape.lead)]);
  } else {
    SetCdr(copies.back(), CopyWith(cell, path));
  }
  path.entries.emplace_back(d, copies.front());
  for (std::size_t i = 0; i < copies.size(); ++i) SetCar(copies[i], CopyWith(Car(originals[i]), path));
  path.entries.pop_back();
  return copies.front();
}

Data* CopyFrame(Data* d, CopyPath& path) {
  FrameMap* copy = FrameMap::New();
  Data* cell = MakeFrameCell(copy);
  if (d->frame == nullptr) return cell;
  path.entries.emplace_back(d->frame, cell);
  for (const auto& [symbol, value] : d->frame->Slots()) copy->Set(symbol, CopyWith(value, path));
  path.entries.pop_back();
  return cell;
}

Data* CopyWith(Data* d, CopyPath& path) {
  if (d == nullptr) return nullptr;
  if (d->type != ListType && d->type != AlistType && d->type != FrameType) return d;
  if (d->type == ListType && NilP(d)) return d;
  const void* identity = IdentityOf(d);
  for (const auto& [original, copy] : path.entries) {
    if (original == identity) return copy;  // a cycle through elements
  }
  if (path.depth() >= kMaxNestingDepth) return d;
  switch (d->type) {
    case AlistType: {
      path.entries.emplace_back(identity, d);
      Data* copy = CopyAlist(d, path);
      path.entries.pop_back();
      return copy;
    }
    case ListType:
      return CopyList(d, path);
    default:
      return CopyFrame(d, path);
  }
}

}  // namespace

Data* Copy(Data* d) {
  CopyPath path;
  return CopyWith(d, path);
}

// ---- Equality ------------------------------------------------------------------

namespace {

using EqualPath = Path<std::pair<const void*, const void*>>;

bool EqualWith(const Data* d, const Data* o, EqualPath& path);

bool EqualAlists(const Data* d, const Data* o, EqualPath& path) {
  if (Length(d) != Length(o)) return false;
  for (Data* cell : SpineCells(const_cast<Data*>(d), OnConsSpine, true)) {
    Data* p = Car(cell);
    base::Result<Data*> found = Assoc(Car(p), const_cast<Data*>(o));
    if (!found.ok() || found.value == nullptr) return false;
    if (!EqualWith(Cdr(p), Cdr(found.value), path)) return false;
  }
  return true;
}

bool EqualLists(const Data* d, const Data* o, EqualPath& path) {
  SpineShape ds = Measure(d, OnListSpine);
  SpineShape os = Measure(o, OnListSpine);
  if (ds.cells != os.cells) return false;
  if (ds.cyclic || os.cyclic) {
    if (ds.cyclic != os.cyclic || ds.lead != os.lead) return false;
  }
  const Data* dc = d;
  const Data* oc = o;
  for (std::int64_t i = 0; i < ds.cells; ++i) {
    if (!EqualWith(Car(dc), Car(oc), path)) return false;
    dc = Cdr(dc);
    oc = Cdr(oc);
  }
  if (ds.cyclic) return true;
  bool d_nil = NilP(dc), o_nil = NilP(oc);
  if (d_nil && o_nil) return true;
  if (d_nil != o_nil) return false;
  return EqualWith(dc, oc, path);
}

bool EqualFrames(const FrameMap* d, const FrameMap* o, EqualPath& path) {
  if (d == o) return true;
  if (d == nullptr || o == nullptr) return false;
  if (d->Size() != o->Size()) return false;
  for (const auto& [symbol, value] : d->Slots()) {
    if (!EqualWith(value, o->GetOwn(symbol), path)) return false;
  }
  return true;
}

bool EqualWith(const Data* d, const Data* o, EqualPath& path) {
  if (d == o) return true;
  if (d == nullptr || o == nullptr) return false;
  switch (d->type) {
    case AlistType:
      if (o->type != AlistType && o->type != ListType) return false;
      break;
    case AlistCellType:
      if (o->type != ListType && o->type != AlistCellType) return false;
      break;
    default:
      if (d->type != o->type) return false;
  }
  switch (d->type) {
    case AlistType:
    case AlistCellType:
    case ListType:
    case FrameType: {
      std::pair<const void*, const void*> key(IdentityOf(d), IdentityOf(o));
      if (std::find(path.entries.begin(), path.entries.end(), key) != path.entries.end()) {
        return true;  // already being compared further out: a cycle
      }
      if (path.depth() >= kMaxNestingDepth) return key.first == key.second;
      path.entries.push_back(key);
      bool equal;
      if (d->type == AlistType) {
        equal = EqualAlists(d, o, path);
      } else if (d->type == AlistCellType) {
        equal = EqualWith(Car(d), Car(o), path) && EqualWith(Cdr(d), Cdr(o), path);
      } else if (d->type == ListType) {
        equal = EqualLists(d, o, path);
      } else {
        equal = EqualFrames(d->frame, o->frame, path);
      }
      path.entries.pop_back();
      return equal;
    }
    default:
      break;
  }
  if (IsByteArray(d) && IsByteArray(o)) {
    return ByteArrayOf(d)->bytes == ByteArrayOf(o)->bytes;
  }
  switch (d->type) {
    case IntegerType: return d->integer == o->integer;
    case FloatType: return d->real == o->real;
    case BooleanType: return d->boolean == o->boolean;
    case StringType: return TextOf(d) == TextOf(o);
    case FunctionType: return d->function == o->function;
    case MacroType: return d->macro == o->macro;
    case PrimitiveType: return d->primitive == o->primitive;
    case ExtObjectType: return d->ext->ObjType->view() == o->ext->ObjType->view() && d->ext->Obj == o->ext->Obj;
    case EnvironmentType: return d->environment == o->environment;
    case PortType: return d->port == o->port;
    default: return false;  // symbols and other cells: identity, already tested
  }
}

}  // namespace

bool IsEqual(const Data* d, const Data* o) {
  if (d == o) return true;
  // The common keys, compared without setting up the general walk.
  if (d != nullptr && o != nullptr && d->type == o->type) {
    if (d->type == IntegerType) return d->integer == o->integer;
    if (d->type == SymbolType) return false;  // symbols are the same only when identical
  }
  EqualPath path;
  return EqualWith(d, o, path);
}

}  // namespace ostrum
