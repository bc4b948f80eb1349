/*
 * Holds the process-wide device operations and companion apps behind two replaceable slots, each
 * filled with a default until a setter swaps it. The default operations pass reads to the device
 * runtime, narrowing the product id to 32 bits, while writes log a warning and do nothing to the
 * device.
 */
#include "models/device/handler_operations.h"

#include "base/instance_slot.h"
#include "device/support/runtime.h"
#include "logger/logger.h"
#include "models/device/companion_apps.h"

namespace models::device {
namespace {

// Created on first use and never deleted, so the slot stays valid for code that still runs during
// process exit.
base::InstanceSlot<IHandlerOperations>& HandlerSlot() {
  static auto* const slot = new base::InstanceSlot<IHandlerOperations>(std::make_shared<RuntimeHandlerOperations>());
  return *slot;
}

base::InstanceSlot<ICompanionApps>& AppsSlot() {
  static auto* const slot = new base::InstanceSlot<ICompanionApps>(std::make_shared<NoCompanionApps>());
  return *slot;
}

// Logs the refusal and builds the matching error in one place; callers that cannot return an error
// still leave the warning.
base::Error NotInThisBuild(const char* operation, std::int64_t pid) {
  logger::Warn("Device handler: {} for 0x{:x} is not part of this build yet\r\n", operation, pid);
  return base::Error::Format("{} is not part of this build yet", operation);
}

}  // namespace

// Returns shared ownership, so operations fetched here stay alive for the caller even if others
// are installed meanwhile.
std::shared_ptr<IHandlerOperations> Handler() { return HandlerSlot().Get(); }
std::shared_ptr<IHandlerOperations> SetHandlerOperations(std::shared_ptr<IHandlerOperations> operations) {
  return HandlerSlot().Set(std::move(operations));
}

std::shared_ptr<ICompanionApps> CompanionApps() { return AppsSlot().Get(); }
std::shared_ptr<ICompanionApps> SetCompanionApps(std::shared_ptr<ICompanionApps> apps) {
  return AppsSlot().Set(std::move(apps));
}

std::pair<std::string, bool> RuntimeHandlerOperations::ReadDeviceFirmwareVersion(std::int64_t pid) {
  // The runtime aborts for an undeclared product id; the handler answers
  // "no version, not compatible" instead, so the model does the same.
  try {
    // The cast loses nothing for a combined id, which is two 16-bit halves: 0x1038F001 fits in 32
    // bits.
    return ::device::support::ReadDeviceFirmwareVersion(static_cast<std::uint32_t>(pid));
  } catch (const base::Error& e) {
    logger::Error("ReadFirmwareVersion: PID: {} {}\r\n", pid, e.message());
    return {"", false};
  }
}

base::Error RuntimeHandlerOperations::SetDeviceType(std::int64_t pid, std::uint8_t) {
  return NotInThisBuild("SetDeviceType", pid);
}

base::Result<std::uint8_t> RuntimeHandlerOperations::GetCachedTypeId(std::int64_t pid) {
  return ::device::support::GetCachedTypeId(static_cast<std::uint32_t>(pid));
}

base::Result<std::string> RuntimeHandlerOperations::EvalDeviceFunction(std::int64_t pid, const std::string& name) {
  // A failure travels back in the result, whereas the version read above has only its pair to
  // answer with.
  return ::device::support::EvalDeviceFunctionToJson(static_cast<std::uint32_t>(pid), name);
}

std::string RuntimeHandlerOperations::ExecuteCommand(std::int64_t pid, const std::string&) {
  (void)NotInThisBuild("ExecuteCommand", pid);
  // The signature has no room for an error, so the caller sees empty text and the logged warning
  // is the only trace of the refusal.
  return {};
}

base::Result<std::string> RuntimeHandlerOperations::ExecuteWriteCommand(std::int64_t pid, const std::string&) {
  return {{}, NotInThisBuild("ExecuteWriteCommand", pid)};
}

base::Error RuntimeHandlerOperations::UpdateFirmware(std::int64_t pid, const std::string&) {
  return NotInThisBuild("UpdateFirmware", pid);
}

}  // namespace models::device
