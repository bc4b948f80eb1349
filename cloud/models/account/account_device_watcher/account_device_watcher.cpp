/*
 * Runs a background loop that takes users from the refresh channel one at a time and attaches the
 * connected devices to each.
 */
#include "cloud/models/account/account_device_watcher/account_device_watcher.h"

#include <thread>

#include "cloud/models/account/synchronizer.h"
#include "models/user_device/user_device.h"
#include "utils/panic.h"

namespace cloud::models::account::account_device_watcher {

void Attach(const ::models::user::User& user) {
  utils::CallWithPanicProtection([&] { (void)::models::user_device::AddConnectedDevicesToUser(user); },
                                 "account device watcher", false);
}

void Start() {
  // Detached, so nothing can join or stop it; it runs until the process ends.
  std::thread([] {
    for (;;) Attach(NeedsUserConnectedDeviceRefreshChannel().Take());
  }).detach();
}

}  // namespace cloud::models::account::account_device_watcher
