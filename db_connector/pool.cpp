/*
 * Lends out a fixed set of connections: Take pops the one that has been free longest or queues a
 * waiter on its own stack, and Put serves the first waiter before the free list, with one mutex
 * guarding both queues.
 */
#include "db_connector/pool.h"

#include <utility>

namespace db_connector {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the connection held so far, which the assignment below would otherwise lose.
    Return();
    c_ = std::exchange(other.c_, nullptr);
  }
  return *this;
}

void Lease::Return() {
  // The pointer is cleared before Release runs, so a second Return does nothing.
  if (c_ != nullptr) std::exchange(c_, nullptr)->Release();
}

Pool::Pool(std::string location, int size) : location_(std::move(location)) {
  for (int i = 0; i < size; ++i) {
    connections_.push_back(std::make_unique<Connection>(location_, this));
    free_.push_back(connections_.back().get());
  }
}

Pool::~Pool() = default;

Lease Pool::Take() {
  std::unique_lock lock(mu_);
  if (waiters_.empty() && !free_.empty()) {
    Connection* c = free_.front();
    free_.pop_front();
    return Lease(c);
  }
  Waiter me;
  waiters_.push_back(&me);
  // The predicate absorbs spurious wake-ups; Put sets handed after taking this waiter off the
  // queue.
  me.ready.wait(lock, [&] { return me.handed != nullptr; });
  return Lease(me.handed);
}

void Pool::Put(Connection* connection) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->handed = connection;
    // Notified under the lock: the waiter's condition variable lives on its
    // stack and must not be touched after it has woken and returned.
    first->ready.notify_one();
    return;
  }
  free_.push_back(connection);
}

int Pool::free_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(free_.size());
}

int Pool::waiting_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace db_connector
