// A program's connection to a driver: the driver side of it. A subclass
// names its methods in a dispatch table indexed by selector; each entry
// states the exact argument shape the method takes, and the call is refused
// with kStatusBadArgument unless the caller's counts and sizes match it
// exactly. Methods run on the calling program's thread.
//
// Asynchronous results: a call made with a NotificationPort leaves the port
// with the user client (which keeps it alive) and puts the port's id in word
// 0 of the call's AsyncReference. sendAsyncResult64 later posts a result for
// such a reference to that port, from any thread. Once the user client is
// terminated its ports are let go, and results for them have no receiver.
#ifndef ZEL_KEXT_KX_USER_CLIENT_H_
#define ZEL_KEXT_KX_USER_CLIENT_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kext/kx/notification_port.h"
#include "kext/kx/object.h"
#include "kext/kx/status.h"

namespace kext::kx {

// A structure size in a dispatch entry that accepts any size.
inline constexpr std::uint32_t kVariableStructureSize = 0xFFFFFFFF;

struct ExternalMethodArguments {
  AsyncReference asyncReference{};
  // The port of an asynchronous call; null for a plain call.
  NotificationPort* asyncWakePort = nullptr;

  const std::uint64_t* scalarInput = nullptr;
  std::uint32_t scalarInputCount = 0;
  const void* structureInput = nullptr;
  std::uint32_t structureInputSize = 0;

  std::uint64_t* scalarOutput = nullptr;
  std::uint32_t scalarOutputCount = 0;
  void* structureOutput = nullptr;
  std::uint32_t structureOutputSize = 0;
};

using ExternalMethodAction = Status (*)(Object* target, void* reference, ExternalMethodArguments* arguments);

struct ExternalMethodDispatch {
  ExternalMethodAction function = nullptr;
  std::uint32_t checkScalarInputCount = 0;
  std::uint32_t checkStructureInputSize = 0;
  std::uint32_t checkScalarOutputCount = 0;
  std::uint32_t checkStructureOutputSize = 0;
};

class UserClient : public Object {
 public:
  // Binds the connection to its driver; the base accepts any provider.
  virtual bool start(Object* provider);
  virtual void stop(Object* provider);
  // The program closes its connection.
  virtual Status clientClose();
  // Ends the connection: later calls get kStatusNoDevice and the ports are
  // let go.
  virtual bool terminate(std::uint32_t options = 0);
  bool isTerminated() const;

  // Runs `dispatch` for the call after checking the counts; a subclass
  // overrides it to pick the entry by selector and passes on. With no entry
  // the call is refused.
  virtual Status externalMethod(std::uint32_t selector, ExternalMethodArguments* arguments,
                                const ExternalMethodDispatch* dispatch, Object* target, void* reference);

  // Posts a result with up to kMaxAsyncArguments arguments to the port named
  // by the reference. kStatusNoDevice when this user client holds no such
  // port (never given, or let go), kStatusBadArgument for too many arguments.
  Status sendAsyncResult64(const AsyncReference& reference, Status result, const std::uint64_t* arguments,
                           std::uint32_t count);

 protected:
  void free() override;

 private:
  void KeepPort(NotificationPort* port);
  void DropPorts();

  mutable std::mutex mutex_;
  bool terminated_ = false;
  std::vector<Ref<NotificationPort>> ports_;
};

// The program's side of a call: builds the arguments and calls the user
// client as the system would, plainly or with a port for asynchronous
// results (`reference` words 1 to 7 are the caller's; word 0 is set).
Status CallMethod(UserClient& client, std::uint32_t selector, std::span<const std::uint64_t> scalars,
                  std::span<const std::uint8_t> structure);
Status CallAsyncMethod(UserClient& client, NotificationPort& port, const AsyncReference& reference,
                       std::uint32_t selector, std::span<const std::uint64_t> scalars,
                       std::span<const std::uint8_t> structure);

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_USER_CLIENT_H_
