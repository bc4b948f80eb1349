/*
 * Exercises the environments and the symbol table beneath them, from single lookups to several
 * threads at work on one environment. The tests build small trees of environments under Global,
 * bind names at chosen levels, and read them back from other levels, so that each result shows
 * which binding, frame slot or ancestor answered. Symbols are obtained by interning, so two
 * mentions of one name give the same cell and comparing pointers is comparing names. Several tests
 * depend on the order of their steps: a later binding changes the path a lookup takes, and the
 * slot-function mark reflects only the latest lookup.
 */
#include "ostrum/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"
#include "ostrum/testing_cells.h"

namespace ostrum {
namespace {

using namespace ostrum::testing;

// Runs Initialize before each test, because Global is made by the interpreter's start-up and the
// tests create their environments below it.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize(); }
};

TEST_F(EnvironmentTest, InterningGivesOneCellPerNameAcrossThreads) {
  EXPECT_EQ(Intern("alpha"), Intern("alpha"));
  EXPECT_NE(Intern("alpha"), Intern("beta"));
  Data* empty = Intern("");
  EXPECT_EQ(TagOf(empty), SymbolType);
  EXPECT_EQ(TextOf(empty), "");

  constexpr int kThreads = 8;
  constexpr int kNames = 2000;
  // One list per thread, sized before the first thread starts: a thread appends only to its own
  // list, and the outer vector is not resized while they run.
  std::vector<std::vector<Data*, base::gc::RootAllocator<Data*>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.push_back(base::gc::StartThread([t, &seen] {
      for (int i = 0; i < kNames; ++i) seen[t].push_back(Intern("concurrent-" + std::to_string(i)));
    }));
  }
  for (auto& thread : threads) thread.join();
  // All threads intern the same 2000 names in the same order, so equal lists mean that racing
  // first uses of a name settled on one cell.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

TEST_F(EnvironmentTest, InternedSymbolsStayThroughCollectionsAndTableGrowth) {
  // Only the table refers to these symbols: their addresses are kept hidden
  // from the collector. Enough of them to grow the table several times.
  constexpr int kNames = 20000;
  // XOR with all ones flips every bit of an address, so the stored word no longer looks like a
  // pointer to the cell; the same XOR gives the address back.
  constexpr std::uintptr_t kHide = ~std::uintptr_t{0};
  std::size_t before = InternedSymbolCount();
  std::vector<std::uintptr_t> hidden;
  for (int i = 0; i < kNames; ++i) {
    hidden.push_back(reinterpret_cast<std::uintptr_t>(Intern("kept-" + std::to_string(i))) ^ kHide);
  }
  // Exactly one new entry per name. This counts on none of the "kept-" names having been interned
  // before the first count was taken.
  EXPECT_EQ(InternedSymbolCount(), before + kNames);
  base::gc::Collect();
  // Garbage in between, so that freed cells would be reused.
  for (int i = 0; i < kNames; ++i) MakeStringCell("filler-" + std::to_string(i));
  base::gc::Collect();
  for (int i = 0; i < kNames; ++i) {
    std::string name = "kept-" + std::to_string(i);
    Data* symbol = Intern(name);
    // The address is compared before the cell is read, and ASSERT ends the test at the first
    // mismatch, so a wrong cell is not examined further.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(symbol) ^ kHide, hidden[i]) << name;
    ASSERT_EQ(TagOf(symbol), SymbolType) << name;
    ASSERT_EQ(TextOf(symbol), name);
  }
  // Interning the names a second time must find the old entries; had any been dropped and made
  // anew, the addresses above or this count would differ.
  EXPECT_EQ(InternedSymbolCount(), before + kNames);
}

TEST_F(EnvironmentTest, LocalBindingShadowsWhileBindToAssignsOuter) {
  SymbolTableFrame* parent = NewSymbolTableFrameBelow(Global, "shadow-parent");
  SymbolTableFrame* child = NewSymbolTableFrameBelow(parent, "shadow-child");
  Data* x = S("x");
  parent->BindLocallyTo(x, I(1));
  child->BindLocallyTo(x, I(2));
  EXPECT_EQ(IntegerOf(child->ValueOf(x)), 2);
  EXPECT_EQ(IntegerOf(parent->ValueOf(x)), 1);

  Data* y = S("y");
  parent->BindLocallyTo(y, I(1));
  // The child has no y of its own, so BindTo replaces the nearest binding along Parent: the
  // parent's 1 becomes 5 and nothing is made in the child. BindLocallyTo would have left the
  // parent at 1.
  child->BindTo(y, I(5));
  EXPECT_EQ(IntegerOf(parent->ValueOf(y)), 5);
  EXPECT_EQ(child->findBindingInLocalFrameFor(y), nullptr);

  // Intern on an environment also binds the name to nil through BindTo, so it overwrites the
  // parent's 5 instead of making a binding in the child.
  child->Intern("y");
  EXPECT_TRUE(NilP(parent->ValueOf(y)));
  EXPECT_NE(parent->BindingNamed("y"), nullptr);
  EXPECT_EQ(child->BindingNamed("y"), nullptr);
  EXPECT_EQ(child->findSymbol("y"), y);
}

TEST_F(EnvironmentTest, SetToAssignsExistingNamesOnly) {
  SymbolTableFrame* parent = NewSymbolTableFrameBelow(Global, "set-parent");
  SymbolTableFrame* child = NewSymbolTableFrameBelow(parent, "set-child");
  Data* v = S("v");
  parent->BindLocallyTo(v, I(1));
  base::Result<Data*> set = child->SetTo(v, I(3));
  EXPECT_TRUE(set.ok());
  EXPECT_EQ(IntegerOf(parent->ValueOf(v)), 3);

  // Unlike BindTo, SetTo makes no binding when the name is found nowhere: it returns an error, and
  // the lookup after it checks that no binding was left behind.
  base::Result<Data*> undefined = child->SetTo(S("never-bound-name"), I(1));
  EXPECT_EQ(undefined.error.message(), "never-bound-name is undefined");
  EXPECT_EQ(child->FindBindingFor(S("never-bound-name")), nullptr);
}

// A name only the global environment binds is read from its binding by
// way of the symbol: every later binding of the name, wherever it is made,
// must be seen by the next lookup.
TEST_F(EnvironmentTest, GlobalNamesAreSeenAtOnceAfterEveryKindOfBinding) {
  Data* name = S("env-cached-global");
  // None of these three has a frame and each leads to Global through Parent, so reaches_global_ is
  // true for all of them and their lookups may go straight to the symbol's global binding.
  SymbolTableFrame* call = NewSymbolTableFrameBelow(Global, "cached-call");
  SymbolTableFrame* inner = NewSymbolTableFrameBelow(call, "cached-inner");
  SymbolTableFrame* sibling = NewSymbolTableFrameBelow(Global, "cached-sibling");
  // With no binding anywhere the symbol's global slot is empty, so the lookup takes the ordinary
  // way and ends in nil. The bindings that follow must not be hidden by this first answer.
  EXPECT_TRUE(NilP(inner->ValueOf(name)));

  Global->BindLocallyTo(name, I(1));
  EXPECT_EQ(IntegerOf(inner->ValueOf(name)), 1);
  Global->BindTo(name, I(2));
  EXPECT_EQ(IntegerOf(inner->ValueOf(name)), 2);
  ASSERT_TRUE(inner->SetTo(name, I(3)).ok());
  EXPECT_EQ(IntegerOf(inner->ValueOf(name)), 3);
  // A new binding object in place of the old one.
  Global->SetBindingAt("env-cached-global", base::gc::New<Binding>(name, I(4)));
  // The earlier steps could pass by changing the value inside one Binding; this one needs the
  // symbol's global slot to point to the new object.
  EXPECT_EQ(IntegerOf(inner->ValueOf(name)), 4);
  EXPECT_EQ(IntegerOf(Global->ValueOf(name)), 4);

  // Bound between the global environment and the lookup, after lookups
  // that went straight to the global binding.
  call->BindLocallyTo(name, I(5));
  // Once call binds the name, the symbol may no longer count as bound only globally. From inner
  // the walk meets 5 in call; sibling does not pass through call, so it still reaches Global's 4.
  EXPECT_EQ(IntegerOf(inner->ValueOf(name)), 5);
  EXPECT_EQ(IntegerOf(call->ValueOf(name)), 5);
  EXPECT_EQ(IntegerOf(sibling->ValueOf(name)), 4);
  inner->SetBindingAt("env-cached-global", base::gc::New<Binding>(name, I(6)));
  EXPECT_EQ(IntegerOf(inner->ValueOf(name)), 6);
  EXPECT_EQ(IntegerOf(Global->ValueOf(name)), 4);

  // A slot of a frame, and an environment that does not lead to the global
  // one, do not see the global binding of their name.
  Data* slot_name = S("env-cached-slot");
  Global->BindLocallyTo(slot_name, I(7));
  EXPECT_EQ(IntegerOf(inner->ValueOf(slot_name)), 7);
  FrameMap* frame = FrameMap::New();
  frame->Set("env-cached-slot:", I(8));
  // A frame makes reaches_global_ false even directly below Global, so the slot is asked first: 8
  // is read, not 7. The slot's key is the variable's name with a colon added. The child made below
  // inherits the frame and so behaves the same.
  SymbolTableFrame* method = NewSymbolTableFrameBelowWithFrame(Global, frame, "cached-method");
  EXPECT_EQ(IntegerOf(method->ValueOf(slot_name)), 8);
  EXPECT_EQ(IntegerOf(NewSymbolTableFrameBelow(method, "cached-in-method")->ValueOf(slot_name)), 8);
  // The root has no parent, so neither it nor its leaf has reaches_global_ set. The leaf must not
  // use the symbol's global slot, which holds 7 at this point, and reads nil.
  SymbolTableFrame* detached = NewSymbolTableFrameBelow(NewSymbolTableFrameBelow(nullptr, "cached-root"), "cached-leaf");
  EXPECT_TRUE(NilP(detached->ValueOf(slot_name)));
}

TEST_F(EnvironmentTest, UnboundNamesAreNil) {
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "unbound");
  Data* value = env->ValueOf(S("no-such-name-anywhere"));
  EXPECT_NE(value, nullptr);
  EXPECT_TRUE(NilP(value));
}

