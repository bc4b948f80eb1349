/*
 * Builds the "keyboard" instance for the simulator, a driver wired to the simulated sink, clock
 * and threads, with a user client that reaches it by selector. A call enters externalMethod, which
 * picks a table row and passes it to the base class with the client as target; the static handler
 * then finds the driver through that client. The driver pointer is the state the handlers share:
 * start sets it, terminate clears it, and each handler copes with finding it null.
 */
#include "kext/sim/keyboard_class.h"

#include <array>
#include <atomic>
#include <span>

#include "kext/macro_record/macro_record.h"
#include "kext/vd_keyboard.h"

namespace kext::sim {

namespace {

// The driver is not retained: the driver retains a client registered for
// command bindings, and the two must not keep each other alive. The harness
// ends the client before it lets the driver go.
class DriverTestClient final : public kx::UserClient {
 public:
  bool start(kx::Object* provider) override {
    auto* driver = kx::SafeMetaCast<ZELHIDEventDriver>(provider);
    if (driver == nullptr) return false;
    driver_.store(driver);
    return kx::UserClient::start(provider);
  }

  bool terminate(std::uint32_t options) override {
    // Cleared before the base class ends the client, so a handler that loads the pointer
    // afterwards finds null. Most then answer kStatusNoDevice, while the two callback handlers
    // have nothing to do and report success.
    driver_.store(nullptr);
    return kx::UserClient::terminate(options);
  }

  kx::Status externalMethod(std::uint32_t selector, kx::ExternalMethodArguments* arguments,
                            const kx::ExternalMethodDispatch*, kx::Object*, void*) override {
    static constexpr std::uint32_t kRecord = macro_record::kRecordSize;
    // The position in the table is the selector, so the empty rows must stay: they hold 3 to 8 and
    // 10, and without them RestoreDefaults would no longer be 9. After the function come the
    // scalar and structure inputs, then the scalar and structure outputs.
    static const std::array<kx::ExternalMethodDispatch, 14> kMethods = {{
        {&Ping, 1, 0, 0, 0},
        {&AddMacro, 0, kRecord, 0, 0},
        {&ClearMacros, 0, 0, 0, 0},
        {}, {}, {}, {}, {}, {},
        {&RestoreDefaults, 0, 0, 0, 0},
        {},
        {&SetCallback, 0, 0, 0, 0},
        {&ClearCallback, 0, 0, 0, 0},
        {&PlayMacro, 0, kRecord, 0, 0},
    }};
    // The range is tested first, so a selector of 14 or more never indexes the table.
    if (selector >= kMethods.size() || kMethods[selector].function == nullptr) return kx::kStatusBadArgument;
    return kx::UserClient::externalMethod(selector, arguments, &kMethods[selector], this, nullptr);
  }

 private:
  // Gives null both for a target of another type and for a client that was terminated. Handlers
  // load the pointer once and work with that copy, so their null test holds for the later call.
  static ZELHIDEventDriver* DriverOf(kx::Object* target) {
    auto* client = kx::SafeMetaCast<DriverTestClient>(target);
    return client != nullptr ? client->driver_.load() : nullptr;
  }
  static std::span<const std::uint8_t> Record(const kx::ExternalMethodArguments* arguments) {
    return {static_cast<const std::uint8_t*>(arguments->structureInput), arguments->structureInputSize};
  }

  static kx::Status Ping(kx::Object* target, void*, kx::ExternalMethodArguments*) {
    ZELHIDEventDriver* driver = DriverOf(target);
    if (driver == nullptr) return kx::kStatusNoDevice;
    driver->ping();
    return kx::kStatusSuccess;
  }
  static kx::Status AddMacro(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
    ZELHIDEventDriver* driver = DriverOf(target);
    // Only a whole record goes on to the driver; another size gets the same status as a missing
    // driver.
    if (driver == nullptr || arguments->structureInputSize != macro_record::kRecordSize) return kx::kStatusNoDevice;
    return driver->addMacro(Record(arguments));
  }
  static kx::Status ClearMacros(kx::Object* target, void*, kx::ExternalMethodArguments*) {
    ZELHIDEventDriver* driver = DriverOf(target);
    return driver == nullptr ? kx::kStatusNoDevice : driver->clearMacros();
  }
  static kx::Status RestoreDefaults(kx::Object* target, void*, kx::ExternalMethodArguments*) {
    ZELHIDEventDriver* driver = DriverOf(target);
    if (driver == nullptr) return kx::kStatusNoDevice;
    driver->restoreDriverDefaults();
    return kx::kStatusSuccess;
  }
  static kx::Status SetCallback(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
    auto* client = kx::SafeMetaCast<DriverTestClient>(target);
    ZELHIDEventDriver* driver = DriverOf(target);
    // Without a port there is nowhere to send results to.
    if (arguments->asyncWakePort == nullptr) return kx::kStatusBadArgument;
    if (driver != nullptr) driver->cacheCommandCallback(arguments->asyncReference, client);
    return kx::kStatusSuccess;
  }
  static kx::Status ClearCallback(kx::Object* target, void*, kx::ExternalMethodArguments*) {
    ZELHIDEventDriver* driver = DriverOf(target);
    if (driver != nullptr) driver->clearCommandCallback();
    return kx::kStatusSuccess;
  }
  static kx::Status PlayMacro(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
    ZELHIDEventDriver* driver = DriverOf(target);
    if (driver == nullptr || arguments->structureInputSize != macro_record::kRecordSize) return kx::kStatusNoDevice;
    return driver->playMacro(Record(arguments));
  }

  std::atomic<ZELHIDEventDriver*> driver_{nullptr};
};

}  // namespace

kx::Ref<kx::UserClient> MakeDriverTestClient(ZELHIDEventDriver* driver) {
  auto client = kx::Ref<kx::UserClient>::Adopt(new DriverTestClient());
  // When start refuses, the local reference drops the new client and the caller gets a null one.
  if (!client->start(driver)) return nullptr;
  return client;
}

base::Result<Instance> MakeKeyboard(const Environment& environment) {
  auto driver = kx::Ref<VDKeyboard>::Adopt(new VDKeyboard());
  // The sink, clock and thread factory are set before init and start, so both already find them in
  // place.
  driver->setEventSink(environment.sink);
  driver->setClock(environment.clock);
  driver->setThreadFactory(environment.threads);
  if (!driver->init()) return base::Error("the driver did not initialise");
  if (!driver->start(environment.interface)) return driver->startError();
  Instance instance;
  instance.client = MakeDriverTestClient(driver.get());
  // The tick holds a plain pointer, not a reference, so it may run only while the instance's
  // driver reference lives.
  instance.tick = [raw = driver.get()] { raw->Tick(); };
  // Detach hands the one reference over to the base-class type without a second count. It leaves
  // the local empty, so it must follow the uses of driver.get() above.
  instance.driver = kx::Ref<kx::HidEventDriver>::Adopt(driver.Detach());
  return instance;
}

void RegisterKeyboardClass() { RegisterDriverClass("keyboard", MakeKeyboard); }

}  // namespace kext::sim
