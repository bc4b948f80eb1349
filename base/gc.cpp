#include "base/gc.h"

#include <cstdio>
#include <mutex>

namespace base::gc {
namespace {

void QuietWarnings(char* /*message*/, GC_word /*arg*/) {
  // The collector warns about large allocations and other conditions that are
  // normal for a long-running service; they are not worth a line on stderr.
}

}  // namespace

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    GC_INIT();
    // A larger starting heap spares the many early collections a service
    // would run while it loads its device files.
    GC_expand_hp(64 << 20);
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
