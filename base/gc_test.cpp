#include "base/gc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <memory>
#include <vector>

namespace base::gc {
namespace {

struct Node {
  Node* next;
  std::int64_t value;
};

// Makes garbage enough for several collections, so that memory the
// collector wrongly took for free is handed out again and overwritten.
void Churn() {
  for (int i = 0; i < 200000; ++i) New<Node>(Node{nullptr, -1});
  Collect();
  for (int i = 0; i < 200000; ++i) New<Node>(Node{nullptr, -1});
}

TEST(GcAllocatorTest, ContainerBuffersKeepTheirElementsAlive) {
  Initialize();
  // The vector grows through many buffers, each left behind when it moves;
  // the live one must still be scanned, or the nodes it alone holds are
  // reclaimed and reused.
  auto* nodes = New<std::vector<Node*, Allocator<Node*>>>();
  auto* bytes = New<std::vector<std::uint8_t, Allocator<std::uint8_t>>>();
  for (int i = 0; i < 50000; ++i) {
    nodes->push_back(New<Node>(Node{nullptr, i}));
    bytes->push_back(static_cast<std::uint8_t>(i * 7));
  }
  Churn();
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ((*nodes)[i]->value, i) << "node " << i << " was reclaimed while referenced";
    ASSERT_EQ((*bytes)[i], static_cast<std::uint8_t>(i * 7)) << "byte " << i;
  }
}

TEST(GcAllocatorTest, ShrinkingAndRegrowingKeepsTheElements) {
  Initialize();
  auto* nodes = New<std::vector<Node*, Allocator<Node*>>>();
  std::vector<std::int64_t> expected;  // the same operations on plain values
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3000; ++i) {
      nodes->push_back(New<Node>(Node{nullptr, round * 3000 + i}));
      expected.push_back(round * 3000 + i);
    }
    nodes->erase(nodes->begin(), nodes->begin() + 1500);
    expected.erase(expected.begin(), expected.begin() + 1500);
    nodes->shrink_to_fit();  // gives back a large buffer at every round
  }
  Churn();
  ASSERT_EQ(nodes->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*nodes)[i]->value, expected[i]) << i;
}

// The address ranges of this process's memory mappings advised to use huge
// pages ("hg" among the mapping's VmFlags).
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> HugePageAdvisedRanges() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t begin = 0, end = 0;
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "hg") ranges.emplace_back(begin, end);
      }
    } else if (std::string first = line.substr(0, line.find(' '));
               first.find('-') != std::string::npos &&
               first.find_first_not_of("0123456789abcdef-") == std::string::npos) {
      std::istringstream header(first);  // a mapping's first line: "begin-end perms ..."
      char dash;
      header >> std::hex >> begin >> dash >> end;
    }
  }
  return ranges;
}

TEST(GcHeapTest, LargeHeapGrowthIsAdvisedToUseHugePages) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the kernel has no transparent huge pages";
  }
  Initialize();
  // 128 MB kept alive, in a chain rooted here: past its first 32 MB the heap
  // grows in sections large enough that their unaligned ends are a small part.
  Node* head = nullptr;
  std::vector<std::uintptr_t> samples;
  constexpr std::size_t kBlock = 1000;
  for (std::size_t made = 0; made < (128u << 20) / kBlock; ++made) {
    auto* node = static_cast<Node*>(Allocate(kBlock));
    node->next = head;
    head = node;
    if (made % 256 == 0) samples.push_back(reinterpret_cast<std::uintptr_t>(node));
  }
  auto ranges = HugePageAdvisedRanges();
  std::size_t advised = 0;
  for (std::uintptr_t address : samples) {
    for (auto [begin, end] : ranges) {
      if (address >= begin && address < end) {
        ++advised;
        break;
      }
    }
  }
  // The first small sections and the unaligned ends of the others keep
  // small pages; most of a heap grown this far does not.
  EXPECT_GT(advised * 2, samples.size()) << advised << " of " << samples.size() << " samples on advised memory";
  EXPECT_NE(head, nullptr);
}

// A deep evaluation loosens collection while it runs, and the heap's own
// policy comes back only when the last of several overlapping ones ends.
TEST(GcHeapTest, DeepStackScopesSpaceCollectionsOutUntilTheLastEnds) {
  Initialize();
  const GC_word usual = GC_get_free_space_divisor();
  auto outer = std::make_unique<DeepStackScope>();
  const GC_word deep = GC_get_free_space_divisor();
  EXPECT_LT(deep, usual);
  {
    DeepStackScope inner;
    EXPECT_EQ(GC_get_free_space_divisor(), deep);
  }
  EXPECT_EQ(GC_get_free_space_divisor(), deep) << "an inner scope's end must not end the outer one's policy";
  outer.reset();
  EXPECT_EQ(GC_get_free_space_divisor(), usual);
}

// Loops look at the count to tell an iteration that lasted through a
// collection: it must see every one, forced or started by an allocation.
TEST(GcHeapTest, CollectionCountSeesEveryCollection) {
  Initialize();
  std::uint64_t before = CollectionCount();
  Collect();
  EXPECT_EQ(CollectionCount(), before + 1);
  before = CollectionCount();
  const GC_word collector_before = GC_get_gc_no();
  // Garbage until the collector starts a collection of its own (however
  // large earlier tests left the heap).
  for (int i = 0; i < (1 << 25) && GC_get_gc_no() == collector_before; ++i) New<Node>(Node{nullptr, -1});
  ASSERT_NE(GC_get_gc_no(), collector_before) << "allocations alone should have started a collection";
  EXPECT_EQ(CollectionCount() - before, GC_get_gc_no() - collector_before);
}

}  // namespace
}  // namespace base::gc
