/*
 * Joins the driver engine to the simulated bus. Input reports arrive through the bus's observer,
 * go to the instance at that location, and the events it dispatches end up in the bus log through
 * a sink. Lookups, reports and raised commands first bring the instances in line with the plugged
 * devices, while calls on a connection are logged and passed on to the engine. One mutex guards
 * the two maps, and another lets in one report at a time.
 */
#include "devicelib/sim/simulated_driver_port.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "devicelib/share/src/hex.h"
#include "kext/kx/clock.h"
#include "kext/kx/event_sink.h"
#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"
#include "kext/vd_keyboard.h"
#include "kext/vd_mouse.h"

namespace devicelib::sim {

namespace kx = kext::kx;

// Writes an instance's events to the bus log.
class SimulatedDriverPort::BusSink final : public kx::EventSink {
 public:
  BusSink(FakeHidBus& bus, uint32_t product) : bus_(bus), product_(product) {}
  // The unnamed first and last arguments are left out, so the log line tells only page, usage and
  // value.
  void KeyboardEvent(uint64_t, uint32_t page, uint32_t usage, uint32_t value, uint32_t) override {
    Log(kx::Event::Key(page, usage, value));
  }
  void RelativePointerEvent(uint64_t, int32_t dx, int32_t dy, uint32_t buttons, uint32_t) override {
    Log(kx::Event::Pointer(dx, dy, buttons));
  }
  void ScrollWheelEvent(uint64_t, int32_t delta1, int32_t delta2, int32_t delta3, uint32_t) override {
    Log(kx::Event::Scroll(delta1, delta2, delta3));
  }

