/*
 * Lets a program's call reach a driver method only when its shape fits the table entry, and
 * carries asynchronous results back to the port the call came with. CallMethod and CallAsyncMethod
 * pack the arguments and go through the virtual externalMethod, where the base checks them and
 * runs the entry's function. The port is kept at that point, found again by id in
 * sendAsyncResult64, and let go by terminate or free. One mutex guards the flag and the port list;
 * it is not held while a method runs or a result is posted.
 */
#include "kext/kx/user_client.h"

#include <algorithm>
#include <utility>

namespace kext::kx {

namespace {

bool SizeMatches(std::uint32_t expected, std::uint32_t given) {
  return expected == kVariableStructureSize || expected == given;
}

}  // namespace

bool UserClient::start(Object* provider) { return provider != nullptr; }

void UserClient::stop(Object*) {}

Status UserClient::clientClose() {
  terminate();
  return kStatusSuccess;
}

bool UserClient::terminate(std::uint32_t) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set before the ports are dropped: KeepPort tests the flag under the same mutex, so a call
    // already past the isTerminated check cannot add a port afterwards. The lock ends first
    // because DropPorts takes it again.
    terminated_ = true;
  }
  DropPorts();
  return true;
}

bool UserClient::isTerminated() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return terminated_;
}

Status UserClient::externalMethod(std::uint32_t, ExternalMethodArguments* arguments,
                                  const ExternalMethodDispatch* dispatch, Object* target, void* reference) {
  if (arguments == nullptr || dispatch == nullptr || dispatch->function == nullptr) return kStatusBadArgument;
  if (isTerminated()) return kStatusNoDevice;
  if (dispatch->checkScalarInputCount != arguments->scalarInputCount ||
      !SizeMatches(dispatch->checkStructureInputSize, arguments->structureInputSize) ||
      dispatch->checkScalarOutputCount != arguments->scalarOutputCount ||
      !SizeMatches(dispatch->checkStructureOutputSize, arguments->structureOutputSize)) {
    return kStatusBadArgument;
  }
  // Sizes that claim memory the caller did not give are refused too.
  if ((arguments->scalarInputCount != 0 && arguments->scalarInput == nullptr) ||
      (arguments->structureInputSize != 0 && arguments->structureInput == nullptr) ||
      (arguments->scalarOutputCount != 0 && arguments->scalarOutput == nullptr) ||
      (arguments->structureOutputSize != 0 && arguments->structureOutput == nullptr)) {
    return kStatusBadArgument;
  }
  if (arguments->asyncWakePort != nullptr) {
    // Kept before the method runs, because the method may send its result at once. The id replaces
    // whatever the caller put in word 0; a plain call leaves that word as it was.
    KeepPort(arguments->asyncWakePort);
    arguments->asyncReference[kAsyncReservedIndex] = arguments->asyncWakePort->id();
  }
  return dispatch->function(target != nullptr ? target : this, reference, arguments);
}

Status UserClient::sendAsyncResult64(const AsyncReference& reference, Status result, const std::uint64_t* arguments,
                                     std::uint32_t count) {
  if (count > kMaxAsyncArguments || (count != 0 && arguments == nullptr)) return kStatusBadArgument;
  // A reference of its own, taken under the lock, keeps the port alive through Post even if
  // terminate drops the list meanwhile.
  Ref<NotificationPort> port;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Ref<NotificationPort>& kept : ports_) {
      if (kept->id() == reference[kAsyncReservedIndex]) port = kept;
    }
  }
  if (!port) return kStatusNoDevice;
  AsyncResult posted;
  posted.reference = reference;
  posted.status = result;
  posted.arguments.assign(arguments, arguments + count);
  // Success means that the port was found. A full port still drops the result, which shows only in
  // its dropped count.
  port->Post(std::move(posted));
  return kStatusSuccess;
}

void UserClient::free() {
  DropPorts();
  Object::free();
}

void UserClient::KeepPort(NotificationPort* port) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (terminated_) return;
  // A port used for many calls is held once, so the list grows with the number of different ports,
  // not of calls.
  bool known = std::any_of(ports_.begin(), ports_.end(),
                           [port](const Ref<NotificationPort>& kept) { return kept.get() == port; });
  if (!known) ports_.push_back(Ref<NotificationPort>::Retain(port));
}

void UserClient::DropPorts() {
  // Declared before the guard, so the ports are released after the lock.
  std::vector<Ref<NotificationPort>> dropped;
  std::lock_guard<std::mutex> hold(mutex_);
  dropped.swap(ports_);
}

namespace {

Status Call(UserClient& client, NotificationPort* port, const AsyncReference& reference, std::uint32_t selector,
            std::span<const std::uint64_t> scalars, std::span<const std::uint8_t> structure) {
  ExternalMethodArguments arguments;
  arguments.asyncReference = reference;
  arguments.asyncWakePort = port;
  arguments.scalarInput = scalars.data();
  arguments.scalarInputCount = static_cast<std::uint32_t>(scalars.size());
  arguments.structureInput = structure.data();
  arguments.structureInputSize = static_cast<std::uint32_t>(structure.size());
  // The null entry makes the base refuse the call, so a subclass has to choose one by selector in
  // its override.
  return client.externalMethod(selector, &arguments, nullptr, nullptr, nullptr);
}

}  // namespace

Status CallMethod(UserClient& client, std::uint32_t selector, std::span<const std::uint64_t> scalars,
                  std::span<const std::uint8_t> structure) {
  return Call(client, nullptr, AsyncReference{}, selector, scalars, structure);
}

Status CallAsyncMethod(UserClient& client, NotificationPort& port, const AsyncReference& reference,
                       std::uint32_t selector, std::span<const std::uint64_t> scalars,
                       std::span<const std::uint8_t> structure) {
  return Call(client, &port, reference, selector, scalars, structure);
}

}  // namespace kext::kx
