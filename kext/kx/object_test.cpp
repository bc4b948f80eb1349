/*
 * Checks the reference count, the checked cast and the Ref holder. Counted adds to an outside
 * counter whenever its free() runs, so a test can see how often an object was freed after the
 * object is gone. That counter must outlive the object, so each test declares it first.
 */
#include "kext/kx/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace kext::kx {
namespace {

class Counted : public Object {
 public:
  explicit Counted(std::atomic<int>* frees) : frees_(frees) {}

 protected:
  // The counter is raised before the base call, because Object::free() deletes this object.
  void free() override {
    frees_->fetch_add(1);
    Object::free();
  }

 private:
  std::atomic<int>* frees_;
};

class Other : public Object {};

TEST(ObjectTest, StartsWithOneReferenceAndFreesAtTheLastRelease) {
  std::atomic<int> frees{0};
  auto* object = new Counted(&frees);
  EXPECT_EQ(object->getRetainCount(), 1u);
  object->retain();
  object->release();
  EXPECT_EQ(frees.load(), 0);
  object->release();
  EXPECT_EQ(frees.load(), 1);
}

TEST(ObjectTest, ReleasesToZeroFromManyThreadsFreeExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    constexpr int kThreads = 8;
    std::atomic<int> frees{0};
    auto* object = new Counted(&frees);
    // The new object already has one reference; 7 more make 8, one for each thread to release.
    for (int i = 1; i < kThreads; ++i) object->retain();
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Holds every thread until all eight have arrived, so that the releases really compete for
        // the last count.
        start.arrive_and_wait();
        object->release();
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(frees.load(), 1);
  }
}

TEST(ObjectTest, SafeMetaCastChecksTheClass) {
  std::atomic<int> frees{0};
  Ref<Object> counted = Ref<Object>::Adopt(new Counted(&frees));
  Ref<Object> other = Ref<Object>::Adopt(new Other());
  EXPECT_NE(SafeMetaCast<Counted>(counted.get()), nullptr);
  EXPECT_EQ(SafeMetaCast<Counted>(other.get()), nullptr);
  EXPECT_EQ(SafeMetaCast<Counted>(static_cast<Object*>(nullptr)), nullptr);
}

TEST(ObjectTest, RefHoldsOneReference) {
  std::atomic<int> frees{0};
  {
    Ref<Counted> first = Ref<Counted>::Adopt(new Counted(&frees));
    {
      Ref<Counted> second = first;
      EXPECT_EQ(first->getRetainCount(), 2u);
      // A move empties second without touching the count, so the inner scope gives back one
      // reference, not two.
      Ref<Counted> moved = std::move(second);
      EXPECT_EQ(first->getRetainCount(), 2u);
    }
    EXPECT_EQ(first->getRetainCount(), 1u);
    Ref<Counted> again = Ref<Counted>::Retain(first.get());
    EXPECT_EQ(first->getRetainCount(), 2u);
  }
  EXPECT_EQ(frees.load(), 1);
}

}  // namespace
}  // namespace kext::kx