TEST_F(EnvironmentTest, FrameSlotsReadAsVariables) {
  FrameMap* frame = FrameMap::New();
  frame->Set("size:", I(3));
  SymbolTableFrame* env = NewSymbolTableFrameBelowWithFrame(Global, frame, "with-frame");
  Data* size = S("size");
  EXPECT_EQ(IntegerOf(env->ValueOf(size)), 3);
  // As the head of a form the slot is no function, so the bindings answer.
  Global->BindLocallyTo(size, I(99));
  EXPECT_EQ(IntegerOf(env->ValueOfWithFunctionSlotCheck(size, true)), 99);
  // Assignment asks the frame before the ancestors, so the slot becomes 4 although Global also
  // binds size.
  ASSERT_TRUE(env->SetTo(size, I(4)).ok());
  EXPECT_EQ(IntegerOf(frame->Get("size:")), 4);
  // Children take the parent's frame.
  EXPECT_EQ(NewSymbolTableFrameBelow(env, "inner")->Frame(), frame);
}

TEST_F(EnvironmentTest, SetToOfAnInheritedSlotGivesTheFrameItsOwnSlot) {
  FrameMap* parent = FrameMap::New();
  parent->Set("speed:", I(1));
  FrameMap* frame = FrameMap::New();
  // The frame has no "speed:" of its own and finds it through this slot, which holds the other
  // frame.
  frame->Set("proto*:", MakeFrameCell(parent));
  SymbolTableFrame* env = NewSymbolTableFrameBelowWithFrame(Global, frame, "inherit");
  ASSERT_TRUE(env->SetTo(S("speed"), I(2)).ok());
  // GetOwn looks past inheritance: the assignment made a new slot with 2 in the frame itself,
  // while the frame it inherits from keeps 1.
  EXPECT_EQ(IntegerOf(frame->GetOwn(S("speed:"))), 2);
  EXPECT_EQ(IntegerOf(parent->Get("speed:")), 1);
}

