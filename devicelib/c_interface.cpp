// The C interface: thin entries into the process-wide facade. No exception
// crosses it; the facade and the HID layer are made on first use and left
// running until the process ends (their threads may still run while static
// objects are destroyed, so they are never destroyed themselves).
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "devicelib/linux/hidapi_isp_port.h"
#include "devicelib/linux/hidraw_platform.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/inc/kt2/kt2_lib.h"
#include "devicelib/share/src/clock.h"
#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/log.h"
#include "devicelib/share/src/null_driver_port.h"
#include "devicelib/share/src/sequencer.h"
#include "devicelib/sim/fake_hid_bus.h"
#include "devicelib/sim/simulated_driver_port.h"
#include "kext/engine/engine.h"
#include "kext/linux/engine_host.h"

namespace devicelib {
namespace {

struct SimChoice {
  std::mutex mutex;
  bool requested = false;      // DeviceLibSim_UseScenario was called
  std::string scenario;        // its text
  sim::FakeHidBus* bus = nullptr;  // the bus in use, owned by the facade
};

SimChoice& Sim() {
  static SimChoice* choice = new SimChoice();
  return *choice;
}

DeviceLib& Facade() {
  static DeviceLib* lib = new DeviceLib(RealClock());
  return *lib;
}

// Destroyed at exit: its step thread and workers are joined then.
Sequencer& TheSequencer() {
  static Sequencer sequencer(
      RealClock(),
      [](uint32_t handle, uint32_t protocol, uint8_t* bytes, uint32_t length) {
        return Facade().Write(handle, protocol, bytes, length);
      },
      true);
  return sequencer;
}

template <typename Body>
uint32_t Guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Log(LogLevel::kError, "out of memory");
  } catch (...) {
    Log(LogLevel::kError, "unexpected failure");
  }
  return DEVICELIB_ERR_HID_REFUSED;
}

// The real platform and engine when no scenario is used, for the engine's
// instances on real interfaces; never destroyed, as the facade.
struct RealEngine {
  linux::HidrawPlatform* platform = nullptr;
  kext::engine::Engine* engine = nullptr;
};

RealEngine& Real() {
  static RealEngine* real = new RealEngine();
  return *real;
}

// The simulated bus when a scenario is asked for, else hidraw.
std::unique_ptr<hid::Platform> ChoosePlatform() {
  SimChoice& sim = Sim();
  std::lock_guard<std::mutex> hold(sim.mutex);
  const char* path = std::getenv("ZEL_HID_SCENARIO");
  if (!sim.requested && (path == nullptr || *path == '\0')) {
    auto hidraw = std::make_unique<linux::HidrawPlatform>();
    Real().platform = hidraw.get();
    return hidraw;
  }
  auto bus = std::make_unique<sim::FakeHidBus>();
  std::string problem;
  if (sim.requested) {
    Log(LogLevel::kWarning, "using a simulated HID bus; no real device is reached");
    problem = bus->Load(sim.scenario, "");
  } else {
    // Asked for by name: worth saying, nothing to warn of.
    Logf(LogLevel::kInfo, "ZEL_HID_SCENARIO: using the simulated HID bus of {}; no real device is reached", path);
    problem = bus->LoadFile(path);
  }
  if (!problem.empty()) Logf(LogLevel::kError, "scenario: {}; the simulated bus stays empty", problem);
  sim.bus = bus.get();
  return bus;
}

// The engine drops command-binding results rather than make its playback
// wait on a listener that falls behind; each drop loses a bound command.
void WarnOfDroppedResults(uint64_t dropped) {
  Logf(LogLevel::kWarning, "driver engine: {} command-binding results dropped so far (the listener fell behind)",
       dropped);
}

