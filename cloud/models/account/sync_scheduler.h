// The cloud poll: at the environment's polling interval, queue an account
// sync for the current user whenever the cloud's last-updated stamp differs
// from the one stored locally.
#ifndef ZEL_CLOUD_MODELS_ACCOUNT_SYNC_SCHEDULER_H_
#define ZEL_CLOUD_MODELS_ACCOUNT_SYNC_SCHEDULER_H_

namespace cloud::models::account {

struct SyncScheduler {
  // Clears the stored stamps (so the first poll syncs a logged-in user in
  // full), then has the scheduler service run check every interval, the
  // first time at once. A bad interval is logged and nothing is scheduled.
  void Start();
};

// One poll.
void check();

}  // namespace cloud::models::account

#endif  // ZEL_CLOUD_MODELS_ACCOUNT_SYNC_SCHEDULER_H_