TEST_F(EnvironmentTest, LookupsMarkSlotFunctions) {
  auto* function = base::gc::New<Function>();
  function->Name = Text::Make("method");
  Data* cell = MakeFunctionCell(function);
  SymbolTableFrame* outer = NewSymbolTableFrameBelow(Global, "mark-outer");
  SymbolTableFrame* inner = NewSymbolTableFrameBelow(outer, "mark-inner");
  Data* name = S("method");
  // Both lookups reach the same Function through the same binding. From inner it is an ancestor's
  // binding, so the mark is false; from outer it is an own binding, so it is true. The flag holds
  // the latest answer and has to be read right after each lookup.
  outer->BindLocallyTo(name, cell);
  inner->ValueOf(name);
  EXPECT_FALSE(function->SlotFunction.load());
  outer->ValueOf(name);
  EXPECT_TRUE(function->SlotFunction.load());
}

// Every way a lookup can end, each with a function as the value: the value
// found, and whether it is marked as a slot function (true only for the
// environment's own bindings and its frame's slots). Own bindings are asked
// while they fit the environment's small array and after a third moves
// them into a table.
TEST_F(EnvironmentTest, LookupsFindAndMarkAlongEveryPath) {
  // Each name gets a Function of its own, so that a lookup of one cannot disturb the mark of
  // another.
  auto function_cell = [](const char* name) {
    auto* function = base::gc::New<Function>();
    function->Name = Text::Make(name);
    return MakeFunctionCell(function);
  };
  Data* global_name = S("path-global");
  Data* global_value = function_cell("path-global");
  Global->BindLocallyTo(global_name, global_value);
  SymbolTableFrame* outer = NewSymbolTableFrameBelow(Global, "path-outer");
  Data* outer_name = S("path-outer-name");
  Data* outer_value = function_cell("path-outer-name");
  outer->BindLocallyTo(outer_name, outer_value);
  SymbolTableFrame* call = NewSymbolTableFrameBelow(outer, "path-call");
  Data* first = S("path-first");
  Data* second = S("path-second");
  Data* third = S("path-third");
  Data* first_value = function_cell("path-first");
  Data* second_value = function_cell("path-second");
  Data* third_value = function_cell("path-third");
  // Two bindings exactly fill the small array (kInline is 2), so the first round of cases finds
  // them without a table.
  call->BindLocallyTo(first, first_value);
  call->BindLocallyTo(second, second_value);
  FrameMap* frame = FrameMap::New();
  Data* slot_value = function_cell("path-slot");
  frame->Set("path-slot:", slot_value);
  SymbolTableFrame* method = NewSymbolTableFrameBelowWithFrame(Global, frame, "path-method");

  struct Case {
    const char* what;
    SymbolTableFrame* env;
    Data* name;
    Data* expected;
    bool marked;
  };
  auto check = [](const Case& c) {
    Function* function = FunctionOf(c.expected);
    // The mark is first set to the opposite of what is expected. A lookup that forgot to write it
    // would then fail the check instead of passing on a value left from before.
    function->SlotFunction.store(!c.marked);
    EXPECT_EQ(c.env->ValueOfWithFunctionSlotCheck(c.name, true), c.expected) << c.what;
    EXPECT_EQ(function->SlotFunction.load(), c.marked) << c.what;
  };
  // The same global function is expected unmarked from call but marked from Global, where the
  // binding is the environment's own.
  for (const Case& c : std::initializer_list<Case>{
           {"global from a call", call, global_name, global_value, false},
           {"global from the global environment", Global, global_name, global_value, true},
           {"own, first of the small array", call, first, first_value, true},
           {"own, second of the small array", call, second, second_value, true},
           {"a parent's", call, outer_name, outer_value, false},
           {"the frame's slot", method, S("path-slot"), slot_value, true},
       }) {
    check(c);
  }
  // The third binding exceeds the small array and moves all of them into the hashed table, so
  // lookups from call now leave the inline path. Names it does not bind must still be found beyond
  // that table.
  call->BindLocallyTo(third, third_value);
  for (const Case& c : std::initializer_list<Case>{
           {"own, first, in the table", call, first, first_value, true},
           {"own, third, in the table", call, third, third_value, true},
           {"a parent's, past the table", call, outer_name, outer_value, false},
           {"global, past the table", call, global_name, global_value, false},
       }) {
    check(c);
  }
  EXPECT_TRUE(NilP(call->ValueOf(S("path-unbound"))));
}

