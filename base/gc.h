// The process's memory collector.
//
// Lisp cells, environments and frames refer to each other freely and form
// cycles, so they live in memory owned by a tracing collector. Its rules,
// stated once here:
//
//  - An object in collected memory stays alive while a reference to it is in
//    a place the collector scans: the stack and registers of a registered
//    thread, static data, other collected memory, or memory allocated with
//    RootAllocator (std containers held in ordinary heap objects).
//  - Memory from new/malloc is NOT scanned. Never keep the only reference to
//    a collected object there; use RootAllocator for such containers.
//  - Destructors of collected objects never run. A collected object must not
//    own anything outside collected memory (std::string, std::vector with the
//    default allocator, std::shared_ptr...). Containers inside collected
//    objects use Allocator.
//  - Every thread that touches collected memory is registered: threads made
//    with StartThread are; others hold a ThreadRegistration while they work.
//
// Thread-safety: all functions may be called from any registered thread.
#ifndef ZEL_BASE_GC_H_
#define ZEL_BASE_GC_H_

#define GC_THREADS 1
#include <gc/gc.h>
#include <gc/gc_allocator.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace base::gc {

// ---- Allocation meters ------------------------------------------------------
//
// A thread may carry a meter: every allocation of collected memory the
// thread makes is charged to it. Several threads may share one meter (an
// evaluation and the tasks it starts). Past its limit the meter collects and
// counts again what the heap has grown by since the meter was made, so
// garbage does not count, only what is kept; when that too is past the limit
// the allocation fails with MemoryBudgetExceeded, and so does every later
// one charged to the meter.
class AllocationMeter {
 public:
  // limit 0: unbounded.
  explicit AllocationMeter(std::size_t limit);
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  std::size_t Limit() const { return limit_; }
  bool Exceeded() const { return exceeded_.load(std::memory_order_acquire); }
  // Charges an allocation of `size` bytes; throws MemoryBudgetExceeded when
  // it does not fit.
  void Charge(std::size_t size) {
    if (limit_ == 0) return;
    if (charged_.fetch_add(size, std::memory_order_relaxed) + size > limit_ ||
        exceeded_.load(std::memory_order_relaxed)) {
      Recount(size);
    }
  }

 private:
  void Recount(std::size_t size);

  const std::size_t limit_;
  const std::size_t baseline_;  // bytes in use in the heap when the meter was made
  std::atomic<std::size_t> charged_{0};
  std::atomic<bool> exceeded_{false};
  std::mutex recount_mutex_;
};

// The failure of an allocation past the limit of the thread's meter.
class MemoryBudgetExceeded : public std::exception {
 public:
  explicit MemoryBudgetExceeded(std::size_t limit);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The meter of the calling thread, or null.
inline thread_local AllocationMeter* current_meter = nullptr;

inline void Charge(std::size_t size) {
  if (AllocationMeter* meter = current_meter) [[unlikely]] meter->Charge(size);
}

// Starts the collector and allows threads to register. Call once from the
// main thread before other threads start; later calls do nothing.
void Initialize();

// Registers the calling thread for the lifetime of the object, unless it is
// registered already (then it does nothing).
class ThreadRegistration {
 public:
  ThreadRegistration();
  ~ThreadRegistration();
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;

 private:
  bool registered_here_ = false;
};

// Starts a std::thread that is registered with the collector while it runs.
std::thread StartThread(std::function<void()> body);

// Collected memory that may hold references (scanned).
inline void* Allocate(std::size_t size) {
  Charge(size);
  void* p = GC_MALLOC(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Collected memory that holds no references (bytes, texts; not scanned).
inline void* AllocateAtomic(std::size_t size) {
  Charge(size);
  void* p = GC_MALLOC_ATOMIC(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Collected memory that holds no references, `size` bytes (a multiple of 16)
// in a slot of exactly that size. The collector pads every object by a byte,
// so that a pointer just past its end still counts as pointing into it; a
// 16-byte number cell would take a 32-byte slot for that byte. Here the pad
// is the object's own last byte: only for objects that are never referred
// to past their end (cells, always referred to by their start).
void* AllocateAtomicSlot(std::size_t size);

// Constructs a T in collected memory. T's destructor will never run.
template <typename T, typename... Args>
T* New(Args&&... args) {
  return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
}

// For std containers inside collected objects (or on the stack). Charged
// to the thread's meter like every other allocation of collected memory.
template <typename T>
class Allocator : public gc_allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = Allocator<U>;
  };
  Allocator() noexcept = default;
  Allocator(const Allocator&) noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t n, const void* hint = nullptr) {
    Charge(n * sizeof(T));
    return gc_allocator<T>::allocate(n, hint);
  }
};

// For std containers held in ordinary (malloc) memory or static data whose
// elements refer to collected objects. The container frees its buffer itself.
template <typename T>
using RootAllocator = traceable_allocator<T>;

// Forces a full collection (tests and benchmarks).
void Collect();

// Bytes currently in the collected heap, and the resident set size of the
// process in bytes (0 when unknown).
std::size_t HeapSize();
std::size_t ResidentBytes();

namespace internal {
// Counted by the collector's event callback (set up by Initialize).
inline std::atomic<std::uint64_t> collections_started{0};
}  // namespace internal
// How many collections have started since Initialize: one load, cheap
// enough for an interpreter's loop to look at on every iteration.
inline std::uint64_t CollectionCount() { return internal::collections_started.load(std::memory_order_relaxed); }
// Zeroes `bytes` of the stack below the caller's frame. What a returned
// call left there stays in the frames of the next calls made at that depth
// until they write over it, and the collector, which scans every word of a
// live frame, keeps alive whatever it still points to.
void ClearDeadStack(std::size_t bytes);
// While one is alive, collections are spaced as for a large heap: some
// thread evaluates on a very deep stack, which every collection scans
// whole, so collecting as often as a small heap wants would cost a scan of
// that stack each time for little memory. Made when an evaluation continues
// on its larger stack; nests, and may be made on any registered thread.
class DeepStackScope {
 public:
  DeepStackScope();
  ~DeepStackScope();
  DeepStackScope(const DeepStackScope&) = delete;
  DeepStackScope& operator=(const DeepStackScope&) = delete;
};

}  // namespace base::gc

#endif  // ZEL_BASE_GC_H_
