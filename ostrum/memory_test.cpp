// Cells, environments and frames refer to each other in cycles; the
// collector must reclaim such structures once nothing refers to them, or a
// service that runs for weeks grows without end.
#include <gtest/gtest.h>

#include "base/gc.h"
#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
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

}  // namespace
}  // namespace ostrum
