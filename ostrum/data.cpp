/*
 * Makes the interpreter's cells and reads their values back. The makers take a cell from collected
 * memory, set its tag once and fill the union member that the tag calls for. The accessors test
 * for null and for the tag first, and give a default on a mismatch instead of failing. Lists are
 * cons cells linked from back to front. MarkAsCode walks what a cell reaches and sets the mark
 * that IsCode reads later.
 */
#include "ostrum/data.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "ostrum/frame.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

// Static storage and compile-time initialisation make both cells usable even from static
// initialisers elsewhere.
constinit Data true_cell(BooleanType, true);
constinit Data false_cell(BooleanType, false);

Data* NewCell(std::uint8_t type) { return base::gc::New<Data>(type); }

// A cell that never refers to another object (a number). The collector marks
// it without scanning its words, so a long list of numbers costs the marker
// one visit per number instead of a push and a scan. A number uses only the
// first word of the value, so its cell ends there: 16 bytes, half a cell.
constexpr std::size_t kLeafCellSize = offsetof(Data, integer) + sizeof(std::int64_t);
static_assert(kLeafCellSize == 16 && offsetof(Data, real) + sizeof(float) <= kLeafCellSize);
// Only the first 16 bytes exist, although the result is typed as a whole Data. The constructor
// stays within them; touching the union's second word, such as cons.cdr or name.naked, would run
// past the slot.
Data* NewLeafCell(std::uint8_t type) { return new (base::gc::AllocateAtomicSlot(kLeafCellSize)) Data(type); }

Data* NewConsCell(std::uint8_t type, Data* car, Data* cdr) {
  Data* d = NewCell(type);
  // The constructor left integer as the active union member, so the ConsCell must be constructed
  // before its atomics are stored to.
  new (&d->cons) ConsCell{};
  d->cons.car.store(car, std::memory_order_relaxed);
  d->cons.cdr.store(cdr, std::memory_order_relaxed);
  return d;
}

}  // namespace

Data* const LispTrue = &true_cell;
Data* const LispFalse = &false_cell;

const Text* Text::Make(std::string_view bytes) {
  void* memory = base::gc::AllocateAtomic(sizeof(Text) + bytes.size() + 1);
  Text* text = new (memory) Text{bytes.size()};
  char* out = reinterpret_cast<char*>(text + 1);
  // An empty view may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return text;
}

const Text* Text::Join(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  void* memory = base::gc::AllocateAtomic(sizeof(Text) + size + 1);
  Text* text = new (memory) Text{size};
  char* out = reinterpret_cast<char*>(text + 1);
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    // After the last piece this points at the byte kept for the NUL: pieces "ab", "" and "c" move
    // it by 2, 0 and 1, to offset 3.
    out += piece.size();
  }
  *out = '\0';
  return text;
}

std::string_view TypeName(std::uint8_t type) {
  switch (type) {
    case NilType: return "Nil";
    case ListType: return "List";
    case AlistType: return "Association List";
    case AlistCellType: return "Association List Cell";
    case IntegerType: return "Integer";
    case FloatType: return "Float";
    case BooleanType: return "Boolean";
    case StringType: return "String";
    case SymbolType: return "Symbol";
    case FunctionType: return "Function";
    case MacroType: return "Macro";
    case PrimitiveType: return "Primitive";
    case ExtObjectType: return "Ext Object";
    case FrameType: return "Frame";
    case EnvironmentType: return "Environment";
    case PortType: return "Port";
    default: return "Unknown";
  }
}

bool NakedP(const Data* d) {
  if (d == nullptr || d->type != SymbolType) return false;
  std::string_view name = TextOf(d);
  return !name.empty() && name.back() == ':';
}

bool IsByteArray(const Data* d) {
  return d != nullptr && d->type == ExtObjectType && d->ext->ObjType->view() == kByteArrayType;
}

