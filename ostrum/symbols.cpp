#include "ostrum/symbols.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ostrum {
namespace {

// Keys view the symbols' own name texts, which live as long as the symbols.
// The map's nodes come from RootAllocator: the table is static data in
// ordinary memory, and it is what keeps every symbol alive.
struct SymbolsTable {
  using Map = std::unordered_map<std::string_view, Data*, std::hash<std::string_view>,
                                 std::equal_to<std::string_view>,
                                 base::gc::RootAllocator<std::pair<const std::string_view, Data*>>>;
  SymbolsTable() { Symbols.reserve(256); }
  Map Symbols;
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
  Data* symbol = MakeSymbolCell(name);
  table.Symbols.emplace(TextOf(symbol), symbol);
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
  std::shared_lock lock(table.Mutex);
  return table.Symbols.size();
}

}  // namespace ostrum
