/*
 * Connects a C device library to the program's listeners and wraps its functions in RealDriver and
 * RealSequencer. Events come in through small static shims that unpack void pointers, then through
 * the ext_ functions, which register the calling thread with the collector, convert the arguments
 * and call the listener kept in an atomic global. Requests go out as byte vectors and come back
 * with a status, zero meaning success. InitializeDeviceDriver initialises the library first and
 * registers the connection callbacks after that.
 */
#include "device/driver/driver.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/gc.h"
#include "device/driver/input_handler.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/device_info.h"
#include "ostrum/flags.h"
#include "utils/panic.h"

namespace device::driver {
namespace {

// Chunk type of the driver's restore-defaults request (header only).
constexpr std::uint32_t kRestoreDefaultsChunk = 20;
// The protocol argument that RestoreDriverDefaults passes to Write.
constexpr std::uint32_t kZelProtocol = 2;
// The record reported for a command binding whose device the library could
// not name.
constexpr std::uint32_t kUnknownCommandVendor = 0x1038;
constexpr std::uint32_t kUnknownCommandProduct = 0x1600;

// The listeners are atomic because library threads load them while other threads may replace them.
// They are plain pointers that this code never deletes, so a listener has to outlive the callbacks
// that may still be using it.
std::atomic<EventListener*> g_event_listener{nullptr};
std::atomic<SequenceCallbackListenerI*> g_sequence_listener{nullptr};
std::atomic<bool> g_driver_started{false};
// Held for the whole of a connect or disconnect callback and while WithConnectionLock runs its
// function, so the two never overlap. It is not recursive: a listener must not call
// WithConnectionLock from within OnDeviceConnected or OnDeviceDisconnected.
std::mutex g_connect_mutex;

// Relaxed order is enough, since the flag decides only whether to print and no other data depends
// on it.
bool Tracing() { return ostrum::DebugTrace.load(std::memory_order_relaxed); }

// Prints the label and then the bytes in hexadecimal, each followed by a space: the bytes 20 and 0
// come out as "[0x14 0x0 ]".
void TraceBytes(const char* label, const Bytes& bytes) {
  std::printf("%s[", label);
  for (std::uint8_t b : bytes) std::printf("0x%x ", b);
  std::printf("]\n");
}

// The library's threads are not ours: register before touching collected
// memory, and let nothing escape into C.
template <typename F>
void FromLibrary(F&& body) noexcept {
  try {
    base::gc::ThreadRegistration registration;
    body();
  } catch (...) {
    // CallWithPanicProtection inside the body logs failures; what reaches
    // here failed before or around it (registration, the lock).
  }
}

// Registers one callback under its kind number; a null callback clears that kind again. The
// callers pair the numbers with the shims: 0 for connections, 2 for firmware flashing, 4 for
// command interface events and 5 for command bindings.
uint32_t RunShim(uint32_t kind, DeviceLibCallback callback) { return DeviceLib_SetCallback(kind, callback); }

}  // namespace

// Copies the fields out of the library's record and converts the name to UTF-8. GetDevices relies
// on the copy, because it frees the records straight after converting them.
DeviceInfo ToDeviceInfo(const ::DeviceInfo& record) {
  DeviceInfo info;
  info.DeviceHandle = record._handle;
  info.VendorId = record._vid;
  info.ProductId = record._pid;
  info.Usage = record._usage;
  info.UsagePage = record._usagePage;
  info.VersionNumber = record._versionNumber;
  info.ProductName = devicelib::NameToUtf8(record);
  return info;
}

}  // namespace device::driver

// ---- Callbacks exported to the library -------------------------------------

using device::driver::g_connect_mutex;
using device::driver::g_event_listener;
using device::driver::g_sequence_listener;

