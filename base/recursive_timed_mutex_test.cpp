#include "base/recursive_timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;

bool TryFromOtherThread(RecursiveTimedMutex& mutex, milliseconds timeout) {
  return std::async(std::launch::async, [&] {
           if (!mutex.try_lock_for(timeout)) return false;
           mutex.unlock();
           return true;
         }).get();
}

TEST(RecursiveTimedMutex, OwnerLocksAgainAndOthersWaitUntilTheLastUnlock) {
  RecursiveTimedMutex mutex;
  mutex.lock();
  ASSERT_TRUE(mutex.try_lock());
  ASSERT_TRUE(mutex.try_lock_for(milliseconds(0)));
  EXPECT_FALSE(TryFromOtherThread(mutex, milliseconds(20)));
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(TryFromOtherThread(mutex, milliseconds(20)));
  mutex.unlock();
  EXPECT_TRUE(TryFromOtherThread(mutex, milliseconds(0)));
}

TEST(RecursiveTimedMutex, WaiterTakesTheLockWhenReleased) {
  RecursiveTimedMutex mutex;
  mutex.lock();
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    if (!mutex.try_lock_for(std::chrono::seconds(30))) return false;
    mutex.unlock();
    return true;
  });
  waiting.get_future().wait();
  mutex.unlock();
  EXPECT_TRUE(waiter.get());
}

TEST(RecursiveTimedMutex, ExcludesOtherThreads) {
  RecursiveTimedMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard outer(mutex);
        std::lock_guard inner(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace base
