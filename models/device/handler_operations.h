// The device operations the device model and its poll jobs ask for, named
// as the device handler names them.
//
// The process-wide device handler (per-device deploy locks, settings
// writes, firmware flashing) plugs in here through SetHandlerOperations.
// Until it does, RuntimeHandlerOperations answers the reads straight from
// the device runtime and refuses the writes with an error naming the
// missing operation, so no caller mistakes a write that never happened for
// one that succeeded.
#ifndef ZEL_MODELS_DEVICE_HANDLER_OPERATIONS_H_
#define ZEL_MODELS_DEVICE_HANDLER_OPERATIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace models::device {

class IHandlerOperations {
 public:
  virtual ~IHandlerOperations() = default;
  // (version text, compatible).
  virtual std::pair<std::string, bool> ReadDeviceFirmwareVersion(std::int64_t pid) = 0;
  virtual base::Error SetDeviceType(std::int64_t pid, std::uint8_t typeId) = 0;
  virtual base::Result<std::uint8_t> GetCachedTypeId(std::int64_t pid) = 0;
  // The device function's value as JSON text; empty when it returned nothing.
  virtual base::Result<std::string> EvalDeviceFunction(std::int64_t pid, const std::string& name) = 0;
  virtual std::string ExecuteCommand(std::int64_t pid, const std::string& command) = 0;
  virtual base::Result<std::string> ExecuteWriteCommand(std::int64_t pid, const std::string& command) = 0;
  virtual base::Error UpdateFirmware(std::int64_t pid, const std::string& firmwarePath) = 0;
};

// Reads through the device runtime; the writes are not part of this build.
class RuntimeHandlerOperations : public IHandlerOperations {
 public:
  std::pair<std::string, bool> ReadDeviceFirmwareVersion(std::int64_t pid) override;
  base::Error SetDeviceType(std::int64_t pid, std::uint8_t typeId) override;
  base::Result<std::uint8_t> GetCachedTypeId(std::int64_t pid) override;
  base::Result<std::string> EvalDeviceFunction(std::int64_t pid, const std::string& name) override;
  std::string ExecuteCommand(std::int64_t pid, const std::string& command) override;
  base::Result<std::string> ExecuteWriteCommand(std::int64_t pid, const std::string& command) override;
  base::Error UpdateFirmware(std::int64_t pid, const std::string& firmwarePath) override;
};

// The operations in use (RuntimeHandlerOperations until others are
// installed).
std::shared_ptr<IHandlerOperations> Handler();
// Installs `operations`; returns the ones it replaces.
std::shared_ptr<IHandlerOperations> SetHandlerOperations(std::shared_ptr<IHandlerOperations> operations);

}  // namespace models::device

#endif  // ZEL_MODELS_DEVICE_HANDLER_OPERATIONS_H_
