#include "kext/kx/thread_factory.h"

#include <system_error>
#include <utility>

namespace kext::kx {

StdThreadFactory::~StdThreadFactory() { JoinAll(); }

bool StdThreadFactory::Start(std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    std::lock_guard<std::mutex> hold(mutex_);
    threads_.push_back(std::move(thread));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void StdThreadFactory::JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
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