Data* NewListCell(Data* car, Data* cdr) { return NewConsCell(ListType, car, cdr); }
Data* NewEmptyList() { return NewConsCell(ListType, nullptr, nullptr); }
Data* NewAlistCell(Data* car, Data* cdr) { return NewConsCell(AlistType, car, cdr); }
Data* NewAlistPairCell(Data* key, Data* value) { return NewConsCell(AlistCellType, key, value); }

Data* MakeIntegerCell(std::int64_t value) {
  Data* d = NewLeafCell(IntegerType);
  d->integer = value;
  return d;
}

Data* MakeFloatCell(float value) {
  Data* d = NewLeafCell(FloatType);
  d->real = value;
  return d;
}

Data* MakeStringCell(std::string_view text) { return MakeStringCell(Text::Make(text)); }

// Shares the given Text instead of copying it. It must not be null, because TextOf dereferences it
// without a check.
Data* MakeStringCell(const Text* text) {
  Data* d = NewCell(StringType);
  new (&d->name) decltype(d->name){};
  d->name.text.store(text, std::memory_order_relaxed);
  return d;
}

void SetStringText(Data* d, std::string_view text) {
  if (d == nullptr || d->type != StringType) return;
  // Swaps the pointer and leaves the old bytes alone, so a view taken earlier still reads the old
  // text. The release store pairs with the acquire load in TextOf, which therefore sees the new
  // Text complete.
  d->name.text.store(Text::Make(text), std::memory_order_release);
}

Data* MakeExtObjectCell(std::string_view type, void* object) {
  Data* d = NewCell(ExtObjectType);
  d->ext = base::gc::New<BoxedObject>(BoxedObject{Text::Make(type), object});
  return d;
}

Data* MakeByteArrayCell(std::span<const std::uint8_t> bytes) {
  ByteArray* array = base::gc::New<ByteArray>();
  array->bytes.assign(bytes.begin(), bytes.end());
  return MakeExtObjectCell(kByteArrayType, array);
}

Data* MakeFrameCell(FrameMap* frame) {
  Data* d = NewCell(FrameType);
  d->frame = frame;
  return d;
}

Data* MakeEnvironmentCell(SymbolTableFrame* environment) {
  Data* d = NewCell(EnvironmentType);
  d->environment = environment;
  return d;
}

Data* MakePortCell(Port* port) {
  Data* d = NewCell(PortType);
  d->port = port;
  return d;
}

Data* MakeFunctionCell(Function* function) {
  Data* d = NewCell(FunctionType);
  d->function = function;
  return d;
}

Data* MakeMacroCell(Macro* macro) {
  Data* d = NewCell(MacroType);
  d->macro = macro;
  return d;
}

Data* MakePrimitiveCell(PrimitiveFunction* primitive) {
  Data* d = NewCell(PrimitiveType);
  d->primitive = primitive;
  return d;
}

Data* NakedSymbolWithName(std::string_view name) {
  std::string naked;
  naked.reserve(name.size() + 1);
  naked.append(name);
  naked.push_back(':');
  return Intern(naked);
}

Data* NakedSymbolFrom(const Data* d) {
  if (d != nullptr && (d->type == StringType || d->type == SymbolType)) {
    return NakedSymbolWithName(TextOf(d));
  }
  return Intern(":");
}

Data* ArrayToListWithTail(std::span<Data* const> cells, Data* tail) {
  Data* result = tail;
  // Runs from the last element to the first so that each new cell can point at the finished rest:
  // for a, b and tail t it makes (b . t), then puts a in front.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    // A null element with a null tail would make a cell that NilP takes for the empty list, so the
    // element is stored as an empty list cell and still counts.
    Data* element = *it == nullptr ? NewEmptyList() : *it;
    result = NewListCell(element, result);
  }
  return result;
}

Data* ArrayToList(std::span<Data* const> cells) {
  // Without this case the result would be the null tail rather than a cell.
  if (cells.empty()) return NewEmptyList();
  return ArrayToListWithTail(cells, nullptr);
}

