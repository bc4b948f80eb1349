#include "base/gc.h"

#include <cstdio>
#include <mutex>

namespace base::gc {
namespace {

constexpr std::size_t kMinBytesBetweenCollections = 2 << 20;

void QuietWarnings(char* /*message*/, GC_word /*arg*/) {
  // The collector warns about large allocations and other conditions that are
  // normal for a long-running service; they are not worth a line on stderr.
}

}  // namespace

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The heap starts small and grows with what the program keeps alive: a
    // heap reserved up front is all touched (and made resident) before the
    // first collection, which costs start-up time and memory alike. Instead
    // at least two megabytes are allocated between collections, so a
    // program that makes much short-lived garbage (every call makes some, and
    // a text built by repeated appending makes a copy per step) is not
    // collected over and over while its heap is still tiny. Not more:
    // every page the heap grows by is first touched by a program's first
    // heavy evaluation, which costs it page faults (on a virtual machine
    // markedly so) that later evaluations no longer pay. The collector
    // grows the heap to about twice this amount even for a program that
    // keeps little alive. (One megabyte makes the cold start smaller still
    // but costs a program that builds long texts half again its time.)
    GC_set_min_bytes_allocd(kMinBytesBetweenCollections);
    // And as much is allocated between collections as the program keeps
    // alive: the heap stays about twice the live data, and a program that
    // holds large lists is not marked over and over while it builds them.
    GC_set_free_space_divisor(1);
    // Our heaps stay in the megabytes: one marking thread does such a heap
    // faster than several, which would be woken and put to sleep again at
    // every collection (the cost shows on a busy machine).
    GC_set_markers_count(1);
    GC_INIT();
    GC_set_warn_proc(QuietWarnings);
    GC_allow_register_threads();
  });
}

ThreadRegistration::ThreadRegistration() {
  Initialize();
  if (GC_thread_is_registered()) return;
  GC_stack_base base;
  if (GC_get_stack_base(&base) == GC_SUCCESS && GC_register_my_thread(&base) == GC_SUCCESS) {
    registered_here_ = true;
  }
}

ThreadRegistration::~ThreadRegistration() {
  if (registered_here_) GC_unregister_my_thread();
}

std::thread StartThread(std::function<void()> body) {
  Initialize();
  return std::thread([body = std::move(body)] {
    ThreadRegistration registration;
    body();
  });
}

void Collect() { GC_gcollect(); }

std::size_t HeapSize() { return GC_get_heap_size(); }

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<std::size_t>(resident) * 4096;
}

}  // namespace base::gc
