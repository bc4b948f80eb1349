// Operations on lists and association lists, the deep copy and the
// structural equality.
//
// Every walk along a list is iterative and visits each cell of a cyclic
// spine once, so long lists cost no stack and cyclic ones terminate.
// Recursion happens only into nested elements; it is bounded by
// kMaxNestingDepth and notices cycles through elements (see each operation).
#ifndef ZEL_OSTRUM_LISTS_H_
#define ZEL_OSTRUM_LISTS_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

// How deep printing, copying and comparing descend into nested elements.
// Beyond it the printer writes "...", Copy shares instead of copying and
// IsEqual compares identity: deeper data would exhaust a task's stack.
inline constexpr int kMaxNestingDepth = 1000;

// The shape of a spine: the chain of cons cells reached through cdrs from a
// cell, up to the first nil or non-cons cdr.
struct SpineShape {
  std::int64_t cells = 0;  // distinct cons cells on the spine
  bool cyclic = false;     // the chain leads back into itself
  std::int64_t lead = 0;   // when cyclic: cells before the cycle starts
};
SpineShape MeasureSpine(const Data* d);

// ---- Access --------------------------------------------------------------

Data* WalkList(const Data* d, std::string_view path);
// The fixed paths as steps in place (Car and Cdr of anything but a cons
// cell are absent, as in WalkList): special forms take their parts this way
// on every evaluation.
inline Data* Caar(const Data* d) { return Car(Car(d)); }
inline Data* Cadr(const Data* d) { return Car(Cdr(d)); }
inline Data* Cdar(const Data* d) { return Cdr(Car(d)); }
inline Data* Cddr(const Data* d) { return Cdr(Cdr(d)); }
inline Data* Caddr(const Data* d) { return Car(Cdr(Cdr(d))); }
inline Data* Cdddr(const Data* d) { return Cdr(Cdr(Cdr(d))); }

Data* Nth(const Data* list, std::int64_t position);
inline Data* First(const Data* l) { return Nth(l, 1); }
inline Data* Second(const Data* l) { return Nth(l, 2); }
inline Data* Third(const Data* l) { return Nth(l, 3); }
inline Data* Fourth(const Data* l) { return Nth(l, 4); }
inline Data* Fifth(const Data* l) { return Nth(l, 5); }
inline Data* Sixth(const Data* l) { return Nth(l, 6); }
inline Data* Seventh(const Data* l) { return Nth(l, 7); }
inline Data* Eighth(const Data* l) { return Nth(l, 8); }
inline Data* Ninth(const Data* l) { return Nth(l, 9); }
inline Data* Tenth(const Data* l) { return Nth(l, 10); }

// Lists and association lists: the cells up to the first cdr that is nil or
// not a list (a cyclic spine counts each cell once); frames: their own
// slots; bytearrays: their bytes; anything else 0.
std::int64_t Length(const Data* d);

// The cars of the cells, walking while the cell is not nil; an atom in the
// tail contributes one absent element.
CellVector ToArray(const Data* list);
// The same elements as ToArray, as the cars of a new list (absent elements
// stay absent); null when there are none. `count` receives their number.
Data* ToFreshList(const Data* list, std::int64_t& count);

// ---- Building and change -------------------------------------------------

// The append operations take a nil or proper list. Handed an atom, a list
// with an atom in its tail, or a cyclic list, they change nothing and return
// the first argument: there is no last cell to link to.
Data* AppendBang(Data* list, Data* value);
Data* AppendBangList(Data* list, Data* other);
Data* Append(Data* list, Data* value);
Data* RemoveFromListBang(Data* list, Data* item);
Data* SetNth(Data* list, std::int64_t position, Data* value);
// The cell whose car SetNth changes (positions count from 1; 0 and below
// mean the first), nullptr when the list is shorter.
Data* NthCell(Data* list, std::int64_t position);
// The last cell of a nil-terminated list of list cells, or nullptr when the
// value is outside the append contract (atom, atom tail, cycle).
Data* LastCellOfProperList(Data* list);
Data* Reverse(Data* d);
base::Result<Data*> Flatten(Data* d);
base::Result<Data*> RecursiveFlatten(Data* d);
Data* QuoteIt(Data* v);
Data* QuoteAll(Data* d);

// The deep copy. Lists, association lists and frames are copied; a cycle in
// the original becomes the same cycle in the copy.
Data* Copy(Data* d);

// ---- Association lists ---------------------------------------------------

inline constexpr std::string_view kAlistPairsError = "An alist MUST be made of pairs.";

Data* Acons(Data* key, Data* value, Data* alist);
Data* Alist(Data* list);
base::Result<Data*> Assoc(Data* key, Data* alist);
base::Result<Data*> Dissoc(Data* key, Data* alist);

// ---- Equality ------------------------------------------------------------

// The one structural equality of the dialect. Cyclic structures compare
// equal when they have the same shape and equal elements.
bool IsEqual(const Data* d, const Data* o);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_LISTS_H_
