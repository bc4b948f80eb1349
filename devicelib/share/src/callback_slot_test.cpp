/*
 * Checks two promises of the slot: clearing it waits for a call running on another thread, and a
 * callback may clear its own slot without deadlock. The slot holds plain function pointers, so
 * each callback reaches its test's state through a global that the test sets before the first call
 * and resets at the end.
 */
#include "devicelib/share/src/callback_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace devicelib {
namespace {

// A callback that holds until released, and records whether the clear of
// its slot had already returned when it ended.
struct Gate {
  std::mutex mutex;
  std::condition_variable signal;
  bool entered = false;
  bool released = false;
  std::atomic<bool> clear_returned{false};
  // Starts true, so the test also fails if Held never reaches its last line.
  bool clear_returned_before_end = true;
};
Gate* g_gate = nullptr;

void Held(int) {
  std::unique_lock<std::mutex> hold(g_gate->mutex);
  g_gate->entered = true;
  g_gate->signal.notify_all();
  g_gate->signal.wait(hold, [] { return g_gate->released; });
  g_gate->clear_returned_before_end = g_gate->clear_returned.load();
}

TEST(CallbackSlot, ClearWaitsForARunningCallback) {
  Gate gate;
  g_gate = &gate;
  CallbackSlot<void (*)(int)> slot;
  slot.Set(Held);
  std::thread caller([&] { EXPECT_TRUE(slot.Call(1)); });
  {
    std::unique_lock<std::mutex> hold(gate.mutex);
    // Without this wait the clear could come first, and the call would find an empty slot.
    gate.signal.wait(hold, [&] { return gate.entered; });
  }
  std::thread clearer([&] {
    slot.Set(nullptr);
    gate.clear_returned.store(true);
  });
  {
    std::lock_guard<std::mutex> hold(gate.mutex);
    gate.released = true;
  }
  gate.signal.notify_all();
  caller.join();
  clearer.join();
  EXPECT_FALSE(gate.clear_returned_before_end);
  EXPECT_FALSE(slot.Call(2));
  g_gate = nullptr;
}

CallbackSlot<void (*)(int)>* g_slot = nullptr;
int g_calls = 0;

void ClearsItself(int) {
  ++g_calls;
  g_slot->Set(nullptr);
}

TEST(CallbackSlot, CallbackMayClearItsOwnSlot) {
  CallbackSlot<void (*)(int)> slot;
  g_slot = &slot;
  slot.Set(ClearsItself);
  EXPECT_TRUE(slot.Call(1));
  EXPECT_FALSE(slot.Call(2));
  EXPECT_EQ(g_calls, 1);
  g_slot = nullptr;
}

}  // namespace
}  // namespace devicelib
