#include "models/device/companion_apps.h"

#include "base/instance_slot.h"

namespace models::device {
namespace {

base::InstanceSlot<ICompanionApps>& AppsSlot() {
  static auto* const slot = new base::InstanceSlot<ICompanionApps>(std::make_shared<NoCompanionApps>());
  return *slot;
}

}  // namespace

std::shared_ptr<ICompanionApps> CompanionApps() { return AppsSlot().Get(); }
std::shared_ptr<ICompanionApps> SetCompanionApps(std::shared_ptr<ICompanionApps> apps) {
  return AppsSlot().Set(std::move(apps));
}

}  // namespace models::device
