/*
 * Runs bodies on real threads, or stores them for a caller to run. StdThreadFactory pairs each
 * thread with a shared flag that its body's end sets, and uses it to join finished threads without
 * waiting for running ones. Its list is guarded by a mutex that is never held during a join.
 */
#include "kext/kx/thread_factory.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

namespace kext::kx {

StdThreadFactory::~StdThreadFactory() { JoinAll(); }

bool StdThreadFactory::Start(std::function<void()> body) {
  JoinEnded();
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), ended] {
      body();
      // Pairs with the acquire load in JoinEnded. The lambda shares ownership of the flag, so it
      // stays valid wherever the Started entry is moved.
      ended->store(true, std::memory_order_release);
    });
    std::lock_guard<std::mutex> hold(mutex_);
    threads_.push_back(Started{std::move(thread), std::move(ended)});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void StdThreadFactory::JoinEnded() {
  std::vector<Started> ended;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto running = std::partition(threads_.begin(), threads_.end(),
                                  [](const Started& started) { return !started.ended->load(std::memory_order_acquire); });
    std::move(running, threads_.end(), std::back_inserter(ended));
    threads_.erase(running, threads_.end());
  }
  for (Started& started : ended) {
    if (started.thread.joinable()) started.thread.join();
  }
}

std::size_t StdThreadFactory::Count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return threads_.size();
}

void StdThreadFactory::JoinAll() {
  std::vector<Started> threads;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    threads.swap(threads_);
  }
  // Joined without the lock, since a body that calls Count() or Start() before it ends would
  // otherwise wait for this thread forever.
  for (Started& started : threads) {
    if (started.thread.joinable()) started.thread.join();
  }
}

bool DeferredThreadFactory::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> hold(mutex_);
  bodies_.push_back(std::move(body));
  return true;
}

std::size_t DeferredThreadFactory::Count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bodies_.size();
}

std::vector<std::function<void()>> DeferredThreadFactory::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::exchange(bodies_, {});
}

}  // namespace kext::kx
