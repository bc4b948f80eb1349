// Listening sockets and the bookkeeping of served connections, shared by
// the HTTP, FastCGI and SCGI fronts.
#ifndef ZEL_WEB_LISTENER_H_
#define ZEL_WEB_LISTENER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace web {

class ConnectionSet;

// An accepted client. Whoever ends it calls Finish (the descriptor leaves
// the set, then is closed), or Detach when it hands the descriptor on.
struct AcceptedConnection {
  int fd = -1;
  std::string remote_addr;
  ConnectionSet* set = nullptr;

  void Finish();
  // Returns the descriptor, which the caller now owns.
  int Detach();
};

// A TCP listener on "host:port" (port 0 picks a free one), or a unix-domain
// one when the address begins with "/". Close may be called from any
// thread and wakes a blocked Accept.
class Listener {
 public:
  static base::Result<std::shared_ptr<Listener>> Open(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; fails once the listener is closed (the message is
  // then "use of closed network connection") or on an accept error that is
  // not temporary. Temporary shortages (out of descriptors) are waited out.
  base::Result<AcceptedConnection> Accept();
  void Close();
  bool closed() const { return closed_.load(); }
  // "127.0.0.1:41234", or the socket path.
  const std::string& address() const { return address_; }

 private:
  Listener(int fd, std::string address, bool unix_socket);
  int fd_;
  int wake_[2] = {-1, -1};
  std::string address_;
  bool unix_socket_;
  std::atomic<bool> closed_{false};
};

// The connections being served: caps their number and lets the owner shut
// them all down and wait for their threads.
class ConnectionSet {
 public:
  // Waits for a free slot; false when `stop` became true meanwhile.
  bool Acquire(int max_connections, const std::function<bool()>& stop);
  void Release();
  // Registers an open connection so that ShutdownAll can reach it.
  void Track(int fd);
  void Untrack(int fd);
  // Shuts every tracked connection down (their threads see end of data)
  // and waits until every slot is released.
  void ShutdownAllAndWait();
  // Wakes Acquire waiters so they can re-check their stop condition.
  void Notify();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int active_ = 0;
  std::set<int> fds_;
};

// Runs `serve` for every accepted connection on a thread of its own
// (registered with the memory collector), at most `max_connections` at a
// time, until the listener is closed or fails. `serve` owns the connection
// and ends it with Finish or Detach.
// Returns the accept error that ended serving (closed listener included).
base::Error ServeConnections(Listener& listener, ConnectionSet& connections, int max_connections,
                             std::function<void(AcceptedConnection)> serve);

}  // namespace web

#endif  // ZEL_WEB_LISTENER_H_
