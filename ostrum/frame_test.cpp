/*
 * Checks frames through their public calls: inherited lookup over cyclic, shared and non-frame
 * parents, own-slot changes, copying, and the slot table under long churn. Each test builds its
 * own frames, links them by storing frame cells under names ending in "*:", and compares what
 * lookups return. The last test runs the same random operations on a frame and a std::map and
 * requires both to agree.
 */
#include "ostrum/frame.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/testing_cells.h"

namespace ostrum {
namespace {

using namespace ostrum::testing;

class FrameTest : public ::testing::Test {
 protected:
  // googletest makes a new fixture for each test, so Initialize runs again before every test body
  // in the same process.
  void SetUp() override { Initialize(); }
};

TEST_F(FrameTest, CyclicParentsEndLookups) {
  FrameMap* self = FrameMap::New();
  self->Set("proto*:", MakeFrameCell(self));
  EXPECT_FALSE(self->HasSlot("missing:"));
  EXPECT_EQ(self->Get("missing:"), nullptr);

  // A two-frame cycle: "x:" is missing in a and found in b as 7, while "y:" goes a, b, then meets
  // a again and must stop there with null.
  FrameMap* a = FrameMap::New();
  FrameMap* b = FrameMap::New();
  a->Set("p*:", MakeFrameCell(b));
  b->Set("p*:", MakeFrameCell(a));
  b->Set("x:", I(7));
  EXPECT_TRUE(a->HasSlot("x:"));
  EXPECT_EQ(IntegerOf(a->Get("x:")), 7);
  EXPECT_FALSE(a->HasSlot("y:"));
  EXPECT_EQ(a->Get("y:"), nullptr);
}

TEST_F(FrameTest, ParentSlotsThatAreNotFramesAreIgnored) {
  FrameMap* frame = FrameMap::New();
  frame->Set("a*:", I(1));
  frame->Set("b*:", Str("x"));
  frame->Set("c*:", nullptr);
  // The name alone makes a parent slot, so all three count here, while Parents() leaves out values
  // that hold no frame.
  EXPECT_TRUE(frame->hasParentSlots());
  EXPECT_TRUE(frame->Parents().empty());
  EXPECT_FALSE(frame->HasSlot("z:"));
}

TEST_F(FrameTest, NilSlotsAreSlotsButParentsWithValuesWin) {
  FrameMap* frame = FrameMap::New();
  frame->Set("v:", nullptr);
  EXPECT_TRUE(frame->HasSlot("v:"));
  EXPECT_EQ(frame->Get("v:"), nullptr);

  FrameMap* with_nil = FrameMap::New();
  with_nil->Set("k:", NewEmptyList());
  FrameMap* with_value = FrameMap::New();
  with_value->Set("k:", I(5));
  FrameMap* child = FrameMap::New();
  child->Set("a*:", MakeFrameCell(with_nil));
  child->Set("b*:", MakeFrameCell(with_value));
  // An empty list found in one parent does not end the search, so 5 must come back whichever
  // parent is visited first.
  EXPECT_EQ(IntegerOf(child->Get("k:")), 5);
}

TEST_F(FrameTest, SharedAncestorsAndTwoProvidersAnswerOneValue) {
  FrameMap* root = FrameMap::New();
  root->Set("r:", I(1));
  FrameMap* left = FrameMap::New();
  FrameMap* right = FrameMap::New();
  left->Set("up*:", MakeFrameCell(root));
  right->Set("up*:", MakeFrameCell(root));
  left->Set("both:", I(10));
  right->Set("both:", I(20));
  FrameMap* child = FrameMap::New();
  child->Set("l*:", MakeFrameCell(left));
  child->Set("r*:", MakeFrameCell(right));
  EXPECT_EQ(IntegerOf(child->Get("r:")), 1);
  // Slots are placed by a hash of the symbol's address, so the order of the two parents is not
  // fixed and either value is accepted.
  std::int64_t both = IntegerOf(child->Get("both:"));
  EXPECT_TRUE(both == 10 || both == 20);
}

TEST_F(FrameTest, OwnSlotOperationsNeverTouchParents) {
  FrameMap* parent = FrameMap::New();
  parent->Set("x:", I(1));
  FrameMap* child = FrameMap::New();
  child->Set("p*:", MakeFrameCell(parent));
  EXPECT_FALSE(child->Remove("x:"));
  EXPECT_EQ(IntegerOf(parent->Get("x:")), 1);
  child->Set("x:", I(2));
  EXPECT_EQ(IntegerOf(child->Get("x:")), 2);
  EXPECT_EQ(IntegerOf(parent->Get("x:")), 1);
  EXPECT_TRUE(child->Remove("x:"));
  // Removing the child's own slot uncovers the parent's, so the lookup gives 1 again rather than
  // null.
  EXPECT_EQ(IntegerOf(child->Get("x:")), 1);
  EXPECT_TRUE(child->Remove("p*:"));
  // Removing a parent slot must also lower the count of parent slots, not just free its table
  // entry.
  EXPECT_FALSE(child->hasParentSlots());
}

TEST_F(FrameTest, KeysValuesAndClone) {
  FrameMap* empty = FrameMap::New();
  EXPECT_TRUE(empty->Keys().empty());
  EXPECT_TRUE(empty->Values().empty());

  FrameMap* frame = FrameMap::New();
  Data* list = L({I(1)});
  frame->Set("a:", list);
  frame->Set("p*:", MakeFrameCell(empty));
  CellVector keys = frame->Keys();
  ASSERT_EQ(keys.size(), 2u);
  // Keys come in no promised order, so each is checked for membership; comparing pointers works
  // because a name has one interned symbol.
  for (Data* key : keys) EXPECT_TRUE(key == S("a:") || key == S("p*:"));
  EXPECT_EQ(frame->Values().size(), 2u);

  FrameMap* clone = frame->Clone();
  clone->Set("a:", I(3));
  EXPECT_EQ(frame->Get("a:"), list);
  FrameMap* clone2 = frame->Clone();
  EXPECT_EQ(clone2->Get("a:"), list);  // values are shared, not copied
  EXPECT_TRUE(clone2->hasParentSlots());
}

// Slots set and removed in a long random sequence, with names that collide
// in the table and removals that must close the gaps they leave: the frame
// always holds exactly what a plain map would.
TEST_F(FrameTest, ManySetsAndRemovesKeepEverySlotFindable) {
  std::vector<Data*> names;
  for (int i = 0; i < 200; ++i) names.push_back(S("slot" + std::to_string(i) + ":"));
  std::mt19937 random(17);
  FrameMap* frame = FrameMap::New();
  std::map<Data*, Data*> expected;
  for (int step = 0; step < 20000; ++step) {
    // The first 10000 steps spread over all 200 names and fill the table; the rest churn only the
    // first 12 among the slots left behind.
    Data* name = names[random() % (step < 10000 ? names.size() : 12)];
    if (random() % 3 == 0) {
      // Remove must report true exactly when the slot was present, which the map's erase count
      // tells.
      EXPECT_EQ(frame->Remove(name), expected.erase(name) == 1);
    } else {
      Data* value = I(step);
      frame->Set(name, value);
      expected[name] = value;
    }
    // Comparing all 200 names is costly, so it happens every 97 steps and on each of the last 99.
    if (step % 97 == 0 || step > 19900) {
      ASSERT_EQ(frame->Size(), expected.size()) << step;
      for (Data* n : names) {
        auto it = expected.find(n);
        ASSERT_EQ(frame->HasOwnSlot(n), it != expected.end()) << step;
        ASSERT_EQ(frame->GetOwn(n), it == expected.end() ? nullptr : it->second) << step;
      }
    }
  }
  FrameMap* clone = frame->Clone();
  EXPECT_EQ(clone->Size(), expected.size());
  for (const auto& [name, value] : expected) EXPECT_EQ(clone->GetOwn(name), value);
  std::size_t visited = 0;
  frame->ForEachSlot([&](Data* name, Data* value) {
    ++visited;
    // at() throws for a name the map lacks, and the visit count below catches skipped or repeated
    // slots.
    EXPECT_EQ(expected.at(name), value);
  });
  EXPECT_EQ(visited, expected.size());

  // Built at once, a repeated slot keeps its last value.
  std::vector<Data*> items = {names[0], I(1), names[1], I(2), names[0], I(3)};
  FrameMap* built = FrameMap::WithSlots(items);
  EXPECT_EQ(built->Size(), 2u);
  EXPECT_EQ(IntegerOf(built->GetOwn(names[0])), 3);
  EXPECT_EQ(IntegerOf(built->GetOwn(names[1])), 2);
}

}  // namespace
}  // namespace ostrum
