/*
 * Plays the part of the kernel's service registry inside the process: drivers are attached as
 * services, clients open connections to them, and calls are routed to the connection's user
 * client. Asynchronous results travel through one notification port and are matched to the
 * caller's reference by a token. One mutex guards the maps and the id counters. Clients are closed
 * and calls are run outside it, on references taken under it.
 */
#include "kext/engine/engine.h"

#include <span>
#include <utility>

namespace kext::engine {

namespace {

// Word 1 of the wake-up result: no registration has it.
constexpr std::uint64_t kWakeToken = 0;
// Example: after a report at 5'000'000'000, new drops seen at 5'400'000'000 are held back and
// those at 6'000'000'000 are reported.
constexpr std::uint64_t kDropReportInterval = 1'000'000'000;  // nanoseconds

}  // namespace

Engine::Engine(DropReporter reportDrops, const kx::Clock* clock)
    : port_(kx::NotificationPort::Create(kNotificationCapacity)), reportDrops_(std::move(reportDrops)), clock_(clock) {}

Engine::~Engine() {
  // Comes first, so that a thread blocked in NextNotification is told to leave. Nothing here waits
  // for it, so it must be out before the members are gone.
  Wake();
  std::map<port::ConnectionId, Connection> connections;
  std::map<port::ServiceId, Instance> instances;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    connections.swap(connections_);
    instances.swap(instances_);
  }
  // Every client is closed while the drivers are still alive in the local map.
  for (auto& [id, connection] : connections) connection.client->clientClose();
}

// Ids only count up and are not given out again after Detach, so an old id cannot reach a later
// driver.
port::ServiceId Engine::Attach(std::uint32_t productId, kx::Ref<ZELHIDEventDriver> driver) {
  std::lock_guard<std::mutex> hold(mutex_);
  port::ServiceId service = nextService_++;
  instances_[service] = Instance{productId, std::move(driver)};
  return service;
}

void Engine::Detach(port::ServiceId service) {
  std::vector<kx::Ref<ZELUserClient>> ended;
  Instance instance;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = instances_.find(service);
    if (found == instances_.end()) return;
    instance = std::move(found->second);
    instances_.erase(found);
    // Taking the connections out in the same hold as the service means that later calls on them
    // find no client and fail. A call already running keeps its own reference to the client.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second.service == service) {
        ended.push_back(std::move(it->second.client));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: ending a connection and freeing a driver (which stops
  // and joins its playback thread) take their own time.
  for (kx::Ref<ZELUserClient>& client : ended) client->clientClose();
  // Clients go before the driver, because each was started with a plain pointer to it.
  ended.clear();
  instance.driver = nullptr;
}

// The returned reference keeps the driver alive even if the service is detached meanwhile.
kx::Ref<ZELHIDEventDriver> Engine::Driver(port::ServiceId service) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = instances_.find(service);
  return found == instances_.end() ? nullptr : found->second.driver;
}

bool Engine::Lookup(const std::string& className, std::optional<std::uint32_t> productId,
                    std::vector<port::ServiceId>& services) {
  services.clear();
  // An unknown class is a successful search with no matches. Without a product id every service
  // matches, in ascending order of id.
  if (className != port::kDriverClass) return true;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [service, instance] : instances_) {
    if (!productId || *productId == instance.productId) services.push_back(service);
  }
  return true;
}

std::int32_t Engine::Open(port::ServiceId service, std::uint32_t type, port::ConnectionId& connection) {
  connection = 0;
  if (type != port::kConnectionType) return port::kPortFailure;
  // Held from the search to the insertion. If it were released between them, Detach could remove
  // the service and miss the new connection, leaving a client on a driver that is gone.
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = instances_.find(service);
  if (found == instances_.end()) return port::kPortFailure;
  kx::Ref<ZELUserClient> client = ZELUserClient::Create();
  if (!client->start(found->second.driver.get())) return port::kPortFailure;
  connection = nextConnection_++;
  connections_[connection] = Connection{service, std::move(client)};
  return port::kPortSuccess;
}

kx::Ref<ZELUserClient> Engine::ClientOf(port::ConnectionId connection) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = connections_.find(connection);
  return found == connections_.end() ? nullptr : found->second.client;
}

std::int32_t Engine::ToPortResult(kx::Status status) {
  return status == kx::kStatusSuccess ? port::kPortSuccess : static_cast<std::int32_t>(status);
}

