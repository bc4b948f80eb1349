// A fixed set of connections handed out first come, first served.
//
// Take() waits, without time-out, while every connection is borrowed; the
// waiting tasks are served strictly in the order they began to wait (a queue
// of waiters, each handed its connection directly on release, so a newcomer
// can never overtake a waiter). Put() never waits.
//
// A task that holds a connection must not take a second one: with a pool of
// one it would wait for itself forever.
#ifndef ZEL_DB_CONNECTOR_POOL_H_
#define ZEL_DB_CONNECTOR_POOL_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_connector/connection.h"

namespace db_connector {

class Pool;

// A borrowed connection, given back when the lease ends, on every path.
// Move-only. An empty lease (from a missing pool) holds no connection.
class Lease {
 public:
  Lease() = default;
  explicit Lease(Connection* c) : c_(c) {}
  Lease(Lease&& other) noexcept : c_(other.c_) { other.c_ = nullptr; }
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Return(); }

  explicit operator bool() const { return c_ != nullptr; }
  Connection* get() const { return c_; }
  Connection* operator->() const { return c_; }
  Connection& operator*() const { return *c_; }

  // Gives the connection back now instead of at the end of the scope.
  void Return();

 private:
  Connection* c_ = nullptr;
};

class Pool {
 public:
  // Creates `size` connections on the location; none touches the file yet.
  Pool(std::string location, int size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Every connection must have been given back.
  ~Pool();

  Lease Take();
  void Put(Connection* connection);

  int capacity() const { return static_cast<int>(connections_.size()); }
  int free_count() const;
  int waiting_count() const;
  const std::string& location() const { return location_; }

 private:
  struct Waiter {
    std::condition_variable ready;
    Connection* handed = nullptr;
  };

  std::string location_;
  std::vector<std::unique_ptr<Connection>> connections_;
  mutable std::mutex mu_;
  std::deque<Connection*> free_;
  std::deque<Waiter*> waiters_;
};

}  // namespace db_connector

#endif  // ZEL_DB_CONNECTOR_POOL_H_
