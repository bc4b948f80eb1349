// ZELUserClient: a program's connection to a ZELHIDEventDriver, and the
// only way into the driver from outside. Its 14 methods by selector have
// fixed argument shapes (a wire contract with the device access library);
// none has outputs. Scalars travel as 64 bits, of which the low 32 are used.
//
// The connection holds its driver from start until it is terminated (the
// program closes it, or the engine ends it when the device goes), and each
// call holds it for the length of the call. After that every driver method
// answers kStatusNoDevice: a call never reaches a freed driver.
#ifndef ZEL_KEXT_ZEL_USER_CLIENT_H_
#define ZEL_KEXT_ZEL_USER_CLIENT_H_

#include <cstdint>
#include <mutex>

#include "kext/kx/user_client.h"
#include "kext/zel_hid_event_driver.h"

namespace kext {

// Selectors.
inline constexpr std::uint32_t kSelectorPingDevice = 0;
inline constexpr std::uint32_t kSelectorAddMacro = 1;
inline constexpr std::uint32_t kSelectorClearMacros = 2;
inline constexpr std::uint32_t kSelectorSetSmoothingFactor = 3;
inline constexpr std::uint32_t kSelectorSetSmoothingThreshold = 4;
inline constexpr std::uint32_t kSelectorSetAccel = 5;
inline constexpr std::uint32_t kSelectorSetDecel = 6;
inline constexpr std::uint32_t kSelectorSetMouseCPILevels = 7;
inline constexpr std::uint32_t kSelectorSetMouseActiveCPI = 8;
inline constexpr std::uint32_t kSelectorRestoreDriverDefaults = 9;
inline constexpr std::uint32_t kSelectorSetCPIButtonMask = 10;
inline constexpr std::uint32_t kSelectorSetCommandBindingCallback = 11;
inline constexpr std::uint32_t kSelectorClearCommandBindingCallback = 12;
inline constexpr std::uint32_t kSelectorPlayMacro = 13;
inline constexpr std::uint32_t kMethodCount = 14;

class ZELUserClient final : public kx::UserClient {
 public:
  static kx::Ref<ZELUserClient> Create();

  // Fails (and keeps no driver) unless the provider is a ZELHIDEventDriver.
  bool start(kx::Object* provider) override;
  kx::Status clientClose() override;
  bool terminate(std::uint32_t options = 0) override;
  kx::Status externalMethod(std::uint32_t selector, kx::ExternalMethodArguments* arguments,
                            const kx::ExternalMethodDispatch* dispatch, kx::Object* target, void* reference) override;

  // A command-binding result for `reference`, status 0, from the driver's
  // playback thread. It goes to the port the registration was made with,
  // also after the connection closed: the device access library registers
  // and closes its connection at once, and counts on the results for as
  // long as the registration stands. Never waits: a full port drops it.
  virtual void AsyncCallback(const kx::AsyncReference& reference, const std::uint64_t* arguments,
                             std::uint32_t count);
  // The port of the call that registered this client for command bindings.
  void SetCommandPort(kx::NotificationPort* port);

  // The driver behind the connection, held; null once terminated.
  kx::Ref<ZELHIDEventDriver> provider() const;

 protected:
  void free() override;

 private:
  ZELUserClient() = default;

  mutable std::mutex mutex_;
  kx::Ref<ZELHIDEventDriver> provider_;
  kx::Ref<kx::NotificationPort> commandPort_;
};

}  // namespace kext

#endif  // ZEL_KEXT_ZEL_USER_CLIENT_H_
