#include "ostrum/symbols.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrum {
namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The permanent symbols: an open-addressing table (linear probing) of the
// symbol cells themselves, keyed by the names they hold. A slot costs a
// reference and a byte of the name's hash (its top byte; the slot comes from
// its low bits), which lets a probe pass over all but one in 256 other names
// without reading their cells. The references live in uncollected memory
// that the collector scans, so the table keeps every permanent symbol alive;
// the hash bytes hold no references and live in ordinary memory. Entries are
// never removed.
class PermanentSymbols {
 public:
  PermanentSymbols() { Resize(1024); }

  Data* Find(std::string_view name, std::size_t hash) const {
    const std::uint8_t tag = HashTag(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Data* symbol = cells_[i];
      if (symbol == nullptr) return nullptr;
      if (tags_[i] == tag && TextOf(symbol) == name) return symbol;
    }
  }

  // The name is not in the table.
  void Add(Data* symbol, std::size_t hash) {
    // At most four slots in five full: a lookup of a missing name then
    // probes a short run, and the table of a program that interns many
    // names stays small.
    if ((count_ + 1) * 5 > cells_.size() * 4) Resize(cells_.size() * 2);
    Place(symbol, hash);
    ++count_;
  }

  std::size_t Size() const { return count_; }

 private:
  void Place(Data* symbol, std::size_t hash) {
    std::size_t i = hash & mask_;
    while (cells_[i] != nullptr) i = (i + 1) & mask_;
    cells_[i] = symbol;
    tags_[i] = HashTag(hash);
  }

  void Resize(std::size_t capacity) {
    Cells old = std::exchange(cells_, Cells(capacity, nullptr));
    tags_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (Data* symbol : old) {
      if (symbol != nullptr) Place(symbol, NameHash{}(TextOf(symbol)));
    }
  }

  static std::uint8_t HashTag(std::size_t hash) { return static_cast<std::uint8_t>(hash >> (8 * sizeof(hash) - 8)); }

  using Cells = std::vector<Data*, base::gc::RootAllocator<Data*>>;
  Cells cells_;
  std::vector<std::uint8_t> tags_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Data symbols are held only through disappearing links: each node's value
// is the hidden address of its symbol, which the collector does not count
// as a reference and clears to 0 when it reclaims the symbol. Such a node
// owns its key, since the symbol's text may go first. The address may only
// be read under the collector's lock (RevealLink), or a collection finishing
// at that moment could hand out a symbol it is about to free. Cleared nodes
// are swept once the map has doubled since the last sweep.
struct SymbolsTable {
  using Weak = std::unordered_map<std::string, GC_hidden_pointer, NameHash, std::equal_to<>>;
  PermanentSymbols Symbols;
  Weak DataSymbols;
  std::size_t SweepAt = 1024;
  std::shared_mutex Mutex;
};

SymbolsTable& internedSymbols() {
  // Never destroyed: symbols must outlive every static that refers to them.
  static SymbolsTable* table = new SymbolsTable();
  return *table;
}

static_assert(std::is_standard_layout_v<SymbolObject>, "a symbol cell must convert to its SymbolObject");

Data* MakeSymbolCell(std::string_view name) {
  void* memory = base::gc::Allocate(sizeof(SymbolObject) + name.size() + 1);
  auto* object = static_cast<SymbolObject*>(memory);
  Text* text = new (&object->name) Text{name.size()};
  char* bytes = reinterpret_cast<char*>(text + 1);
  if (!name.empty()) std::memcpy(bytes, name.data(), name.size());
  bytes[name.size()] = '\0';
  new (&object->global_binding) std::atomic<Binding*>(nullptr);
  Data* d = new (&object->cell) Data(SymbolType);
  new (&d->name) decltype(d->name){};
  d->name.text.store(text, std::memory_order_relaxed);
  d->name.naked.store(nullptr, std::memory_order_relaxed);
  std::uint8_t shape = 0;
  if (!name.empty() && name.back() == ':') shape |= kNakedName;
  if (MayBeShortcut(name)) shape |= kShortcutName;
  d->marks.store(shape, std::memory_order_relaxed);
  return d;
}

void* RevealUnderLock(void* link) {
  GC_hidden_pointer hidden = *static_cast<GC_hidden_pointer*>(link);
  return hidden == 0 ? nullptr : GC_REVEAL_POINTER(hidden);
}

// The data symbol of the link, or null once collected. The result is on the
// caller's stack, so from here on the collector sees it.
Data* RevealLink(GC_hidden_pointer& link) {
  return static_cast<Data*>(GC_call_with_alloc_lock(RevealUnderLock, &link));
}

void LinkWeakly(GC_hidden_pointer& link, Data* symbol) {
  link = GC_HIDE_POINTER(symbol);
  if (GC_general_register_disappearing_link(reinterpret_cast<void**>(&link), symbol) == GC_NO_MEMORY) {
    throw std::bad_alloc();
  }
}

void* SweepUnderLock(void* weak) {
  std::erase_if(*static_cast<SymbolsTable::Weak*>(weak), [](const auto& entry) { return entry.second == 0; });
  return nullptr;
}

// Drops the nodes of collected data symbols. Under the table's write lock.
void Sweep(SymbolsTable& table) {
  GC_call_with_alloc_lock(SweepUnderLock, &table.DataSymbols);
  table.SweepAt = std::max<std::size_t>(1024, table.DataSymbols.size() * 2);
}

// A live data symbol of the name, or null. Under either lock.
Data* FindDataSymbol(SymbolsTable& table, std::string_view name) {
  auto it = table.DataSymbols.find(name);
  return it == table.DataSymbols.end() ? nullptr : RevealLink(it->second);
}

}  // namespace