std::int64_t IntegerOf(const Data* d) {
  if (d == nullptr) return 0;
  if (d->type == IntegerType) return d->integer;
  if (d->type == FloatType) {
    // Truncation has no defined result outside the 64-bit range; saturate,
    // and read NaN as 0, so that a wild float never yields a wild integer.
    float f = d->real;
    // Every ordered comparison with NaN is false, so without this test it would pass both limits
    // and reach the cast.
    if (std::isnan(f)) return 0;
    constexpr float kLimit = 9223372036854775808.0f;  // 2^63
    // 2^63 itself does not fit, hence >= here; -2^63 does fit, so the lower test is a strict < and
    // that value goes through the cast.
    if (f >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (f < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
  }
  return 0;
}

float FloatOf(const Data* d) {
  if (d == nullptr) return 0;
  if (d->type == FloatType) return d->real;
  if (d->type == IntegerType) return static_cast<float>(d->integer);
  return 0;
}

std::string_view TextOf(const Data* d) {
  if (d == nullptr || (d->type != StringType && d->type != SymbolType)) return {};
  return d->name.text.load(std::memory_order_acquire)->view();
}

std::string_view ExtTypeOf(const Data* d) {
  return d != nullptr && d->type == ExtObjectType ? d->ext->ObjType->view() : std::string_view();
}
void* ExtObjectOf(const Data* d) {
  return d != nullptr && d->type == ExtObjectType ? d->ext->Obj : nullptr;
}
ByteArray* ByteArrayOf(const Data* d) {
  return IsByteArray(d) ? static_cast<ByteArray*>(d->ext->Obj) : nullptr;
}
FrameMap* FrameOf(const Data* d) { return d != nullptr && d->type == FrameType ? d->frame : nullptr; }
SymbolTableFrame* EnvironmentOf(const Data* d) {
  return d != nullptr && d->type == EnvironmentType ? d->environment : nullptr;
}
Port* PortOf(const Data* d) { return d != nullptr && d->type == PortType ? d->port : nullptr; }
ConsCell* ConsValue(Data* d) { return IsConsType(d) ? &d->cons : nullptr; }

}  // namespace ostrum

namespace ostrum {

namespace {
// The kinds of cell that can be changed in place, and so carry the mark.
bool Markable(std::uint8_t type) {
  // Booleans, numbers and symbols fall to the default, as do functions and macros, so a walk that
  // meets a function cell does not go on into its body.
  switch (type) {
    case ListType:
    case AlistType:
    case AlistCellType:
    case StringType:
    case FrameType:
    case ExtObjectType:
      return true;
    default:
      return false;
  }
}
}  // namespace

void MarkAsCode(Data* root) {
  // Code made again and again (a lambda evaluated in a loop) is marked
  // already, and so is everything it reaches: nothing to walk.
  if (root == nullptr || IsCode(root)) return;
  // A number, a symbol, a function...: nothing to mark, nothing to walk.
  if (!Markable(root->type)) return;
  // An explicit stack: code can be nested as deeply as any data.
  CellVector pending;
  pending.push_back(root);
  while (!pending.empty()) {
    Data* d = pending.back();
    pending.pop_back();
    // Immutable, shared by everyone (symbols), or not code.
    if (d == nullptr || !Markable(d->type)) continue;
    // Setting the bit and reading the old value in one step expands each cell at most once, which
    // ends the walk on rings and shared parts; the other bits in marks are kept.
    if ((d->marks.fetch_or(kCodeMark, std::memory_order_relaxed) & kCodeMark) != 0) continue;
    if (IsConsType(d)) {
      // The car goes on top and is finished before the rest of the list, so a long flat list keeps
      // at most two cells pending.
      pending.push_back(Cdr(d));
      pending.push_back(Car(d));
    } else if (d->type == FrameType && d->frame != nullptr) {
      d->frame->MarkAsCode();
      for (const auto& slot : d->frame->Slots()) pending.push_back(slot.second);
    }
  }
}

}  // namespace ostrum
