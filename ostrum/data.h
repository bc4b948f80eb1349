// The cell: every value of the Lisp dialect, and every expression before it
// is evaluated, is a `Data`, a one-byte type tag and its value.
//
// Cells live in collected memory (base/gc.h) and are shared by reference;
// `Data*` is the cell reference throughout the interpreter and its hosts.
// The null reference is the absent cell. A cell's tag never changes.
//
// Nil has two forms: the absent cell, and an "empty list cell" (a List,
// Association List or Association List Cell whose car and cdr are both
// absent). Every operation accepts both; NilP tells them apart from values.
//
// Thread-safety: cells carry no locks. The parts of a cell that can change
// after it is made (a cons cell's car and cdr, a String's text) are atomic
// words, so tasks that share cells never see a torn or half-built value;
// ordering between tasks is the business of whoever shares them.
#ifndef ZEL_OSTRUM_DATA_H_
#define ZEL_OSTRUM_DATA_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/gc.h"

namespace ostrum {

struct Data;
struct Function;
struct Macro;
struct PrimitiveFunction;
struct BoxedObject;
class FrameMap;
class SymbolTableFrame;
class Port;

// Type tags; the values are part of the dialect (type-of, printing).
enum Type : std::uint8_t {
  NilType = 0,
  ListType = 1,
  AlistType = 2,
  AlistCellType = 3,
  IntegerType = 4,
  FloatType = 5,
  BooleanType = 6,
  StringType = 7,
  SymbolType = 8,
  FunctionType = 9,
  MacroType = 10,
  PrimitiveType = 11,
  ExtObjectType = 12,
  FrameType = 13,
  EnvironmentType = 14,
  PortType = 15,
};

// An immutable byte string in collected memory, always followed by a NUL so
// it can be handed to C interfaces. Strings and symbol names are Texts.
struct Text {
  std::size_t size;

  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const { return {data(), size}; }

  static const Text* Make(std::string_view bytes);
  // The pieces one after the other, copied once into a single new Text.
  static const Text* Join(std::span<const std::string_view> pieces);
};

// The cons cell of every list, association list and pair.
struct ConsCell {
  std::atomic<Data*> car;
  std::atomic<Data*> cdr;
};

// A host object wrapped as a cell (type "Ext Object"). The interpreter's own
// kinds are "[]byte", "Process", "Channel" and "Atomic".
struct BoxedObject {
  const Text* ObjType;
  void* Obj;
};

// The text of the bytearray kind of Ext Object.
inline constexpr std::string_view kByteArrayType = "[]byte";

// The wrapped object of a bytearray: a growable array of bytes, changed in
// place by the "!" primitives.
struct ByteArray {
  std::vector<std::uint8_t, base::gc::Allocator<std::uint8_t>> bytes;
};

struct Data {
  const std::uint8_t type;
  // kCodeMark: the cell is part of the code of a function or macro made
  // outside any sandbox (see MarkAsCode). A symbol keeps more bits here
  // (symbols.h).
  std::atomic<std::uint8_t> marks{0};
  union {
    ConsCell cons;                    // List, Association List, Association List Cell
    std::int64_t integer;             // Integer
    float real;                       // Float
    bool boolean;                     // Boolean
    struct {                          // String, Symbol
      std::atomic<const Text*> text;  // replaced by the "!" string primitives
      std::atomic<Data*> naked;       // Symbol: cache of the symbol named text + ":"
    } name;
    Function* function;
    Macro* macro;
    PrimitiveFunction* primitive;
    BoxedObject* ext;
    FrameMap* frame;
    SymbolTableFrame* environment;
    Port* port;
  };

