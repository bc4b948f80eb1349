/*
 * Answers calls that arrive from a user program by selector and hands them to the driver behind
 * the connection. externalMethod picks a row of the static table and gives it to the base class
 * with this client as target; the row's function casts the target back, takes a counted reference
 * to the driver and calls it. Results travel the other way: a registration stores a port in the
 * client, and AsyncCallback posts to it. One mutex guards the driver and port references, and is
 * held just long enough to copy, swap or clear them.
 */
#include "kext/zel_user_client.h"

#include <array>
#include <span>
#include <vector>

#include "kext/macro_record/macro_record.h"
#include "kext/vd_mouse.h"

namespace kext {

namespace {

// Null both for a target of another class and for a client already terminated, which is why the
// handlers test the cast themselves first: the two cases get different statuses.
kx::Ref<ZELHIDEventDriver> DriverOf(kx::Object* target) {
  auto* client = kx::SafeMetaCast<ZELUserClient>(target);
  return client != nullptr ? client->provider() : nullptr;
}

kx::Ref<VDMouse> MouseOf(kx::Object* target) {
  kx::Ref<ZELHIDEventDriver> driver = DriverOf(target);
  // The mouse needs a reference of its own, because the one in `driver` is dropped on return.
  return kx::Ref<VDMouse>::Retain(kx::SafeMetaCast<VDMouse>(driver.get()));
}

// `index` must be below scalarInputCount; nothing here checks it. The high half is discarded, so
// 0x100000005 reads as 5.
std::uint32_t Low32(const kx::ExternalMethodArguments* arguments, std::uint32_t index) {
  return static_cast<std::uint32_t>(arguments->scalarInput[index] & 0xFFFFFFFF);
}

// A view of the caller's buffer, not a copy: it is valid no longer than the arguments are.
std::span<const std::uint8_t> Structure(const kx::ExternalMethodArguments* arguments) {
  return {static_cast<const std::uint8_t*>(arguments->structureInput), arguments->structureInputSize};
}

kx::Status PingDevice(kx::Object* target, void*, kx::ExternalMethodArguments*) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  kx::Ref<ZELHIDEventDriver> driver = DriverOf(target);
  if (!driver) return kx::kStatusNoDevice;
  driver->ping();
  return kx::kStatusSuccess;
}

kx::Status AddMacro(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  kx::Ref<ZELHIDEventDriver> driver = DriverOf(target);
  // The size is tested before the view is made, so addMacro is given exactly kRecordSize bytes.
  if (!driver || arguments->structureInputSize != macro_record::kRecordSize) return kx::kStatusNoDevice;
  return driver->addMacro(Structure(arguments));
}

kx::Status ClearMacros(kx::Object* target, void*, kx::ExternalMethodArguments*) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  kx::Ref<ZELHIDEventDriver> driver = DriverOf(target);
  return driver ? driver->clearMacros() : kx::kStatusNoDevice;
}

kx::Status RestoreDriverDefaults(kx::Object* target, void*, kx::ExternalMethodArguments*) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  kx::Ref<ZELHIDEventDriver> driver = DriverOf(target);
  if (!driver) return kx::kStatusNoDevice;
  driver->restoreDriverDefaults();
  return kx::kStatusSuccess;
}

kx::Status PlayMacro(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  kx::Ref<ZELHIDEventDriver> driver = DriverOf(target);
  if (!driver || arguments->structureInputSize != macro_record::kRecordSize) return kx::kStatusNoDevice;
  return driver->playMacro(Structure(arguments));
}

// The mouse methods do nothing on a driver that is no mouse, and succeed.
template <void (*Apply)(VDMouse&, const kx::ExternalMethodArguments*)>
kx::Status MouseMethod(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  // The reference lives for the whole `if`, so the mouse cannot be freed while Apply runs, even if
  // the connection is terminated meanwhile.
  if (kx::Ref<VDMouse> mouse = MouseOf(target)) Apply(*mouse, arguments);
  return kx::kStatusSuccess;
}

