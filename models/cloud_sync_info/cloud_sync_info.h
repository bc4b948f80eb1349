// When the user's account was last synchronised with the cloud, the last
// failure, and the cloud's last-updated stamp of the account.
#ifndef ZEL_MODELS_CLOUD_SYNC_INFO_CLOUD_SYNC_INFO_H_
#define ZEL_MODELS_CLOUD_SYNC_INFO_CLOUD_SYNC_INFO_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "domains/cloud_setting.h"

namespace models::cloud_sync_info {

struct FoundSyncInfo {
  domains::CloudSyncInfo info;
  bool exists = false;
};

class ICloudSyncInfoModel {
 public:
  virtual ~ICloudSyncInfoModel() = default;
  // A user without a row: exists false and no error.
  virtual base::Result<FoundSyncInfo> FindSyncInfoByUserId(std::int64_t userId) = 0;
};

class CloudSyncInfoModel : public ICloudSyncInfoModel {
 public:
  base::Result<FoundSyncInfo> FindSyncInfoByUserId(std::int64_t userId) override;
};

std::shared_ptr<ICloudSyncInfoModel> MakeCloudSyncInfoModel();

// The process-wide model.
std::shared_ptr<ICloudSyncInfoModel> Model();
// Puts a test double in place of the process-wide model; returns the one
// it replaces.
std::shared_ptr<ICloudSyncInfoModel> SetModelForTesting(std::shared_ptr<ICloudSyncInfoModel> model);

}  // namespace models::cloud_sync_info

#endif  // ZEL_MODELS_CLOUD_SYNC_INFO_CLOUD_SYNC_INFO_H_
