#include "kext/kx/object.h"

namespace kext::kx {

void Object::retain() const { count_.fetch_add(1, std::memory_order_relaxed); }

void Object::release() const {
  std::uint32_t count = count_.load(std::memory_order_relaxed);
  do {
    // Already gone to zero: a surplus release must not free a second time.
    if (count == 0) return;
  } while (!count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  if (count == 1) const_cast<Object*>(this)->free();
}

void Object::free() { delete this; }

}  // namespace kext::kx