void ApplySmoothingFactor(VDMouse& mouse, const kx::ExternalMethodArguments* arguments) {
  // The 32 bits are taken as signed: 0xFFFFFFFF becomes -1.
  mouse.setSmoothingFactor(static_cast<std::int32_t>(Low32(arguments, 0)));
}
void ApplySmoothingThreshold(VDMouse& mouse, const kx::ExternalMethodArguments* arguments) {
  mouse.setSmoothingThreshold(static_cast<std::int32_t>(Low32(arguments, 0)));
}
template <bool kAccel>
void ApplyCurve(VDMouse& mouse, const kx::ExternalMethodArguments* arguments) {
  if (arguments->scalarInputCount < 2) return;
  // Scalar 0 is the switch, scalar 1 a value passed on unchanged, and scalars 2 to 11 fill the ten
  // thresholds. With a count of 5, scalars 2, 3 and 4 land in slots 0 to 2 and the other seven
  // stay zero.
  std::array<std::uint32_t, 10> thresholds{};
  for (std::uint32_t i = 2; i < arguments->scalarInputCount && i < 12; ++i) thresholds[i - 2] = Low32(arguments, i);
  // Just the low half counts, so 0x100000000 means off.
  const bool enabled = Low32(arguments, 0) != 0;
  if (kAccel) {
    mouse.setMouseAccel(enabled, Low32(arguments, 1), thresholds);
  } else {
    mouse.setMouseDecel(enabled, Low32(arguments, 1), thresholds);
  }
}
void ApplyCPILevels(VDMouse& mouse, const kx::ExternalMethodArguments* arguments) {
  mouse.setMouseCPILevels(Low32(arguments, 0));
}
void ApplyActiveCPI(VDMouse& mouse, const kx::ExternalMethodArguments* arguments) {
  mouse.setMouseActiveCPI(Low32(arguments, 0));
}
void ApplyCPIButtonMask(VDMouse& mouse, const kx::ExternalMethodArguments* arguments) {
  mouse.setCPIButtonMask(Low32(arguments, 0));
}

kx::Status SetCommandBindingCallback(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
  auto* client = kx::SafeMetaCast<ZELUserClient>(target);
  if (client == nullptr) return kx::kStatusBadArgument;
  // Without an asynchronous reference there is nowhere to send results to.
  if (arguments->asyncWakePort == nullptr) return kx::kStatusBadArgument;
  if (kx::Ref<ZELHIDEventDriver> driver = client->provider()) {
    // The port goes in before the driver learns of the callback; in the other order an early
    // result could find no port and be dropped.
    client->SetCommandPort(arguments->asyncWakePort);
    driver->cacheCommandCallback(arguments->asyncReference, client);
  }
  return kx::kStatusSuccess;
}

kx::Status ClearCommandBindingCallback(kx::Object* target, void*, kx::ExternalMethodArguments*) {
  if (kx::SafeMetaCast<ZELUserClient>(target) == nullptr) return kx::kStatusBadArgument;
  // The client's port is left in place; it is released when the client is freed or replaced by the
  // next registration.
  if (kx::Ref<ZELHIDEventDriver> driver = DriverOf(target)) driver->clearCommandCallback();
  return kx::kStatusSuccess;
}

constexpr std::uint32_t kRecord = macro_record::kRecordSize;

