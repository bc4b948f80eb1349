/*
 * Reads a user's sync record through a process-wide model that tests can replace.
 */
#include "models/cloud_sync_info/cloud_sync_info.h"

#include "base/instance_slot.h"
#include "db/cloud_setting.h"

namespace models::cloud_sync_info {

namespace {

base::InstanceSlot<ICloudSyncInfoModel>& Slot() {
  // Never deleted, so the slot outlives static destruction.
  static auto* const slot = new base::InstanceSlot<ICloudSyncInfoModel>(MakeCloudSyncInfoModel());
  return *slot;
}

}  // namespace

base::Result<FoundSyncInfo> CloudSyncInfoModel::FindSyncInfoByUserId(std::int64_t userId) {
  auto r = db::GetSyncInfo(userId);
  // The error travels beside the record, so check it first: exists is also false by default and
  // alone does not prove that the user has no row.
  return base::Result<FoundSyncInfo>(FoundSyncInfo{std::move(r.value.info), r.value.exists}, r.error);
}

std::shared_ptr<ICloudSyncInfoModel> MakeCloudSyncInfoModel() { return std::make_shared<CloudSyncInfoModel>(); }

std::shared_ptr<ICloudSyncInfoModel> Model() { return Slot().Get(); }

std::shared_ptr<ICloudSyncInfoModel> SetModelForTesting(std::shared_ptr<ICloudSyncInfoModel> model) {
  return Slot().Set(std::move(model));
}

}  // namespace models::cloud_sync_info
