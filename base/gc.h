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

#include <cstddef>
#include <functional>
#include <new>
#include <thread>
#include <utility>

namespace base::gc {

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
  void* p = GC_MALLOC(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Collected memory that holds no references (bytes, texts; not scanned).
inline void* AllocateAtomic(std::size_t size) {
  void* p = GC_MALLOC_ATOMIC(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Constructs a T in collected memory. T's destructor will never run.
template <typename T, typename... Args>
T* New(Args&&... args) {
  return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
}

// For std containers inside collected objects (or on the stack).
template <typename T>
using Allocator = gc_allocator<T>;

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

}  // namespace base::gc

#endif  // ZEL_BASE_GC_H_