TEST_F(EnvironmentTest, RestrictionIsCopiedAtCreation) {
  SymbolTableFrame* sandbox = NewSymbolTableFrameBelow(Global, "sandbox");
  // Made before the sandbox is restricted. The constructor reads the parent's flag once, so a
  // later SetRestricted on the parent does not reach environments that already exist.
  SymbolTableFrame* before = NewSymbolTableFrameBelow(sandbox, "before");
  sandbox->SetRestricted(true);
  SymbolTableFrame* after = NewSymbolTableFrameBelow(sandbox, "after");
  EXPECT_TRUE(after->IsRestricted());
  EXPECT_FALSE(before->IsRestricted());
  EXPECT_FALSE(Global->IsRestricted());
}

TEST_F(EnvironmentTest, TopLevelTableKeepsTheLatestChildOfGlobal) {
  SymbolTableFrame* first = NewSymbolTableFrameBelow(Global, "device-x");
  SymbolTableFrame* second = NewSymbolTableFrameBelow(Global, "device-x");
  EXPECT_EQ(FindTopLevelEnvironment("device-x"), second);
  EXPECT_NE(first, second);
  // Its parent is second, not Global, so ListedBelow is false and the name is not registered.
  NewSymbolTableFrameBelow(second, "not-top-level");
  EXPECT_EQ(FindTopLevelEnvironment("not-top-level"), nullptr);
  EXPECT_EQ(FindTopLevelEnvironment("SystemGlobal"), Global);
}

