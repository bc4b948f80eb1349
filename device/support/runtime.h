// The device runtime: loading the device description and Lisp support
// files, the registry of declared devices, binding connected HID interfaces
// to their declarations, opening and shutting down, and the device
// functions a description defines for the core to call by name.
//
// Operations that "abort" throw base::Error: the failure unwinds to the
// panic protection of the task that runs them (utils/panic.h).
#ifndef ZEL_DEVICE_SUPPORT_RUNTIME_H_
#define ZEL_DEVICE_SUPPORT_RUNTIME_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "device/driver/driver.h"
#include "device/support/declarations.h"
#include "ostrum/data.h"

namespace device::support {

// ---- File loading -------------------------------------------------------------

bool IsValidSpecificationFile(std::string_view name);           // "*.device"
bool IsValidEncryptedSpecificationFile(std::string_view name);  // "*.edevice"
bool IsParentSpecificationFile(std::string_view name);          // "*_base.*"

// Encrypted descriptions are decrypted by the decryptor installed with
// SetDeviceFileDecryptor (forms.h); without one they fail to load.

// The four walks of the specifications folder (encrypted parents, plain
// parents, encrypted others, plain others). Aborts at the first failure.
void loadDeviceDeclarations(const std::string& folder);
// The walk of the support folder ("*.lsp"). Aborts at the first failure.
void loadLispSupportCode(const std::string& folder);

// ---- Registry and binding ---------------------------------------------------

class IDeviceConnector {
 public:
  virtual ~IDeviceConnector() = default;
  virtual base::Error Connect(std::uint32_t product_id, std::uint32_t connected_product_id) = 0;
  // An error when the event cannot be handled as asked (the raiser sees it).
  virtual base::Error DeviceEvent(std::uint32_t product_id, std::uint32_t event_type, const std::string& json) = 0;
  virtual base::Error Disconnect(std::uint32_t product_id, std::uint32_t physical_device_id) = 0;
  virtual base::Error FirmwareUpdateProgress(std::uint32_t physical_device_id, std::uint32_t status,
                                             std::uint32_t progress) = 0;
};

DeviceDeclaration* GetDeviceWithPID(std::uint32_t pid);
// (usable, main product id).
std::pair<bool, std::uint32_t> updateDeviceHandler(const driver::DeviceInfo& record);
void GetDevices();
std::uint32_t DisconnectDevice(std::uint32_t pid);
bool DeviceSupportsDirectWrite(std::uint32_t pid);
bool DeviceSupportsKeyBlink(std::uint32_t pid);
// The first product id of every bound declaration, once per registry pair.
std::vector<std::int64_t> ConnectedDeviceIds();

// Evaluates the declaration's `init` / `shutdown` forms in its environment.
base::Error Init(DeviceDeclaration* declaration);
base::Error Shutdown(DeviceDeclaration* declaration);

struct RuntimeFolders {
  std::string device_specifications;
  std::string support_lisp;
};

// Opens the device runtime: device files, the device-event handler, the
// sequencer, the device library with a DeviceListener over the connector,
// the support files. Connection reports the library makes before the
// support files are loaded are held and delivered, in order, right after.
// The connector must outlive the process's use of the runtime.
void Open(IDeviceConnector* connector, const RuntimeFolders& folders);
void ShutdownDevices();

// The connector's DeviceEvent and its error; nothing before Open.
base::Error RaiseDeviceEvent(std::uint32_t pid, std::uint32_t event_type, const std::string& json);

class DeviceListener final : public driver::EventListener {
 public:
  explicit DeviceListener(IDeviceConnector* connector) : Connector(connector) {}
  IDeviceConnector* Connector;

  void OnCommandInterfaceEvents(const driver::DeviceInfo& device, std::span<const std::uint8_t> bytes) override;
  void OnDeviceConnected(const driver::DeviceInfo& device) override;
  void OnDeviceDisconnected(const driver::DeviceInfo& device) override;
  void OnFirmwareUpdateEvent(const driver::DeviceInfo& device, std::uint32_t status, std::uint32_t data) override;
  void OnHIDEvent(const driver::DeviceEvent& event) override;
  void OnZELCommandBinding(const driver::DeviceInfo& device, std::int32_t command_id) override;
};

class SequenceListener final : public driver::SequenceCallbackListenerI {
 public:
  void OnSequenceReachedEnd(std::uint32_t) override {}
};

// ---- Device functions -------------------------------------------------------

// The value bound to the name in the declaration's environment or one that
// encloses it; null when unbound.
ostrum::Data* GetLocalOrInheritedFunctionNamed(DeviceDeclaration* declaration, std::string_view name);
// With `restricted` (a call from a restricted environment) the function's
// body runs restricted too, so that it cannot reach the restricted forms
// for its caller.
base::Result<ostrum::Data*> EvalDeviceFunction(DeviceDeclaration* declaration, std::string_view name,
                                               ostrum::Data* args = nullptr, bool restricted = false);
// The function's value as JSON text; an empty text (and no error) when it
// returned nothing.
base::Result<std::string> EvalDeviceFunctionToJson(std::uint32_t pid, std::string_view name);
void PostDeploy(std::uint32_t pid);
// (device version, compatible).
std::pair<std::string, bool> ReadDeviceFirmwareVersion(std::uint32_t pid);
bool isFirmwareCompatible(std::string_view device_version, std::string_view supported_version, bool downgrade);
bool isCompatibleVersion(std::string_view supported, std::string_view device, bool downgrade);
base::Result<std::uint8_t> GetCachedTypeId(std::uint32_t pid);
base::Error SendCommandInterfaceEvents(const driver::DeviceInfo& record, std::span<const std::uint8_t> bytes);

// The primitives of the runtime (registered by RegisterLanguage).
base::Result<ostrum::Data*> PrimConnectedDeviceIds(ostrum::Data* args, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> PrimDumpDevices(ostrum::Data* args, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> PrimGetDevices(ostrum::Data* args, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> PrimCallDeviceFunction(ostrum::Data* args, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> PrimCallDeviceFunctionErrorIsNil(ostrum::Data* args, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> PrimDeviceEvent(ostrum::Data* args, ostrum::SymbolTableFrame* env);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_RUNTIME_H_