// The position of a row is its selector, so the order must match the kSelector constants. After
// the function come the number of input scalars and the input structure size; the zeros are the
// outputs. A new method needs its row, its constant and a higher kMethodCount together, since a
// missing row would be filled with nulls.
const std::array<kx::ExternalMethodDispatch, kMethodCount> sMethods = {{
    {&PingDevice, 1, 0, 0, 0},
    {&AddMacro, 0, kRecord, 0, 0},
    {&ClearMacros, 0, 0, 0, 0},
    {&MouseMethod<ApplySmoothingFactor>, 1, 0, 0, 0},
    {&MouseMethod<ApplySmoothingThreshold>, 1, 0, 0, 0},
    {&MouseMethod<ApplyCurve<true>>, 12, 0, 0, 0},
    {&MouseMethod<ApplyCurve<false>>, 12, 0, 0, 0},
    {&MouseMethod<ApplyCPILevels>, 1, 0, 0, 0},
    {&MouseMethod<ApplyActiveCPI>, 1, 0, 0, 0},
    {&RestoreDriverDefaults, 0, 0, 0, 0},
    {&MouseMethod<ApplyCPIButtonMask>, 1, 0, 0, 0},
    {&SetCommandBindingCallback, 0, 0, 0, 0},
    {&ClearCommandBindingCallback, 0, 0, 0, 0},
    {&PlayMacro, 0, kRecord, 0, 0},
}};

}  // namespace

kx::Ref<ZELUserClient> ZELUserClient::Create() { return kx::Ref<ZELUserClient>::Adopt(new ZELUserClient()); }

bool ZELUserClient::start(kx::Object* provider) {
  auto* driver = kx::SafeMetaCast<ZELHIDEventDriver>(provider);
  if (driver == nullptr) return false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored before the base class starts, so provider() already answers during that call.
    provider_ = kx::Ref<ZELHIDEventDriver>::Retain(driver);
  }
  return kx::UserClient::start(provider);
}

kx::Status ZELUserClient::clientClose() {
  terminate();
  return kx::kStatusSuccess;
}

bool ZELUserClient::terminate(std::uint32_t options) {
  kx::Ref<ZELHIDEventDriver> driver;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Moved to a local so that the last release, and with it the driver's teardown, happens after
    // the lock is gone and the base call has returned. The port is deliberately not touched, as
    // results may still be due. A second call finds null and just reaches the base class.
    driver = std::move(provider_);
    provider_ = nullptr;
  }
  // The driver may be freed here, when this was its last holder.
  return kx::UserClient::terminate(options);
}

kx::Ref<ZELHIDEventDriver> ZELUserClient::provider() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // The copy is made under the lock, so a concurrent terminate either comes first and yields null,
  // or leaves the caller with a counted reference.
  return provider_;
}

kx::Status ZELUserClient::externalMethod(std::uint32_t selector, kx::ExternalMethodArguments* arguments,
                                         const kx::ExternalMethodDispatch*, kx::Object*, void*) {
  // Guards the table index: 13 is the last selector accepted. The dispatch, target and reference
  // passed in are ignored in favour of the table row and this client.
  if (selector >= kMethodCount) return kx::kStatusBadArgument;
  return kx::UserClient::externalMethod(selector, arguments, &sMethods[selector], this, nullptr);
}

void ZELUserClient::SetCommandPort(kx::NotificationPort* port) {
  std::lock_guard<std::mutex> hold(mutex_);
  commandPort_ = kx::Ref<kx::NotificationPort>::Retain(port);
}

void ZELUserClient::AsyncCallback(const kx::AsyncReference& reference, const std::uint64_t* arguments,
                                  std::uint32_t count) {
  kx::Ref<kx::NotificationPort> port;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Copied out so that Post runs without the mutex and a simultaneous SetCommandPort cannot free
    // the port under it.
    port = commandPort_;
  }
  // The count is checked before that many values are read from `arguments`. A result that fails
  // either test is dropped silently.
  if (!port || count > kx::kMaxAsyncArguments) return;
  port->Post(kx::AsyncResult{reference, kx::kStatusSuccess, std::vector<std::uint64_t>(arguments, arguments + count)});
}

void ZELUserClient::free() {
  kx::Ref<ZELHIDEventDriver> driver;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    driver = std::move(provider_);
    provider_ = nullptr;
    commandPort_ = nullptr;
  }
  // Released outside the lock but before the base class frees the object, while the client is
  // still whole.
  driver = nullptr;
  kx::UserClient::free();
}

}  // namespace kext