TEST_F(EnvironmentTest, DepthAndCurrentCode) {
  EXPECT_EQ(Global->Depth(), 1);
  SymbolTableFrame* callee = NewSymbolTableFrameBelow(Global, "callee");
  // Depth is taken after Previous is set: the callee counts one more than Global, hence 2 against
  // 1.
  callee->SetPrevious(Global);
  EXPECT_EQ(callee->Depth(), 2);
  EXPECT_EQ(callee->CurrentCodeString(), "Unknown code");
  callee->PushCurrentCode("Eval (f 1)");
  callee->PushCurrentCode("Eval (g 2)");
  EXPECT_EQ(callee->CurrentCodeString(), "Eval (g 2)");
  callee->PopCurrentCode();
  EXPECT_EQ(callee->CurrentCodeString(), "Eval (f 1)");
  // One text is still on the stack here; clearing drops it, and an empty stack reads as "Unknown
  // code" just as one never pushed to.
  callee->ClearCurrentCode();
  EXPECT_EQ(callee->CurrentCodeString(), "Unknown code");
}

TEST_F(EnvironmentTest, GlobalStartsWithNil) {
  Data* nil = Global->ValueOf(S("nil"));
  ASSERT_NE(nil, nullptr);
  EXPECT_TRUE(NilP(nil));
}

// Tasks share environments: bindings made by some threads while others look
// names up and assign must neither corrupt the table nor lose a binding.
TEST_F(EnvironmentTest, ConcurrentBindingAndLookupLoseNothing) {
  SymbolTableFrame* shared = NewSymbolTableFrameBelow(Global, "shared");
  constexpr int kWriters = 4;
  constexpr int kNamesPerWriter = 3000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer puts its own number in its names, so no two bind the same one and every binding
    // must survive: 4 writers with 3000 names give 12000.
    threads.push_back(base::gc::StartThread([w, shared] {
      for (int i = 0; i < kNamesPerWriter; ++i) {
        Data* name = Intern("w" + std::to_string(w) + "-" + std::to_string(i));
        shared->BindLocallyTo(name, MakeIntegerCell(i));
      }
    }));
  }
  std::atomic<long> lookups{0};
  for (int r = 0; r < 2; ++r) {
    // Captures by reference are sound here because the readers are joined before these variables
    // go out of scope.
    threads.push_back(base::gc::StartThread([&] {
      while (!done.load()) {
        for (int i = 0; i < 100; ++i) {
          Data* value = shared->ValueOf(Intern("w0-" + std::to_string(i)));
          // Nil only means that the writer has not come to this name yet. Any other value must
          // already be the right one, even while the table is being replaced by a larger one.
          if (!NilP(value)) {
            EXPECT_EQ(IntegerOf(value), i);
          }
          lookups.fetch_add(1);
        }
      }
    }));
  }
  // The writers are the first kWriters threads and end by themselves. The readers loop until done
  // is set, so joining them before the store would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  // A binding lost when the table grew, or one counted twice, would show here as a total other
  // than 12000.
  EXPECT_EQ(shared->BindingCount(), static_cast<std::size_t>(kWriters * kNamesPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    // A step of 97 samples 31 names of each writer, from 0 to 2910, enough to reach bindings made
    // early and late in the table's growth.
    for (int i = 0; i < kNamesPerWriter; i += 97) {
      Data* name = Intern("w" + std::to_string(w) + "-" + std::to_string(i));
      EXPECT_EQ(IntegerOf(shared->ValueOf(name)), i);
    }
  }
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace
}  // namespace ostrum
