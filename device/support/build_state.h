// The process-wide build state: which declaration, device, application,
// structure and API the forms of the description language are adding to,
// and the direction of the fields being declared.
//
// The state is shared by every task, so it is held by whoever declares:
// each form that reads or writes it holds a BuildStateGuard for as long as
// it runs (the `device` form for its whole body). The guard is re-entrant on
// one task, so the forms inside a body take it again freely; a second task
// waits until the first is done, so two declarations evaluated at once never
// mix. The wait is bounded: a task that waits longer than kBuildWaitLimit
// (a declaration stuck in a loop, or an evaluation handed to a helper task
// while its parent holds the guard) fails with kBuildBusyError instead of
// hanging.
#ifndef ZEL_DEVICE_SUPPORT_BUILD_STATE_H_
#define ZEL_DEVICE_SUPPORT_BUILD_STATE_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "device/support/declarations.h"

namespace device::support {

struct BuildState {
  IDeclaration* CurrentDeclaration = nullptr;
  DeviceDeclaration* CurrentDevice = nullptr;
  IDeclaration* CurrentApp = nullptr;  // the application declaration being built or serialised
  DeviceStructure* CurrentStructure = nullptr;
  DeviceApi* CurrentApi = nullptr;
  std::uint32_t CurrentDirection = kOutgoing;
};

// The state itself (static data, which the collector scans). Read and write
// it only while holding a BuildStateGuard.
BuildState& State();

inline constexpr std::chrono::seconds kBuildWaitLimit{30};
inline constexpr std::string_view kBuildBusyError =
    "Another declaration is being evaluated on another task; try again when it has finished";

class BuildStateGuard {
 public:
  BuildStateGuard();
  ~BuildStateGuard();
  BuildStateGuard(const BuildStateGuard&) = delete;
  BuildStateGuard& operator=(const BuildStateGuard&) = delete;
  // False when the wait limit passed; the state must then not be touched.
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_BUILD_STATE_H_
