/*
 * Runs device work one operation at a time for each product id. A caller takes a ticket and sleeps
 * until the serving counter reaches it; unlocking advances the counter and wakes the waiters. The
 * locks live in a table filled on demand, and callDeviceSupport holds one through a scope guard
 * while runDeviceWork turns a thrown failure into a returned error. The Lisp primitive
 * if-deploying reads the lock's flag without joining the queue.
 */
#include "device/mutex.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>

#include "config/config.h"
#include "ostrum/data.h"
#include "ostrum/registry.h"
#include "utils/panic.h"

namespace device {
namespace {

std::mutex g_table_mutex;  // guards the table, held only for one lookup
// Allocated and never freed, so threads still running at process exit do not find the locks
// destroyed.
std::map<std::int64_t, std::unique_ptr<Mutex>>& Table() {
  static auto* table = new std::map<std::int64_t, std::unique_ptr<Mutex>>();
  return *table;
}

bool AdminApisEnabled() { return config::HasConfigs() && config::Configs().AdminApisEnabled(); }

class Held {
 public:
  explicit Held(Mutex& m) : m_(m) { m_.Lock(); }
  ~Held() { m_.Unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Mutex& m_;
};

base::Result<ostrum::Data*> IfDeploying(ostrum::Data* args, ostrum::SymbolTableFrame*) {
  ostrum::Data* pid = ostrum::Car(args);
  if (ostrum::TagOf(pid) != ostrum::IntegerType) return base::Error("Product ID must be an integer");
  // Only looks: asking about a product id never used adds no lock for it.
  Mutex* m = existingDeviceMutexFor(ostrum::IntegerOf(pid));
  return ostrum::BooleanCellFor(m != nullptr && m->IsLocked());
}

}  // namespace

Mutex::Ticket Mutex::Enqueue() {
  std::lock_guard<std::mutex> lock(m_);
  return nextTicket_++;
}

void Mutex::LockWith(Ticket ticket) {
  std::unique_lock<std::mutex> lock(m_);
  // With tickets 3, 4 and 5 waiting, serving 3 lets only the first pass; the others go back to
  // sleep.
  turn_.wait(lock, [&] { return serving_ == ticket; });
  isLocked_.store(true, std::memory_order_release);
}

void Mutex::Unlock() {
  {
    std::lock_guard<std::mutex> lock(m_);
    isLocked_.store(false, std::memory_order_release);
    ++serving_;
  }
  // Waking just one waiter could pick one whose turn has not come, leaving the next in line
  // asleep.
  turn_.notify_all();
}

Mutex& deviceMutexFor(std::int64_t pid) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  std::unique_ptr<Mutex>& slot = Table()[pid];
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

Mutex* existingDeviceMutexFor(std::int64_t pid) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = Table().find(pid);
  return it == Table().end() ? nullptr : it->second.get();
}

base::Error callDeviceSupport(std::int64_t pid, const std::function<void()>& work, std::string_view name) {
  Held held(deviceMutexFor(pid));
  return runDeviceWork(pid, work, name);
}

base::Error runDeviceWork(std::int64_t pid, const std::function<void()>& work, std::string_view name) {
  if (AdminApisEnabled()) return {};
  std::exception_ptr caught;
  ::utils::CallWithPanicProtection(
      [&] {
        try {
          work();
        } catch (...) {
          // Kept for the returned error, then rethrown so that the panic protection still sees the
          // failure.
          caught = std::current_exception();
          throw;
        }
      },
      fmt::format("{}: PID: {} ", name, pid), false);
  if (caught) return base::Error(::utils::PanicValueText(caught));
  return {};
}

void RegisterDeployLockPrimitives() { ostrum::MakePrimitiveFunction("if-deploying", "1", IfDeploying); }

}  // namespace device