// The driver engine's port: none with ZEL_DRIVER_ENGINE=off; with the
// simulated bus the engine over its devices; else a registered factory's,
// else the engine linked in, which serves the instances attached to real
// interfaces (with none attached the library acts as for absent drivers).
std::unique_ptr<driver::DriverPort> ChoosePort() {
  const char* choice = std::getenv("ZEL_DRIVER_ENGINE");
  if (choice != nullptr && std::string_view(choice) == "off") return std::make_unique<driver::NullDriverPort>();
  SimChoice& sim = Sim();
  std::lock_guard<std::mutex> hold(sim.mutex);
  if (sim.bus != nullptr) return std::make_unique<sim::SimulatedDriverPort>(*sim.bus, WarnOfDroppedResults);
  if (driver::DriverPortFactory factory = driver::GetDriverPortFactory()) {
    if (auto port = factory()) return port;
  }
  auto engine = std::make_unique<kext::engine::Engine>(WarnOfDroppedResults);
  Real().engine = engine.get();
  return engine;
}

// On real interfaces the engine's instances follow the hidraw platform's own
// watch of the maker's keyboards and mice. The first interface that cannot
// be attached is logged as a warning (it names the udev rule when access is
// missing); later ones only at debug level.
void StartEngineHost() {
  RealEngine& real = Real();
  if (real.engine == nullptr || real.platform == nullptr) return;
  static kext::linux::EngineHost* host = new kext::linux::EngineHost(
      *real.engine, kext::linux::SysfsNodeSource(), kext::linux::SystemDeviceIo(), [](const std::string& line) {
        static std::atomic<bool> warned{false};
        Log(warned.exchange(true) ? LogLevel::kDebug : LogLevel::kWarning, line);
      });
  real.platform->StartMatching(kext::linux::EngineHost::Rules(), host);
}

// Holtek bootloaders through hidapi on real devices; on the simulated bus
// (which hidapi cannot see) through the HID layer.
std::unique_ptr<isp::IspPort> ChooseIspPort() {
  SimChoice& sim = Sim();
  std::lock_guard<std::mutex> hold(sim.mutex);
  if (sim.bus != nullptr) return nullptr;
  return linux::MakeHidapiIspPort();
}

// Joins the driver client's listener when the process exits.
struct ListenerJoiner {
  ~ListenerJoiner() { Facade().ShutdownDriverClient(); }
};

sim::FakeHidBus* BusInUse() {
  if (!Facade().initialized()) return nullptr;
  SimChoice& sim = Sim();
  std::lock_guard<std::mutex> hold(sim.mutex);
  return sim.bus;
}

}  // namespace
}  // namespace devicelib

using devicelib::Facade;
using devicelib::Guarded;

