// Starting the engine's own threads. The engine hands a body to a factory;
// the real factory runs it on a new thread, the deferred one keeps it so
// that a test or the simulator can run the engine's work step by step on
// its own thread instead.
#ifndef ZEL_KEXT_KX_THREAD_FACTORY_H_
#define ZEL_KEXT_KX_THREAD_FACTORY_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kext::kx {

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  // Starts the body; false when no thread could be started (the body then
  // never runs).
  virtual bool Start(std::function<void()> body) = 0;
};

// Runs each body on a new thread and waits for all of them when destroyed
// (the bodies must have been told to end by then). Threads whose body has
// returned are joined at the next start, so a long-lived factory that starts
// a thread per device does not keep every ended thread's resources.
class StdThreadFactory final : public ThreadFactory {
 public:
  ~StdThreadFactory() override;
  bool Start(std::function<void()> body) override;
  // Waits for every thread started so far.
  void JoinAll();
  // Threads started and not yet joined.
  std::size_t Count();

 private:
  struct Started {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void JoinEnded();

  std::mutex mutex_;
  std::vector<Started> threads_;
};

// Starts nothing: keeps the bodies for whoever wants to run them.
class DeferredThreadFactory final : public ThreadFactory {
 public:
  bool Start(std::function<void()> body) override;
  std::size_t Count() const;
  // Takes the bodies started so far, leaving none.
  std::vector<std::function<void()>> Take();

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> bodies_;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_THREAD_FACTORY_H_