// In process, a call runs to its end on the caller's thread: the driver
// holds its lock only for a short, bounded walk, so there is no timeout to
// enforce.
std::int32_t Engine::Call(port::ConnectionId connection, std::uint32_t selector, const std::uint64_t* scalars,
                          std::uint32_t scalarCount, const void* structure, std::size_t structureSize,
                          std::chrono::milliseconds) {
  // The copied reference keeps the client alive if Close or Detach runs on another thread during
  // the call.
  kx::Ref<ZELUserClient> client = ClientOf(connection);
  if (!client) return port::kPortFailure;
  // A null pointer is accepted only with a count of 0, which gives an empty span. The largest
  // structure size let through is 4294967295, the most that 32 bits can hold.
  if ((scalarCount != 0 && scalars == nullptr) || (structureSize != 0 && structure == nullptr) ||
      structureSize > 0xFFFFFFFF) {
    return ToPortResult(kx::kStatusBadArgument);
  }
  return ToPortResult(kx::CallMethod(*client, selector, std::span(scalars, scalarCount),
                                     std::span(static_cast<const std::uint8_t*>(structure), structureSize)));
}

std::int32_t Engine::CallAsync(port::ConnectionId connection, std::uint32_t selector,
                               const port::AsyncReference& reference, std::chrono::milliseconds) {
  kx::Ref<ZELUserClient> client = ClientOf(connection);
  if (!client) return port::kPortFailure;
  kx::AsyncReference words{};
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The library registers the same reference again at every deployment:
    // one token each.
    std::uint64_t token = 0;
    // A linear search by all three fields. Passing the same reference twice gives the same token,
    // so the map grows only with distinct references.
    for (const auto& [known, saved] : references_) {
      if (saved.routine == reference.routine && saved.refcon == reference.refcon &&
          saved.reference_value == reference.reference_value) {
        token = known;
        break;
      }
    }
    if (token == 0) {
      token = nextToken_++;
      references_[token] = reference;
    }
    // This word comes back with each result and is how NextNotification finds the reference again.
    // The mutex is released before the client is called.
    words[1] = token;
  }
  return ToPortResult(kx::CallAsyncMethod(*client, *port_, words, selector, {}, {}));
}

// An id that is unknown or already closed is ignored, so closing twice is harmless.
void Engine::Close(port::ConnectionId connection) {
  kx::Ref<ZELUserClient> client;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    client = std::move(found->second.client);
    connections_.erase(found);
  }
  client->clientClose();
}

// Blocks until a result with a known token arrives, then fills out and returns true. After Wake it
// returns false on every call, since nothing resets woken_, and results still queued are not
// delivered.
bool Engine::NextNotification(port::Notification& out) {
  while (!woken_.load(std::memory_order_acquire)) {
    kx::AsyncResult result = port_->WaitTake();
    ReportDrops();
    if (result.reference[1] == kWakeToken) continue;  // the loop's test ends it
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = references_.find(result.reference[1]);
    // A token with no entry has nobody to deliver to, so the result is skipped and the wait goes
    // on.
    if (found == references_.end()) continue;
    out.reference = found->second;
    out.result = ToPortResult(result.status);
    out.arguments = std::move(result.arguments);
    return true;
  }
  return false;
}

// Passes on the port's running total, not the increase since the last report.
void Engine::ReportDrops() {
  if (!reportDrops_) return;
  const std::uint64_t dropped = port_->dropped();
  {
    std::lock_guard<std::mutex> hold(dropsMutex_);
    if (dropped == reportedDrops_) return;
    const std::uint64_t now = clock_->AbsoluteTime();
    // Returns without updating reportedDrops_, so the held-back total is still new at the next
    // notification. The very first report is not delayed.
    if (dropsReported_ && now - lastDropReport_ < kDropReportInterval) return;
    reportedDrops_ = dropped;
    lastDropReport_ = now;
    dropsReported_ = true;
  }
  // Called with dropsMutex_ released, so a slow reporter does not hold up another thread at the
  // lock.
  reportDrops_(dropped);
}

void Engine::Wake() {
  // Set before the post: the thread that takes the empty result must already see the flag when it
  // tests the loop again, or it would go back to waiting.
  woken_.store(true, std::memory_order_release);
  // Ends a wait on an empty port; a full port ends it by itself.
  port_->Post(kx::AsyncResult{});
}

}  // namespace kext::engine