extern "C" {

uint32_t DeviceLib_Initialize(void) {
  return Guarded([] {
    if (Facade().initialized()) return 0u;
    auto platform = devicelib::ChoosePlatform();
    Facade().SetSequenceStopper([](uint32_t handle) { devicelib::TheSequencer().StopDevice(handle); });
    Facade().SetHeadsetFactory(devicelib::kt2::MakeKT2Lib);
    uint32_t status = Facade().Initialize(std::move(platform), devicelib::ChoosePort(), devicelib::ChooseIspPort());
    if (status == 0) devicelib::StartEngineHost();
    static devicelib::ListenerJoiner joiner;
    return status;
  });
}

uint32_t DeviceLib_GetDevices(DeviceInfo** list) {
  return Guarded([&] { return Facade().GetDevices(list); });
}

uint32_t DeviceLib_FreeDevices(DeviceInfo* list) { return devicelib::DeviceLib::FreeDevices(list); }

uint32_t DeviceLib_Read(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  return Guarded([&] { return Facade().Read(handle, protocol, buffer, length); });
}

uint32_t DeviceLib_Write(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  return Guarded([&] { return Facade().Write(handle, protocol, buffer, length); });
}

uint32_t DeviceLib_SendCommand(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  return Guarded([&] { return Facade().SendCommand(handle, protocol, buffer, length); });
}

uint32_t DeviceLib_SetCallback(uint32_t kind, DeviceLibCallback callback) {
  return Guarded([&] { return Facade().SetCallback(kind, callback); });
}

uintptr_t Sequencer_Initialize(SequencerEndCallback on_end) {
  Guarded([&] {
    devicelib::WatchProcessExit();
    devicelib::TheSequencer().SetCallback(on_end);
    devicelib::TheSequencer().Initialize();
    return 0u;
  });
  return 0;
}

uint32_t Sequencer_NewSequence(const char* name, uint32_t handle, uint32_t protocol, uint32_t repeat,
                               const uint8_t* template_bytes, uint32_t template_length, const uint16_t* rewrite,
                               uint32_t rewrite_count, const uint8_t* frames, uint32_t frames_length) {
  return Guarded([&] {
    return devicelib::TheSequencer().NewSequence(name, handle, protocol, repeat, template_bytes, template_length,
                                                 rewrite, rewrite_count, frames, frames_length);
  });
}

uint32_t Sequencer_DeleteSequence(uint32_t id) {
  return Guarded([&] { return devicelib::TheSequencer().DeleteSequence(id); });
}

uint32_t Sequencer_StartSequence(uint32_t id) {
  return Guarded([&] { return devicelib::TheSequencer().StartSequence(id); });
}

uint32_t Sequencer_ResumeSequence(uint32_t id) {
  return Guarded([&] { return devicelib::TheSequencer().ResumeSequence(id); });
}

uint32_t Sequencer_StopSequence(uint32_t id) {
  return Guarded([&] { return devicelib::TheSequencer().StopSequence(id); });
}

uint32_t Sequencer_StopDevice(uint32_t handle) {
  return Guarded([&] { return devicelib::TheSequencer().StopDevice(handle); });
}

uint32_t DeviceLibSim_UseScenario(const char* scenario_json) {
  return Guarded([&] {
    if (scenario_json == nullptr || Facade().initialized()) return DEVICELIB_ERR_HID_REFUSED;
    devicelib::SimChoice& sim = devicelib::Sim();
    std::lock_guard<std::mutex> hold(sim.mutex);
    sim.requested = true;
    sim.scenario = scenario_json;
    return 0u;
  });
}

uint32_t DeviceLibSim_Plug(const char* device_json) {
  return Guarded([&] {
    devicelib::sim::FakeHidBus* bus = devicelib::BusInUse();
    if (bus == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
    if (device_json == nullptr) return DEVICELIB_ERR_HID_REFUSED;
    std::string problem = bus->Plug(device_json);
    if (problem.empty()) return 0u;
    devicelib::Logf(devicelib::LogLevel::kError, "simulated plug: {}", problem);
    return DEVICELIB_ERR_HID_REFUSED;
  });
}

uint32_t DeviceLibSim_Unplug(uint32_t location_id) {
  return Guarded([&] {
    devicelib::sim::FakeHidBus* bus = devicelib::BusInUse();
    if (bus == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
    return bus->Unplug(location_id).empty() ? 0u : DEVICELIB_ERR_HID_REFUSED;
  });
}

uint32_t DeviceLibSim_Input(uint32_t location_id, const uint8_t* report, uint32_t length) {
  return Guarded([&] {
    devicelib::sim::FakeHidBus* bus = devicelib::BusInUse();
    if (bus == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
    if (report == nullptr && length != 0) return DEVICELIB_ERR_HID_REFUSED;
    return bus->Input(location_id, report, length).empty() ? 0u : DEVICELIB_ERR_HID_REFUSED;
  });
}

uint32_t DeviceLibSim_Command(uint32_t product_id, uint32_t command_id) {
  return Guarded([&] {
    devicelib::sim::FakeHidBus* bus = devicelib::BusInUse();
    if (bus == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
    std::string problem = bus->RaiseCommand(product_id, command_id);
    if (problem.empty()) return 0u;
    devicelib::Logf(devicelib::LogLevel::kError, "simulated command binding: {}", problem);
    return DEVICELIB_ERR_HID_REFUSED;
  });
}

}  // extern "C"