 private:
  void Log(const kx::Event& event) {
    // The JSON library sorts the keys, so a line reads {"event":"key 7 5
    // 1","op":"event","product":5890} for product 0x1702.
    bus_.LogLine(nlohmann::json{{"op", "event"}, {"product", product_}, {"event", kx::FormatEvent(event)}}.dump());
  }
  FakeHidBus& bus_;
  const uint32_t product_;
};

namespace {

// Page and usage must match within one pair; a page from one pair and a usage from another do not
// count.
bool HasPair(const hid::InterfaceProps& props, uint32_t page, uint32_t usage) {
  for (const hid::UsagePair& pair : props.usage_pairs) {
    if (pair.page == page && pair.usage == usage) return true;
  }
  return false;
}

}  // namespace

SimulatedDriverPort::SimulatedDriverPort(FakeHidBus& bus, kext::engine::Engine::DropReporter report_drops)
    : bus_(bus), engine_(std::move(report_drops)) {
  // Both callbacks capture this port, so the bus must outlive it. They are set in the body, when
  // all members exist, because a report or command may come at once.
  bus_.SetCommandRaiser([this](uint32_t product, uint32_t command) { return Raise(product, command); });
  bus_.SetInputObserver(
      [this](uint32_t location, const uint8_t* report, size_t length) { Feed(location, report, length); });
}

// The bus lives on after the port, so its callbacks are taken back before the members they use are
// destroyed.
SimulatedDriverPort::~SimulatedDriverPort() {
  bus_.SetInputObserver(nullptr);
  bus_.SetCommandRaiser(nullptr);
}

// Compares the bus's devices with attached_ by location: same product stays, another product is
// replaced, a missing device is dropped. The list is fetched before mutex_ is taken, so the bus is
// not asked under that lock.
void SimulatedDriverPort::Reconcile() {
  std::vector<hid::InterfaceProps> devices = bus_.DriverDevices();
  // Instances whose device went: their sinks must outlive their drivers,
  // which release what they hold down as they are freed.
  std::vector<Attached> gone;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::set<uint32_t> present;
    for (const hid::InterfaceProps& props : devices) {
      present.insert(props.location_id);
      auto found = attached_.find(props.location_id);
      // The location alone is not enough: if product 0x1702 at location 1 gave way to another
      // product since the last pass, its instance must go too.
      if (found != attached_.end() && found->second.product == props.product_id) continue;
      if (found != attached_.end()) {
        gone.push_back(std::move(found->second));
        attached_.erase(found);
      }
      Attach(props);
    }
    for (auto it = attached_.begin(); it != attached_.end();) {
      if (present.count(it->first) == 0) {
        gone.push_back(std::move(it->second));
        it = attached_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Detaching waits until mutex_ is released, since an instance being freed may still log events.
  // `gone` owns the sinks until the function returns, after the last Detach.
  for (Attached& attached : gone) engine_.Detach(attached.service);
}

void SimulatedDriverPort::Attach(const hid::InterfaceProps& props) {
  kx::Ref<kext::ZELHIDEventDriver> instance;
  std::span<const uint8_t> descriptor;
  // A numbered report spends one byte on its id: a numbered 33 and an unnumbered 32 both give 32
  // and so the bitmap descriptor below. The check for zero keeps the unsigned subtraction from
  // wrapping.
  const uint32_t input = props.max_input - (props.numbered_reports && props.max_input > 0 ? 1 : 0);
  // The keyboard pair is tested first, so a device that has both pairs becomes a keyboard.
  if (HasPair(props, 1, 6)) {
    instance = kx::Ref<kext::ZELHIDEventDriver>::Adopt(new kext::VDKeyboard());
    descriptor = input == 32 ? kx::BitmapKeyboardDescriptor() : kx::BootKeyboardDescriptor();
  } else if (HasPair(props, 1, 2)) {
    instance = kx::Ref<kext::ZELHIDEventDriver>::Adopt(new kext::VDMouse());
    descriptor = kx::EightByteMouseDescriptor();
  } else {
    instance = kx::Ref<kext::ZELHIDEventDriver>::Adopt(new kext::ZELHIDEventDriver());
    descriptor = kx::BootKeyboardDescriptor();
  }
  Attached attached;
  attached.product = props.product_id;
  attached.sink = std::make_unique<BusSink>(bus_, props.product_id);
  attached.interface = kx::HidInterface::Create({descriptor.begin(), descriptor.end()});
  // The instance gets a plain pointer. The sink is held by a unique_ptr, so its address stays the
  // same when `attached` moves into the map.
  instance->setEventSink(attached.sink.get());
  instance->setThreadFactory(&threads_);
  // A failed start leaves no entry in attached_, so the next Reconcile tries this device again.
  if (!instance->init() || !instance->start(attached.interface.get())) return;
  attached.service = engine_.Attach(props.product_id, instance);
  attached_[props.location_id] = std::move(attached);
}

// Only the service id is read under mutex_; the engine is then asked without it. The device may go
// in between, so the instance is checked again.
void SimulatedDriverPort::Feed(uint32_t location, const uint8_t* report, size_t length) {
  Reconcile();
  driver::ServiceId service = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = attached_.find(location);
    if (found == attached_.end()) return;
    service = found->second.service;
  }
  kx::Ref<kext::ZELHIDEventDriver> instance = engine_.Driver(service);
  if (!instance) return;
  std::span<const uint8_t> bytes(report, length);
  // Reports arrive on their senders' threads; this lets one through at a time, across all devices.
  std::lock_guard<std::mutex> one(feed_mutex_);
  instance->handleInterruptReport(kx::SystemClock::Instance().AbsoluteTime(), bytes, kx::ReportType::kInput,
                                  instance->ReportIdOf(bytes));
}

bool SimulatedDriverPort::Lookup(const std::string& class_name, std::optional<uint32_t> product_id,
                                 std::vector<driver::ServiceId>& services) {
  Reconcile();
  return engine_.Lookup(class_name, product_id, services);
}

// Later calls carry only the connection, so its product is noted here for the log. If the device
// has gone meanwhile, nothing is noted and ProductOf answers 0.
int32_t SimulatedDriverPort::Open(driver::ServiceId service, uint32_t type, driver::ConnectionId& connection) {
  int32_t result = engine_.Open(service, type, connection);
  if (result != driver::kPortSuccess) return result;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [location, attached] : attached_) {
    if (attached.service == service) connections_[connection] = attached.product;
  }
  return result;
}

uint32_t SimulatedDriverPort::ProductOf(driver::ConnectionId connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = connections_.find(connection);
  return found == connections_.end() ? 0 : found->second;
}

int32_t SimulatedDriverPort::Call(driver::ConnectionId connection, uint32_t selector, const uint64_t* scalars,
                                  uint32_t scalar_count, const void* structure, size_t structure_size,
                                  std::chrono::milliseconds timeout) {
  // Logged before the engine runs, so a call that fails or times out still has its line. A null
  // structure is logged with length 0, whatever size was passed.
  nlohmann::json line{{"op", "driver"},
                      {"product", ProductOf(connection)},
                      {"selector", selector},
                      {"scalars", std::vector<uint64_t>(scalars, scalars + scalar_count)},
                      {"structure", ToHex(static_cast<const uint8_t*>(structure), structure ? structure_size : 0)}};
  bus_.LogLine(line.dump());
  return engine_.Call(connection, selector, scalars, scalar_count, structure, structure_size, timeout);
}

int32_t SimulatedDriverPort::CallAsync(driver::ConnectionId connection, uint32_t selector,
                                       const driver::AsyncReference& reference, std::chrono::milliseconds timeout) {
  bus_.LogLine(
      nlohmann::json{{"op", "driver"}, {"product", ProductOf(connection)}, {"selector", selector}, {"async", true}}
          .dump());
  return engine_.CallAsync(connection, selector, reference, timeout);
}

// Builds a macro of one step that carries the command id, encodes it once and plays it on each
// matching instance.
int SimulatedDriverPort::Raise(uint32_t product_id, uint32_t command_id) {
  Reconcile();
  std::vector<driver::ServiceId> services;
  engine_.Lookup(driver::kDriverClass, product_id, services);
  kext::macro_record::ZELMacro macro;
  macro.stepCount = 1;
  macro.steps[0] = {kext::macro_record::kStepCommandBinding, 0, 0, command_id};
  kext::macro_record::RecordBytes record = kext::macro_record::Encode(macro);
  int raised = 0;
  for (driver::ServiceId service : services) {
    kx::Ref<kext::ZELHIDEventDriver> instance = engine_.Driver(service);
    // Instances without a command client are neither played nor counted: with two devices of the
    // product and one client, the answer is 1.
    if (!instance || !instance->TakeSnapshot().hasCommandClient) continue;
    instance->playMacro(record);
    ++raised;
  }
  return raised;
}

}  // namespace devicelib::sim
