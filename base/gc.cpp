#include "base/gc.h"

#include <gc/gc_mark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace base::gc {
namespace {

constexpr std::size_t kMinBytesBetweenCollections = 2 << 20;

void QuietWarnings(char* /*message*/, GC_word /*arg*/) {
  // The collector warns about large allocations and other conditions that are
  // normal for a long-running service; they are not worth a line on stderr.
}

// Heap growth on huge pages.
//
// Every page the heap grows by costs a page fault the first time it is
// touched, and a program that builds large lists touches thousands (on a
// virtual machine each fault is dear: growing the heap by 50 MB cost a tenth
// of a second of system time). The machine's transparent huge pages are
// given only to memory that asks for them, so each heap section the
// collector adds is advised to use them: one fault then maps two megabytes.
// Sections too small to hold an aligned huge page (the first few, while a
// program is small) keep small pages, so small programs keep their small
// resident set.
//
// The collector does not say where it put a new section. It widens the
// plausible bounds of its heap past the section (with a margin for growth to
// come), and a new section starts with the header of one free block, while
// the pages past a free block's start have no header. So a section below
// the heap known so far starts at the first page with a header above the
// lower plausible bound, and one above it at the last page with a header
// below the upper bound. A section that lands between earlier ones keeps
// small pages.
constexpr std::uintptr_t kHugePage = 2 << 20;
constexpr std::uintptr_t kPage = 4096;

// How much is allocated between collections, as a divisor of the heap's
// live data (the collector allows about twice the live data that holds
// references, plus a quarter of the rest, divided by it). While the heap is
// small a collection takes a few milliseconds, and a loose allowance would
// let the heap grow to three or four times the live data; that is most of a
// small program's memory. A large heap is collected less eagerly: there
// marking the live data dominates and each collection saved counts.
constexpr GC_word kSmallHeapDivisor = 4;
constexpr GC_word kLargeHeapDivisor = 2;
constexpr GC_word kLargeHeap = 32 << 20;
// While a deep stack is scanned at every collection (DeepStackScope).
constexpr GC_word kDeepStackDivisor = 1;

// DeepStackScopes alive; changed under deep_stacks_mutex, read anywhere.
std::atomic<int> deep_stacks{0};
std::mutex deep_stacks_mutex;

GC_word DivisorFor(GC_word heap_size) {
  if (deep_stacks.load(std::memory_order_relaxed) > 0) return kDeepStackDivisor;
  return heap_size < kLargeHeap ? kSmallHeapDivisor : kLargeHeapDivisor;
}

// Guarded by the collector's lock (the resize callback holds it).
std::size_t last_heap_size = 0;
std::uintptr_t heap_low = 0, heap_high = 0;  // the heap's known extent

bool IsHeapPage(std::uintptr_t page) { return GC_is_heap_ptr(reinterpret_cast<void*>(page)) != 0; }

void AdviseHugePages(std::uintptr_t begin, std::uintptr_t end) {
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = end & ~(kHugePage - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
}

void OnCollectionEvent(GC_EventType event) {
  if (event == GC_EVENT_START) internal::collections_started.fetch_add(1, std::memory_order_relaxed);
}

// Called by the collector (its lock held, the world stopped) when the heap
// changes size.
void OnHeapResize(GC_word new_size) {
  GC_set_free_space_divisor(DivisorFor(new_size));  // a plain store; safe under the lock
  if (new_size <= last_heap_size) {
    last_heap_size = new_size;
    return;
  }
  std::uintptr_t grown = new_size - last_heap_size;
  last_heap_size = new_size;
  auto least = (reinterpret_cast<std::uintptr_t>(GC_least_plausible_heap_addr) + kPage - 1) & ~(kPage - 1);
  auto greatest = reinterpret_cast<std::uintptr_t>(GC_greatest_plausible_heap_addr) & ~(kPage - 1);
  if (heap_low == 0) {  // the first section
    for (std::uintptr_t page = least; page < greatest; page += kPage) {
      if (IsHeapPage(page)) {
        heap_low = page;
        heap_high = page + grown;
        AdviseHugePages(heap_low, heap_high);
        break;
      }
    }
    return;
  }
  for (std::uintptr_t page = least; page < heap_low; page += kPage) {
    if (IsHeapPage(page)) {
      heap_low = page;
      AdviseHugePages(page, page + grown);
      return;
    }
  }
  for (std::uintptr_t page = greatest; page >= heap_high; page -= kPage) {
    if (IsHeapPage(page)) {  // the last page of the new section
      heap_high = page + kPage;
      AdviseHugePages(heap_high - grown, heap_high);
      return;
    }
  }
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
    // Past that minimum, the allowance follows the live data and the heap's
    // size (DivisorFor).
    GC_set_free_space_divisor(DivisorFor(0));
    // Our heaps stay in the megabytes: one marking thread does such a heap
    // faster than several, which would be woken and put to sleep again at
    // every collection (the cost shows on a busy machine).
    GC_set_markers_count(1);
    // No collection at start-up: the collector would otherwise mark every
    // root of the process before anything is allocated, which finds nothing
    // to free and costs a sanitizer-built process some 50 ms.
    GC_set_dont_precollect(1);
    GC_set_on_heap_resize(OnHeapResize);
    GC_set_on_collection_event(OnCollectionEvent);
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

namespace {
std::size_t BytesInUse() {
  std::size_t heap = GC_get_heap_size();
  std::size_t free = GC_get_free_bytes() + GC_get_unmapped_bytes();
  return heap > free ? heap - free : 0;
}
}  // namespace

AllocationMeter::AllocationMeter(std::size_t limit) : limit_(limit), baseline_(limit == 0 ? 0 : BytesInUse()) {}

void AllocationMeter::Recount(std::size_t size) {
  std::lock_guard lock(recount_mutex_);
  if (!exceeded_.load(std::memory_order_relaxed)) {
    // Another thread of this meter may have recounted meanwhile.
    if (charged_.load(std::memory_order_relaxed) <= limit_) return;
    GC_gcollect();
    std::size_t in_use = BytesInUse();
    std::size_t kept = in_use > baseline_ ? in_use - baseline_ : 0;
    if (kept + size <= limit_) {
      charged_.store(kept + size, std::memory_order_relaxed);
      return;
    }
    exceeded_.store(true, std::memory_order_release);
  }
  throw MemoryBudgetExceeded(limit_);
}

MemoryBudgetExceeded::MemoryBudgetExceeded(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  message_ = limit % kMiB == 0 ? "Evaluation exceeded its memory budget of " + std::to_string(limit / kMiB) + " MiB"
                               : "Evaluation exceeded its memory budget of " + std::to_string(limit) + " bytes";
}

void* AllocateAtomicSlot(std::size_t size) {
  Charge(size);
  // Out of line, so that the compiler (and the sanitizers' object-size
  // checks) see the object's size, not the request's.
  void* p = GC_MALLOC_ATOMIC(size - 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

DeepStackScope::DeepStackScope() {
  std::lock_guard<std::mutex> lock(deep_stacks_mutex);
  if (deep_stacks.fetch_add(1, std::memory_order_relaxed) == 0) GC_set_free_space_divisor(kDeepStackDivisor);
}

DeepStackScope::~DeepStackScope() {
  std::lock_guard<std::mutex> lock(deep_stacks_mutex);
  if (deep_stacks.fetch_sub(1, std::memory_order_relaxed) == 1) {
    GC_set_free_space_divisor(DivisorFor(GC_get_heap_size()));
  }
}

void Collect() { GC_gcollect(); }

[[gnu::noinline]] void ClearDeadStack(std::size_t bytes) {
  void* area = __builtin_alloca(bytes);
  std::memset(area, 0, bytes);
  asm volatile("" : : "r"(area) : "memory");  // the stores are the point: keep them
}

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
