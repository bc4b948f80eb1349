// Attaching a device to a user: the one sequence shared by the device
// connector, the front-end routes and the account device watcher.
#ifndef ZEL_MODELS_USER_DEVICE_USER_DEVICE_H_
#define ZEL_MODELS_USER_DEVICE_USER_DEVICE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "domains/device.h"
#include "models/user/user.h"

namespace models::user_device {

// Link, unhide (pushing "deviceConnected" when the link was hidden), set up
// the device's configurations, queue a configuration sync when the user had
// none for it (for a device that was already the user's, only when the
// set-up succeeded), deploy the last deployed configuration. A failing step
// is logged and the sequence goes on; only the deployment's error is
// returned. Without a configuration model the sequence ends after the link
// with "the configuration model is not available" (logged at debug level).
base::Error AddDeviceToUser(const user::User& u, const domains::Device& d);

// AddDeviceToUser for every connected device, in list order; results are
// ignored. Fails only when the connected devices cannot be listed.
base::Error AddConnectedDevicesToUser(const user::User& u);

// The account synchroniser's queue of configuration syncs for one device.
// Until the synchroniser installs it, nothing is queued.
using ConfigSyncQueue = std::function<void(const user::User&, std::int64_t deviceId)>;
ConfigSyncQueue SetConfigSyncQueue(ConfigSyncQueue queue);

// Where the connected devices come from (the device model); by default the
// catalogue's connected models.
using ConnectedDevicesSource = std::function<base::Result<std::vector<domains::Device>>()>;
ConnectedDevicesSource SetConnectedDevicesSource(ConnectedDevicesSource source);

}  // namespace models::user_device

#endif  // ZEL_MODELS_USER_DEVICE_USER_DEVICE_H_
