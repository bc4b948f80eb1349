// After each sync request that got past the upload, the synchroniser hands
// the user over; the watcher attaches every connected device to that user
// again (link, configurations, deployment).
#ifndef ZEL_CLOUD_MODELS_ACCOUNT_ACCOUNT_DEVICE_WATCHER_ACCOUNT_DEVICE_WATCHER_H_
#define ZEL_CLOUD_MODELS_ACCOUNT_ACCOUNT_DEVICE_WATCHER_ACCOUNT_DEVICE_WATCHER_H_

#include "models/user/user.h"

namespace cloud::models::account::account_device_watcher {

// Starts the watcher's task; returns at once. Once per process.
void Start();

// One hand-over: attaches the connected devices under panic protection, so
// a failure is logged and the watcher goes on.
void Attach(const ::models::user::User& user);

}  // namespace cloud::models::account::account_device_watcher

#endif  // ZEL_CLOUD_MODELS_ACCOUNT_ACCOUNT_DEVICE_WATCHER_ACCOUNT_DEVICE_WATCHER_H_
