// The device library bridge: the core's only door to libZELdevice.
//
// `Driver` and `SequencerI` are the core's view of the library; the
// process-wide instances are reached through DeviceDriver() and Sequencer().
// Library events reach the core through an EventListener, from the
// library's own threads: every callback registers its thread with the
// memory collector before touching anything the collector owns, runs its
// body under panic protection, and lets no exception into the library.
// Connection and removal reports are serialised by one lock (the connection
// lock), which WithConnectionLock also offers to the device runtime.
#ifndef ZEL_DEVICE_DRIVER_DRIVER_H_
#define ZEL_DEVICE_DRIVER_DRIVER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"

namespace device::driver {

// One usage pair of one HID interface.
struct DeviceInfo {
  std::string ProductName;
  std::uint32_t DeviceHandle = 0;
  std::uint32_t VendorId = 0;
  std::uint32_t ProductId = 0;
  std::uint32_t Usage = 0;
  std::uint32_t UsagePage = 0;
  std::uint32_t VersionNumber = 0;

  // (VendorId × 65536) + ProductId, in 32 bits: the key of declared devices.
  std::uint32_t CombinedProductId() const { return (VendorId << 16) + ProductId; }
};

// One input event; also the step record of macros.
struct DeviceEvent {
  std::uint8_t Function = 0;  // 0 mouse button, 2 key
  std::uint8_t Page = 0;
  std::uint16_t Code = 0;
  std::uint32_t Data = 0;  // 1 pressed, 0 released
  std::uint32_t Timestamp = 0;
};

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void OnCommandInterfaceEvents(const DeviceInfo& device, std::span<const std::uint8_t> bytes) = 0;
  virtual void OnDeviceConnected(const DeviceInfo& device) = 0;
  virtual void OnDeviceDisconnected(const DeviceInfo& device) = 0;
  virtual void OnFirmwareUpdateEvent(const DeviceInfo& device, std::uint32_t status, std::uint32_t data) = 0;
  virtual void OnHIDEvent(const DeviceEvent& event) = 0;
  virtual void OnZELCommandBinding(const DeviceInfo& device, std::int32_t command_id) = 0;
};

class SequenceCallbackListenerI {
 public:
  virtual ~SequenceCallbackListenerI() = default;
  virtual void OnSequenceReachedEnd(std::uint32_t sequence_id) = 0;
};

using Bytes = std::vector<std::uint8_t>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::pair<std::vector<DeviceInfo>, std::uint32_t> GetDevices() = 0;
  virtual std::uint32_t Initialize() = 0;
  virtual std::pair<Bytes, std::uint32_t> Read(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) = 0;
  virtual std::uint32_t RestoreDriverDefaults() = 0;
  virtual std::pair<Bytes, std::uint32_t> SendCommand(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) = 0;
  // Null stops connection and command-interface reports.
  virtual void SetEventListener(EventListener* listener) = 0;
  virtual std::uint32_t StartRecordingHIDEvents() = 0;
  virtual std::uint32_t StopRecordingHIDEvents() = 0;
  virtual std::uint32_t Write(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) = 0;
};

class SequencerI {
 public:
  virtual ~SequencerI() = default;
  virtual std::uint32_t DeleteSequence(std::uint32_t id) = 0;
  virtual std::uint32_t Initialize(SequenceCallbackListenerI* listener) = 0;
  // Templates, instructions and frames must each hold at least one element.
  virtual std::uint32_t NewSequence(const std::string& name, std::uint32_t handle, std::uint32_t protocol,
                                    std::uint32_t repeating, const Bytes& template_bytes,
                                    const std::vector<std::uint16_t>& instructions, const Bytes& frames) = 0;
  virtual std::uint32_t ResumeSequence(std::uint32_t id) = 0;
  virtual void SetSequenceListener(SequenceCallbackListenerI* listener) = 0;
  virtual std::uint32_t StartSequence(std::uint32_t id) = 0;
  virtual std::uint32_t StopDevice(std::uint32_t handle) = 0;
  virtual std::uint32_t StopSequence(std::uint32_t id) = 0;
};

class RealDriver final : public Driver {
 public:
  std::pair<std::vector<DeviceInfo>, std::uint32_t> GetDevices() override;
  std::uint32_t Initialize() override;
  std::pair<Bytes, std::uint32_t> Read(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) override;
  std::uint32_t RestoreDriverDefaults() override;
  std::pair<Bytes, std::uint32_t> SendCommand(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) override;
  void SetEventListener(EventListener* listener) override;
  std::uint32_t StartRecordingHIDEvents() override;
  std::uint32_t StopRecordingHIDEvents() override;
  std::uint32_t Write(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) override;
};

class RealSequencer final : public SequencerI {
 public:
  std::uint32_t DeleteSequence(std::uint32_t id) override;
  std::uint32_t Initialize(SequenceCallbackListenerI* listener) override;
  std::uint32_t NewSequence(const std::string& name, std::uint32_t handle, std::uint32_t protocol,
                            std::uint32_t repeating, const Bytes& template_bytes,
                            const std::vector<std::uint16_t>& instructions, const Bytes& frames) override;
  std::uint32_t ResumeSequence(std::uint32_t id) override;
  void SetSequenceListener(SequenceCallbackListenerI* listener) override;
  std::uint32_t StartSequence(std::uint32_t id) override;
  std::uint32_t StopDevice(std::uint32_t handle) override;
  std::uint32_t StopSequence(std::uint32_t id) override;
};

// The instances in use: RealDriver and RealSequencer.
Driver& DeviceDriver();
SequencerI& Sequencer();
// Whether InitializeDeviceDriver has run.
bool DriverStarted();

// Initialises the library and installs the listener (the library then
// reports every present interface, on the calling thread). Statuses are not
// examined.
void InitializeDeviceDriver(EventListener* listener);
void InitializeSequencer(SequenceCallbackListenerI* listener);

// Runs f holding the connection lock that serialises connection reports.
void WithConnectionLock(const std::function<void()>& f);

// The core's record of a library record; the product name is the first 128
// UTF-16 units up to the first zero unit, as UTF-8.
DeviceInfo ToDeviceInfo(const ::DeviceInfo& record);

}  // namespace device::driver

#endif  // ZEL_DEVICE_DRIVER_DRIVER_H_
