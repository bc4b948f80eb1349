/*
 * Answers questions about companion applications by passing them to the device runtime and
 * converting its ids and records to the model's types. Callers get the current source from
 * CompanionApps, which reads one process-wide slot that SetCompanionApps can refill.
 */
#include "models/device/companion_apps.h"

#include "base/instance_slot.h"
#include "device/support/apps.h"

namespace models::device {
namespace {

base::InstanceSlot<ICompanionApps>& AppsSlot() {
  // Starts out with the runtime's applications, so no set-up call is needed before first use. The
  // slot is never deleted and outlives other statics.
  static auto* const slot = new base::InstanceSlot<ICompanionApps>(std::make_shared<RuntimeCompanionApps>());
  return *slot;
}

}  // namespace

// The runtime looks ids up as 32-bit numbers, hence the narrowing.
bool RuntimeCompanionApps::IsAppDeclared(std::int64_t appPid) {
  return ::device::support::GetAppWithID(static_cast<std::uint32_t>(appPid)) != nullptr;
}

AppStatus RuntimeCompanionApps::GetAppStatus(std::int64_t appPid) {
  ::device::support::AppStatus status = ::device::support::GetAppStatus(appPid);
  return {status.connected, status.update_url, status.device_card};
}

std::vector<std::int64_t> RuntimeCompanionApps::GetAppsWithDevicePID(std::int64_t devicePid) {
  std::vector<std::int64_t> ids;
  for (std::uint32_t id : ::device::support::GetAppsWithDevicePID(static_cast<std::uint32_t>(devicePid))) {
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::int64_t> RuntimeCompanionApps::GetNewInstalledApps() {
  std::vector<std::int64_t> ids;
  for (const ::device::support::AppDeclaration* app : ::device::support::GetNewInstalledApps()) ids.push_back(app->ID);
  return ids;
}

std::shared_ptr<ICompanionApps> CompanionApps() { return AppsSlot().Get(); }
std::shared_ptr<ICompanionApps> SetCompanionApps(std::shared_ptr<ICompanionApps> apps) {
  return AppsSlot().Set(std::move(apps));
}

}  // namespace models::device