extern "C" {

void ext_DeviceConnectionCallback(::DeviceInfo* record, uint32_t flag) {
  device::driver::FromLibrary([&] {
    // Taken before the listener is loaded and kept until it returns, so code under
    // WithConnectionLock sees a connection change either completely handled or not begun.
    std::lock_guard<std::mutex> lock(g_connect_mutex);
    utils::CallWithPanicProtection(
        [&] {
          // Loaded once, so the null check and the later call use the same pointer even if
          // SetEventListener stores another one in between.
          device::driver::EventListener* listener = g_event_listener.load();
          if (listener == nullptr) return;
          device::driver::DeviceInfo info = device::driver::ToDeviceInfo(*record);
          // Only 1 and 0 have a meaning here; another flag value reaches no listener.
          if (flag == 1) {
            if (device::driver::Tracing()) {
              std::printf("connected %s (%u)\n", info.ProductName.c_str(), info.CombinedProductId());
            }
            listener->OnDeviceConnected(info);
          } else if (flag == 0) {
            if (device::driver::Tracing()) std::printf("disconnected %s\n", info.ProductName.c_str());
            listener->OnDeviceDisconnected(info);
          }
        },
        "Device Connection Callback", false);
  });
}

void ext_FirmwareFlashCallback(::DeviceInfo* record, FirmwareFlashingContext* context) {
  device::driver::FromLibrary([&] {
    utils::CallWithPanicProtection(
        [&] {
          device::driver::EventListener* listener = g_event_listener.load();
          if (listener == nullptr || record == nullptr) return;
          device::driver::DeviceInfo info = device::driver::ToDeviceInfo(*record);
          if (device::driver::Tracing()) {
            // The meaning of data depends on the status: a percentage for 1, an error code for 3.
            // The switch serves the trace alone, and the listener below also gets statuses it does
            // not list.
            switch (context->status) {
              case 0: std::printf("Firmware update STARTED"); break;
              case 1: std::printf("Firmware update PROGRESS: %d%%\r\n", static_cast<int>(context->data)); break;
              case 2: std::printf("Firmware update FINISHED"); break;
              case 3: std::printf("Firmware update FAILED: 0x%x\r\n", context->data); break;
              default: break;
            }
          }
          listener->OnFirmwareUpdateEvent(info, context->status, context->data);
        },
        "Firmware Flash Callback", false);
  });
}

void ext_CommandInterfaceEventsCallback(::DeviceInfo* record, CommandInterfaceEvent* event) {
  device::driver::FromLibrary([&] {
    utils::CallWithPanicProtection(
        [&] {
          device::driver::EventListener* listener = g_event_listener.load();
          if (listener == nullptr || record == nullptr) return;
          device::driver::DeviceInfo info = device::driver::ToDeviceInfo(*record);
          device::driver::Bytes bytes;
          // Copies the payload, so the listener does not depend on the library's buffer. A null
          // pointer or a zero length gives an empty vector, and the listener is still called with
          // it.
          if (event->_data != nullptr && event->_length > 0) bytes.assign(event->_data, event->_data + event->_length);
          listener->OnCommandInterfaceEvents(info, bytes);
        },
        "Command Interface Callback", false);
  });
}

void ext_ZELCommandBindingCallback(::DeviceInfo* record, uint32_t command_id) {
  device::driver::FromLibrary([&] {
    utils::CallWithPanicProtection(
        [&] {
          device::driver::EventListener* listener = g_event_listener.load();
          if (listener == nullptr) return;
          device::driver::DeviceInfo info;
          if (record != nullptr) {
            info = device::driver::ToDeviceInfo(*record);
          } else {
            info.VendorId = device::driver::kUnknownCommandVendor;
            info.ProductId = device::driver::kUnknownCommandProduct;
          }
          // The id becomes signed on the way: values up to 0x7FFFFFFF stay as they are, while
          // 0xFFFFFFFF arrives as -1.
          listener->OnZELCommandBinding(info, static_cast<std::int32_t>(command_id));
        },
        "ZEL Command Callback", false);
  });
}

void ext_DeviceEventCallback(::DeviceEvent* event) {
  device::driver::FromLibrary([&] {
    utils::CallWithPanicProtection(
        [&] {
          device::driver::EventListener* listener = g_event_listener.load();
          if (listener == nullptr) {
            // Printed whether or not tracing is on, unlike the other output of these callbacks.
            std::printf("_eventListener is nil\n");
            return;
          }
          // The values are matched by position, so this list has to keep the order of the struct's
          // fields.
          device::driver::DeviceEvent e{event->_function, event->_page, event->_code, event->_data,
                                        event->_timestamp};
          if (device::driver::Tracing()) {
            std::printf("INPUT: 0x%02X 0x%02X 0x%04X 0x%04X\r\n", e.Function, e.Code, e.Data, e.Timestamp);
          }
          listener->OnHIDEvent(e);
        },
        "Device Event Callback", false);
  });
}

void ext_OnSequenceReachedEnd(uint32_t id) {
  device::driver::FromLibrary([&] {
    device::driver::SequenceCallbackListenerI* listener = g_sequence_listener.load();
    // Without a listener the end of a sequence is dropped, and nothing is traced either.
    if (listener == nullptr) return;
    if (device::driver::Tracing()) std::printf("sequence reached end: %d\n", static_cast<int>(id));
    listener->OnSequenceReachedEnd(id);
  });
}

// ---- Shims: the C-callable functions registered with the library -----------

static void DeviceConnectionCallback(::DeviceInfo* record, void* flag) {
  // The library passes the flag by address, so it is read only after the null check. A null record
  // has to stop here, because the function called converts the record without checking it.
  if (flag != nullptr && record != nullptr) ext_DeviceConnectionCallback(record, *static_cast<uint32_t*>(flag));
}
static void FirmwareFlashCallback(::DeviceInfo* record, void* context) {
  // A null context stops here because its status and data are read further on. A null record may
  // pass, since ext_FirmwareFlashCallback drops it itself.
  if (context != nullptr) ext_FirmwareFlashCallback(record, static_cast<FirmwareFlashingContext*>(context));
}
static void CommandInterfaceEventsCallback(::DeviceInfo* record, void* event) {
  if (event != nullptr) ext_CommandInterfaceEventsCallback(record, static_cast<CommandInterfaceEvent*>(event));
}
static void ZELCommandBindingCallback(::DeviceInfo* record, void* command_id) {
  // A null record is let through on purpose: the callback then reports the substitute vendor and
  // product numbers. Only a missing command id ends the call.
  if (command_id != nullptr) ext_ZELCommandBindingCallback(record, *static_cast<uint32_t*>(command_id));
}
static void OnSequenceReachedEnd(uint32_t id) { ext_OnSequenceReachedEnd(id); }

}  // extern "C"

