/*
 * Compares the cloud with the local state at a fixed interval and queues an account sync when they
 * differ. Start clears the stored stamps before it hands check to the scheduler, so the first poll
 * finds nothing to match.
 */
#include "cloud/models/account/sync_scheduler.h"

#include <chrono>

#include "cloud/cloud.h"
#include "cloud/models/account/synchronizer.h"
#include "logger/logger.h"
#include "models/user/user.h"
#include "utils/duration.h"
#include "utils/services.h"

namespace cloud::models::account {

namespace {

// Hours, minutes and seconds, as "15m0s" or "1h30m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (total >= 3600) out += std::to_string(total / 3600) + "h";
  // Tests the total, not the remainder, so a full hour keeps its minutes: 3600 seconds give
  // "1h0m0s", and 59 give "59s".
  if (total >= 60) out += std::to_string((total % 3600) / 60) + "m";
  out += std::to_string(total % 60) + "s";
  return out;
}

}  // namespace

void check() {
  auto user = ::models::user::Current();
  if (user.error.failed()) return;
  // The request is queued unforced, so the consumer looks at the auto-sync setting again when its
  // turn comes.
  if (AccountSynchronizer()->NeedToSync(user.value)) {
    logger::Debug("Looks like there is a need to sync up!\r\n");
    (void)AccountSynchronizer()->EnqueueAccountSync(user.value, false);
  } else {
    logger::Debug("No sync!\r\n");
  }
}

void SyncScheduler::Start() {
  (void)AccountSynchronizer()->Reset();
  std::string interval = GetEnvironmentModel().CloudPollingInterval;
  auto parsed = utils::ParseDuration(interval);
  // The parsed value serves this check and the log line; the scheduler gets the text itself.
  if (parsed.error.failed() || interval.empty()) {
    logger::Error("Bad cloud polling duration! Check override file\r\n");
    return;
  }
  logger::Debug("Scheduling a cloud poll every {} duration\r\n", DurationText(parsed.value));
  base::Error err = utils::Scheduler->ScheduleEvery(check, interval);
  if (err.failed()) logger::Error("Error scheduling cloud poll: {}\r\n", err.message());
}

}  // namespace cloud::models::account
