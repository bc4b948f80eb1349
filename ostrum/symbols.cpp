#include "ostrum/symbols.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ostrum {
namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Two maps. Permanent symbols are keyed by views of their own name texts,
// which live as long as they do; the map's nodes come from RootAllocator,
// so the table (static data in ordinary memory) keeps every one alive.
//
// Data symbols are held only through disappearing links: each node's value
// is the hidden address of its symbol, which the collector does not count
// as a reference and clears to 0 when it reclaims the symbol. Such a node
// owns its key, since the symbol's text may go first. The address may only
// be read under the collector's lock (RevealLink), or a collection finishing
// at that moment could hand out a symbol it is about to free. Cleared nodes
// are swept once the map has doubled since the last sweep.
struct SymbolsTable {
  using Permanent = std::unordered_map<std::string_view, Data*, std::hash<std::string_view>,
                                       std::equal_to<std::string_view>,
                                       base::gc::RootAllocator<std::pair<const std::string_view, Data*>>>;
  using Weak = std::unordered_map<std::string, GC_hidden_pointer, NameHash, std::equal_to<>>;
  SymbolsTable() { Symbols.reserve(256); }
  Permanent Symbols;
  Weak DataSymbols;
  std::size_t SweepAt = 1024;
  std::shared_mutex Mutex;
};

SymbolsTable& internedSymbols() {
  // Never destroyed: symbols must outlive every static that refers to them.
  static SymbolsTable* table = new SymbolsTable();
  return *table;
}

Data* MakeSymbolCell(std::string_view name) {
  Data* d = base::gc::New<Data>(SymbolType);
  new (&d->name) decltype(d->name){};
  d->name.text.store(Text::Make(name), std::memory_order_relaxed);
  d->name.naked.store(nullptr, std::memory_order_relaxed);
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
  {
    std::shared_lock lock(table.Mutex);
    auto it = table.Symbols.find(name);
    if (it != table.Symbols.end()) return it->second;
  }
  std::unique_lock lock(table.Mutex);
  auto it = table.Symbols.find(name);
  if (it != table.Symbols.end()) return it->second;
  Data* symbol = nullptr;
  if (auto weak = table.DataSymbols.find(name); weak != table.DataSymbols.end()) {
    // Code names it now: the cell data made becomes permanent, so symbols
    // already in data stay the same as the ones in code.
    symbol = RevealLink(weak->second);
    if (symbol != nullptr) GC_unregister_disappearing_link(reinterpret_cast<void**>(&weak->second));
    table.DataSymbols.erase(weak);
  }
  if (symbol == nullptr) symbol = MakeSymbolCell(name);
  table.Symbols.emplace(TextOf(symbol), symbol);
  return symbol;
}

Data* InternForData(std::string_view name) {
  SymbolsTable& table = internedSymbols();
  {
    std::shared_lock lock(table.Mutex);
    auto it = table.Symbols.find(name);
    if (it != table.Symbols.end()) return it->second;
    if (Data* symbol = FindDataSymbol(table, name)) return symbol;
  }
  std::unique_lock lock(table.Mutex);
  auto it = table.Symbols.find(name);
  if (it != table.Symbols.end()) return it->second;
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
  return table.Symbols.size() + table.DataSymbols.size();
}

}  // namespace ostrum