namespace device::driver {
namespace {

// Fills the key table, initialises the library and then registers the firmware callback, even if
// initialising gave an error. The statuses are joined with OR, so zero means that both steps
// succeeded, while a nonzero result may be a mixture: 1 and 2 give 3.
uint32_t InitDeviceLib() {
  initVKeyToHIDCodes();
  uint32_t status = DeviceLib_Initialize();
  return status | RunShim(2, FirmwareFlashCallback);
}
// C++ does not fix the order in which the three operands run, so none of these registrations may
// depend on another.
uint32_t StartDeviceConnectionListening() {
  return RunShim(0, DeviceConnectionCallback) | RunShim(4, CommandInterfaceEventsCallback) |
         RunShim(5, ZELCommandBindingCallback);
}
uint32_t StopDeviceConnectionListening() { return RunShim(0, nullptr) | RunShim(4, nullptr); }

RealDriver g_driver;
RealSequencer g_sequencer;

void TraceCall(const char* name, std::uint32_t handle, std::uint32_t protocol) {
  std::printf("%s\n  - handle:  0x%x\n  - command: 0x%x\n", name, handle, protocol);
}

}  // namespace

Driver& DeviceDriver() { return g_driver; }
SequencerI& Sequencer() { return g_sequencer; }
bool DriverStarted() { return g_driver_started.load(); }

// The library is initialised before the connection callbacks are registered with it, which
// SetEventListener does. DriverStarted() turns true between the two steps: it tells that
// Initialize has returned, not which status it gave or that a listener is in place.
void InitializeDeviceDriver(EventListener* listener) {
  g_driver.Initialize();
  g_driver_started.store(true);
  g_driver.SetEventListener(listener);
}

void InitializeSequencer(SequenceCallbackListenerI* listener) { g_sequencer.Initialize(listener); }

// Runs the function while connect and disconnect callbacks are held off, and releases the lock
// also when it throws. Keep the function short, since a library thread may be waiting to report a
// device.
void WithConnectionLock(const std::function<void()>& f) {
  std::lock_guard<std::mutex> lock(g_connect_mutex);
  f();
}

std::uint32_t RealDriver::Initialize() { return InitDeviceLib(); }

std::pair<std::vector<DeviceInfo>, std::uint32_t> RealDriver::GetDevices() {
  ::DeviceInfo* list = nullptr;
  std::uint32_t status = DeviceLib_GetDevices(&list);
  // On failure the list is neither read nor freed, and the caller gets no devices.
  if (status != 0) return {{}, status};
  std::vector<DeviceInfo> devices;
  for (::DeviceInfo* r = list; r != nullptr; r = r->_next) devices.push_back(ToDeviceInfo(*r));
  // The braces are evaluated from left to right and the devices are copies, so freeing the list
  // cannot harm them. The status returned is that of freeing: a filled vector may come with a
  // nonzero status.
  return {std::move(devices), DeviceLib_FreeDevices(list)};
}

std::pair<Bytes, std::uint32_t> RealDriver::Read(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) {
  // An empty buffer counts as success without calling the library; Write and SendCommand do the
  // same.
  if (bytes.empty()) return {std::move(bytes), 0};
  bool trace = Tracing();
  if (trace) TraceCall("RealDriver::Read", handle, protocol);
  // The vector is both the buffer given to the library and the result, and its size sets how much
  // is asked for. It is returned after a failure too, so callers have to look at the status before
  // using the bytes.
  std::uint32_t status = DeviceLib_Read(handle, protocol, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (trace) TraceBytes("  - data:    ", bytes);
  return {std::move(bytes), status};
}

std::uint32_t RealDriver::Write(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) {
  if (bytes.empty()) return 0;
  if (Tracing()) {
    TraceCall("RealDriver::Write", handle, protocol);
    TraceBytes("  - data:    ", bytes);
  }
  return DeviceLib_Write(handle, protocol, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::pair<Bytes, std::uint32_t> RealDriver::SendCommand(std::uint32_t handle, std::uint32_t protocol, Bytes bytes) {
  if (bytes.empty()) return {std::move(bytes), 0};
  bool trace = Tracing();
  if (trace) {
    TraceCall("RealDriver::SendCommand", handle, protocol);
    TraceBytes("  - outgoing data:    ", bytes);
  }
  // The library puts its answer over the request in the same buffer, which is why the trace prints
  // the bytes once before and once after. The vector keeps its size: a request of 64 bytes always
  // returns 64 bytes, however long the answer is.
  std::uint32_t status =
      DeviceLib_SendCommand(handle, protocol, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (trace) TraceBytes("  - incoming data:    ", bytes);
  return {std::move(bytes), status};
}

std::uint32_t RealDriver::RestoreDriverDefaults() {
  // The request is eight bytes long: 20 (0x14) in the first and zeros in the rest. It goes to
  // handle 0 rather than to the handle of a listed device.
  Bytes chunk(8, 0);
  chunk[0] = static_cast<std::uint8_t>(kRestoreDefaultsChunk);
  return Write(0, kZelProtocol, std::move(chunk));
}

void RealDriver::SetEventListener(EventListener* listener) {
  // Stored before the callbacks are registered, so that the first event already finds its
  // listener. On removal the order helps as well: a callback that starts before the library has
  // let go loads null and returns.
  g_event_listener.store(listener);
  if (listener == nullptr) {
    StopDeviceConnectionListening();
  } else {
    StartDeviceConnectionListening();
  }
}

std::uint32_t RealDriver::StartRecordingHIDEvents() { return static_cast<std::uint32_t>(ConnectToApp()); }
std::uint32_t RealDriver::StopRecordingHIDEvents() { return static_cast<std::uint32_t>(DisconnectFromApp()); }

std::uint32_t RealSequencer::Initialize(SequenceCallbackListenerI* listener) {
  // Stored before the callback is handed over, so a sequence that ends at once still reaches the
  // listener.
  g_sequence_listener.store(listener);
  return static_cast<std::uint32_t>(Sequencer_Initialize(OnSequenceReachedEnd));
}
// Swaps the listener without registering the callback again; null silences it, because
// ext_OnSequenceReachedEnd then returns early.
void RealSequencer::SetSequenceListener(SequenceCallbackListenerI* listener) { g_sequence_listener.store(listener); }

std::uint32_t RealSequencer::NewSequence(const std::string& name, std::uint32_t handle, std::uint32_t protocol,
                                         std::uint32_t repeating, const Bytes& template_bytes,
                                         const std::vector<std::uint16_t>& instructions, const Bytes& frames) {
  if (Tracing()) {
    TraceCall("RealSequencer::NewSequence", handle, protocol);
    std::printf("  - repeating: %d\n", static_cast<int>(repeating));
    TraceBytes("  - template:    ", template_bytes);
  }
  // Unlike an empty Read or Write, which counts as success, a missing part is an error here. The
  // check follows the trace, so refused calls show up there too.
  if (template_bytes.empty() || instructions.empty() || frames.empty()) return SEQUENCER_ERR_BAD_ARGUMENTS;
  // The sizes count elements, not bytes: four instructions are passed as 4 although they take up 8
  // bytes. For the template and the frames the two are the same.
  return Sequencer_NewSequence(name.c_str(), handle, protocol, repeating, template_bytes.data(),
                               static_cast<std::uint32_t>(template_bytes.size()), instructions.data(),
                               static_cast<std::uint32_t>(instructions.size()), frames.data(),
                               static_cast<std::uint32_t>(frames.size()));
}
std::uint32_t RealSequencer::DeleteSequence(std::uint32_t id) { return Sequencer_DeleteSequence(id); }
std::uint32_t RealSequencer::StartSequence(std::uint32_t id) { return Sequencer_StartSequence(id); }
std::uint32_t RealSequencer::ResumeSequence(std::uint32_t id) { return Sequencer_ResumeSequence(id); }
std::uint32_t RealSequencer::StopSequence(std::uint32_t id) { return Sequencer_StopSequence(id); }
std::uint32_t RealSequencer::StopDevice(std::uint32_t handle) { return Sequencer_StopDevice(handle); }

}  // namespace device::driver
