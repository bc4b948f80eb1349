// Cells, environments and frames refer to each other in cycles; the
// collector must reclaim such structures once nothing refers to them, or a
// service that runs for weeks grows without end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/gc.h"
#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/interpreter.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

void MakeAndDropCycles(int count) {
  Data* name = Intern("self");
  for (int i = 0; i < count; ++i) {
    Data* ring = NewListCell(MakeIntegerCell(i), NewListCell(MakeStringCell("x"), nullptr));
    SetCdr(Cdr(ring), ring);
    FrameMap* frame = FrameMap::New();
    frame->Set("self*:", MakeFrameCell(frame));
    SymbolTableFrame* env = NewSymbolTableFrameBelowWithFrame(nullptr, frame, "scratch");
    env->BindLocallyTo(name, MakeEnvironmentCell(env));
    env->BindLocallyTo(Intern("ring"), ring);
  }
}

TEST(MemoryTest, DroppedCyclicStructuresAreReclaimed) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own bookkeeping holds stale pointers that the
  // collector, scanning conservatively, takes for references.
  GTEST_SKIP() << "resident memory is not meaningful under ThreadSanitizer";
#endif
  Initialize();
  MakeAndDropCycles(200000);  // let the heap reach its working size
  base::gc::Collect();
  std::size_t before = base::gc::ResidentBytes();
  MakeAndDropCycles(1000000);
  base::gc::Collect();
  std::size_t after = base::gc::ResidentBytes();
  ASSERT_GT(before, 0u);
  // A million dropped rings, frames and environments would take hundreds of
  // megabytes if any of them were kept.
  EXPECT_LT(after, before + 48u * 1024 * 1024) << "before " << before << " after " << after;
}

// ---- Symbols made for data ------------------------------------------------------

// Games choose the member names of what they post; a service that kept a
// symbol for every name ever posted would grow for as long as it runs.

using JsonReader = Data* (*)(const std::string& text);

Data* ReadQuick(const std::string& text) { return JsonStringToLispWithFrames(text); }
Data* ReadTree(const std::string& text) { return JsonToLispWithFrames(nlohmann::json::parse(text)).value; }

struct JsonReaderCase {
  const char* name;
  JsonReader read;
};

const JsonReaderCase kJsonReaders[] = {{"quick", ReadQuick}, {"tree", ReadTree}};

// Out of line, so no reference to the documents stays in the test's frame.
[[gnu::noinline]] void PostDocumentsWithFreshNames(JsonReader read, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    Data* document = read(R"({")" + prefix + std::to_string(i) + R"(": {"value": 1}, "player": 2})");
    ASSERT_NE(FrameOf(document), nullptr);
  }
}

Data* OnlySlotSymbol(Data* document) {
  FrameMap* frame = FrameOf(document);
  if (frame == nullptr) return nullptr;
  CellVector keys = frame->Keys();
  return keys.size() == 1 ? keys[0] : nullptr;
}

Data* ReadCode(std::string_view text) {
  base::Result<Data*> read = Parse(text);
  return read.ok() ? read.value : nullptr;
}

TEST(MemoryTest, FreshMemberNamesOfPostedJsonDoNotGrowTheSymbolTable) {
  Initialize();
  for (const JsonReaderCase& reader : kJsonReaders) {
    SCOPED_TRACE(reader.name);
    base::gc::Collect();
    std::size_t before = InternedSymbolCount();
    PostDocumentsWithFreshNames(reader.read, std::string("fresh-") + reader.name + "-", 200000);
    base::gc::Collect();
    std::size_t after = InternedSymbolCount();
    RecordProperty(std::string("symbol_growth_") + reader.name, std::to_string(after - before));
    EXPECT_LT(after, before + 2000) << "before " << before << " after " << after;
  }
}

TEST(MemoryTest, UnreferencedDataSymbolsAreCollectedAndMadeAnew) {
  Initialize();
  base::gc::Collect();
  std::size_t before = InternedSymbolCount();
  PostDocumentsWithFreshNames(ReadQuick, "anew-", 1000);
  // The collection may not have run yet; the names are counted until it does.
  base::gc::Collect();
  EXPECT_LT(InternedSymbolCount(), before + 100);
  // Posted again, each name has one cell again, and it is the one code gets.
  Data* again = OnlySlotSymbol(ReadQuick(R"({"anew-7": 1})"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TextOf(again), "anew-7:");
  EXPECT_EQ(InternForData("anew-7:"), again);
  EXPECT_EQ(ReadCode("anew-7:"), again);
}

TEST(MemoryTest, ANameInDataAndCodeIsOneSymbol) {
  Initialize();
  // Table: which side names it first. Either way, the cell stays the same
  // while both sides hold it and after every collection.
  struct Case {
    const char* name;
    bool data_first;
  };
  for (const Case& c : {Case{"shared-data-first", true}, Case{"shared-code-first", false}}) {
    SCOPED_TRACE(c.name);
    std::string document = std::string(R"({")") + c.name + R"(": 1})";
    std::string slot = std::string(c.name) + ":";
    Data* from_data = nullptr;
    Data* from_code = nullptr;
    if (c.data_first) {
      from_data = OnlySlotSymbol(ReadQuick(document));
      from_code = ReadCode(slot);
    } else {
      from_code = ReadCode(slot);
      from_data = OnlySlotSymbol(ReadQuick(document));
    }
    ASSERT_NE(from_data, nullptr);
    EXPECT_EQ(from_data, from_code);
    base::gc::Collect();
    EXPECT_EQ(OnlySlotSymbol(ReadTree(document)), from_code);
    EXPECT_EQ(Intern(slot), from_code);
  }
}

}  // namespace
}  // namespace ostrum