Data* Intern(std::string_view name) {
  SymbolsTable& table = internedSymbols();
  const std::size_t hash = NameHash{}(name);
  {
    std::shared_lock lock(table.Mutex);
    if (Data* symbol = table.Symbols.Find(name, hash)) return symbol;
  }
  std::unique_lock lock(table.Mutex);
  if (Data* symbol = table.Symbols.Find(name, hash)) return symbol;
  Data* symbol = nullptr;
  if (auto weak = table.DataSymbols.find(name); weak != table.DataSymbols.end()) {
    // Code names it now: the cell data made becomes permanent, so symbols
    // already in data stay the same as the ones in code.
    symbol = RevealLink(weak->second);
    if (symbol != nullptr) GC_unregister_disappearing_link(reinterpret_cast<void**>(&weak->second));
    table.DataSymbols.erase(weak);
  }
  if (symbol == nullptr) symbol = MakeSymbolCell(name);
  table.Symbols.Add(symbol, hash);
  return symbol;
}

Data* InternForData(std::string_view name) {
  SymbolsTable& table = internedSymbols();
  const std::size_t hash = NameHash{}(name);
  {
    std::shared_lock lock(table.Mutex);
    if (Data* symbol = table.Symbols.Find(name, hash)) return symbol;
    if (Data* symbol = FindDataSymbol(table, name)) return symbol;
  }
  std::unique_lock lock(table.Mutex);
  if (Data* symbol = table.Symbols.Find(name, hash)) return symbol;
  auto weak = table.DataSymbols.find(name);
  if (weak != table.DataSymbols.end()) {
    if (Data* symbol = RevealLink(weak->second)) return symbol;
  } else {
    if (table.DataSymbols.size() >= table.SweepAt) Sweep(table);
    weak = table.DataSymbols.emplace(std::string(name), 0).first;
  }
  Data* symbol = MakeSymbolCell(name);
  LinkWeakly(weak->second, symbol);
  return symbol;
}

Data* NakedSymbolOf(Data* symbol) {
  if (symbol == nullptr || symbol->type != SymbolType) return nullptr;
  Data* naked = symbol->name.naked.load(std::memory_order_acquire);
  if (naked != nullptr) return naked;
  naked = NakedSymbolWithName(TextOf(symbol));
  symbol->name.naked.store(naked, std::memory_order_release);
  return naked;
}

std::size_t InternedSymbolCount() {
  SymbolsTable& table = internedSymbols();
  std::unique_lock lock(table.Mutex);
  Sweep(table);
  return table.Symbols.Size() + table.DataSymbols.size();
}

}  // namespace ostrum
