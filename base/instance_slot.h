// A process-wide instance behind an interface (a model, a service) that a
// test double or a platform variant can replace. Reads and replacements may
// come from any task.
#ifndef ZEL_BASE_INSTANCE_SLOT_H_
#define ZEL_BASE_INSTANCE_SLOT_H_

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <typename I>
class InstanceSlot {
 public:
  explicit InstanceSlot(std::shared_ptr<I> initial = nullptr) : instance_(std::move(initial)) {}

  std::shared_ptr<I> Get() const {
    std::lock_guard lock(mu_);
    return instance_;
  }

  // Installs the instance; returns the one it replaces.
  std::shared_ptr<I> Set(std::shared_ptr<I> instance) {
    std::lock_guard lock(mu_);
    std::swap(instance_, instance);
    return instance;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<I> instance_;
};

}  // namespace base

#endif  // ZEL_BASE_INSTANCE_SLOT_H_