  explicit Data(std::uint8_t t) : type(t), integer(0) {}
  constexpr Data(std::uint8_t t, bool truth) : type(t), boolean(truth) {}
};

using CellVector = std::vector<Data*, base::gc::Allocator<Data*>>;

// The two Boolean cells; no other Boolean cell is ever made.
extern Data* const LispTrue;
extern Data* const LispFalse;

// ---- Type information and predicates -----------------------------------

std::string_view TypeName(std::uint8_t type);
inline std::uint8_t TagOf(const Data* d) { return d == nullptr ? std::uint8_t{NilType} : d->type; }
[[gnu::always_inline]] inline bool IsConsType(const Data* d) {
  return d != nullptr && (d->type == ListType || d->type == AlistType || d->type == AlistCellType);
}
// Inline, always: nearly every primitive and the evaluator ask it of every
// cell, and a call costs more than the test.
[[gnu::always_inline]] inline bool NilP(const Data* d) {
  if (d == nullptr) return true;
  if (!IsConsType(d)) return false;
  return d->cons.car.load(std::memory_order_acquire) == nullptr &&
         d->cons.cdr.load(std::memory_order_acquire) == nullptr;
}
inline bool NotNilP(const Data* d) { return !NilP(d); }
bool NakedP(const Data* d);
// Inline, always: every `if`, `when`, `cond` and loop test asks it.
[[gnu::always_inline]] inline bool BooleanValue(const Data* d) {
  if (NilP(d)) return false;
  if (d->type == BooleanType) return d->boolean;
  return true;
}
// True when the cell is an Ext Object wrapping a bytearray.
bool IsByteArray(const Data* d);

// ---- Constructors --------------------------------------------------------

Data* NewListCell(Data* car, Data* cdr);
Data* NewEmptyList();
Data* NewAlistCell(Data* car, Data* cdr);       // tag 2
Data* NewAlistPairCell(Data* key, Data* value);  // tag 3
Data* MakeIntegerCell(std::int64_t value);
Data* MakeFloatCell(float value);
inline Data* BooleanCellFor(bool truth) { return truth ? LispTrue : LispFalse; }
Data* MakeStringCell(std::string_view text);
Data* MakeStringCell(const Text* text);
Data* MakeExtObjectCell(std::string_view type, void* object);
Data* MakeByteArrayCell(std::span<const std::uint8_t> bytes);
Data* MakeFrameCell(FrameMap* frame);
Data* MakeEnvironmentCell(SymbolTableFrame* environment);
Data* MakePortCell(Port* port);
Data* MakeFunctionCell(Function* function);
Data* MakeMacroCell(Macro* macro);
Data* MakePrimitiveCell(PrimitiveFunction* primitive);
Data* NakedSymbolWithName(std::string_view name);
Data* NakedSymbolFrom(const Data* d);
Data* ArrayToList(std::span<Data* const> cells);
Data* ArrayToListWithTail(std::span<Data* const> cells, Data* tail);
inline Data* InternalMakeList(std::initializer_list<Data*> cells) {
  return ArrayToList(std::span<Data* const>(cells.begin(), cells.size()));
}

// ---- Code marks -------------------------------------------------------------
//
// A function or macro made outside a sandbox runs unrestricted, also when a
// sandbox calls it; so a sandbox that could change the cells of its body
// (reached through `definition-of`, a returned quoted constant or a macro's
// expansion) could make unrestricted code run whatever it likes. The same
// holds for trusted state: everything reachable from the global
// environment's bindings (the registries, global lists and strings), which
// the service reads and acts on. Such cells carry a mark ("code" below
// means both), and every primitive that changes a cell in place refuses a
// marked one when called from a restricted environment. What a sandbox
// makes itself, and what its host hands it, carries no mark.

inline constexpr std::uint8_t kCodeMark = 1;

// Marks every cell reachable from `root` through lists, and the strings,
// bytearrays and frames among them (frame slot values included). A marked
// cell's reachable cells are marked too, so the walk stops at marked cells;
// whoever changes a marked cell in place marks the new value (see
// KeepCodeMarked), which keeps that true.
void MarkAsCode(Data* root);
inline bool IsCode(const Data* d) {
  return d != nullptr && (d->marks.load(std::memory_order_relaxed) & kCodeMark) != 0;
}
// Called by the in-place mutators after they changed `target` outside a
// sandbox: a value stored into code becomes code.
inline void KeepCodeMarked(const Data* target, Data* value) {
  if (IsCode(target)) MarkAsCode(value);
}

// Gives a String cell a new text in place (the "!" string primitives).
void SetStringText(Data* d, std::string_view text);

// ---- Value accessors (never fail) ----------------------------------------

// An Integer's value, a Float truncated toward zero (NaN gives 0, values
// beyond the 64-bit range saturate), else 0.
std::int64_t IntegerOf(const Data* d);
// A Float's value, an Integer rounded to single precision, else 0.
float FloatOf(const Data* d);
// A String's text or a Symbol's name, else empty. The view stays valid
// while the caller holds the cell's text (String texts are never changed in
// place, only replaced).
std::string_view TextOf(const Data* d);
inline Function* FunctionOf(const Data* d) {
  return d != nullptr && d->type == FunctionType ? d->function : nullptr;
}
inline Macro* MacroOf(const Data* d) { return d != nullptr && d->type == MacroType ? d->macro : nullptr; }
inline PrimitiveFunction* PrimitiveOf(const Data* d) {
  return d != nullptr && d->type == PrimitiveType ? d->primitive : nullptr;
}
std::string_view ExtTypeOf(const Data* d);
void* ExtObjectOf(const Data* d);
ByteArray* ByteArrayOf(const Data* d);
FrameMap* FrameOf(const Data* d);
SymbolTableFrame* EnvironmentOf(const Data* d);
Port* PortOf(const Data* d);
ConsCell* ConsValue(Data* d);
// Inline, always: a call would cost more than the test, also in the
// evaluator's large functions.
[[gnu::always_inline]] inline Data* Car(const Data* d) {
  return IsConsType(d) ? d->cons.car.load(std::memory_order_acquire) : nullptr;
}
[[gnu::always_inline]] inline Data* Cdr(const Data* d) {
  return IsConsType(d) ? d->cons.cdr.load(std::memory_order_acquire) : nullptr;
}
inline void SetCar(Data* d, Data* v) {
  if (IsConsType(d)) d->cons.car.store(v, std::memory_order_release);
}
inline void SetCdr(Data* d, Data* v) {
  if (IsConsType(d)) d->cons.cdr.store(v, std::memory_order_release);
}

}  // namespace ostrum

#endif  // ZEL_OSTRUM_DATA_H_
