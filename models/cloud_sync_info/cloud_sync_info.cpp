#include "models/cloud_sync_info/cloud_sync_info.h"

#include <mutex>

#include "db/cloud_setting.h"

namespace models::cloud_sync_info {

namespace {

std::mutex g_mu;

std::shared_ptr<ICloudSyncInfoModel>& Slot() {
  static auto* const model = new std::shared_ptr<ICloudSyncInfoModel>(MakeCloudSyncInfoModel());
  return *model;
}

}  // namespace

base::Result<FoundSyncInfo> CloudSyncInfoModel::FindSyncInfoByUserId(std::int64_t userId) {
  auto r = db::GetSyncInfo(userId);
  return base::Result<FoundSyncInfo>(FoundSyncInfo{std::move(r.value.info), r.value.exists}, r.error);
}

std::shared_ptr<ICloudSyncInfoModel> MakeCloudSyncInfoModel() { return std::make_shared<CloudSyncInfoModel>(); }

std::shared_ptr<ICloudSyncInfoModel> Model() {
  std::lock_guard lock(g_mu);
  return Slot();
}

std::shared_ptr<ICloudSyncInfoModel> SetModelForTesting(std::shared_ptr<ICloudSyncInfoModel> model) {
  std::lock_guard lock(g_mu);
  std::swap(Slot(), model);
  return model;
}

}  // namespace models::cloud_sync_info
