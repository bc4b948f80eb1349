#include "db/configuration.h"

#include "db/statements.h"

namespace db {

namespace {

base::Result<domains::ConfigurationMetaData> transformToConfigurationMetaData(const Row& row) {
  domains::ConfigurationMetaData m;
  base::Error err = row.Scan(m.Id, m.Name, m.DeviceId, m.LastDeployed);
  return base::Result<domains::ConfigurationMetaData>(std::move(m), err);
}

}  // namespace

base::Result<std::vector<domains::ConfigurationMetaData>> ConfigurationsMetaDataForDevice(std::int64_t deviceId,
                                                                                          std::int64_t userId) {
  auto r = QueryRows<domains::ConfigurationMetaData>(
      "select id, name, device_id, last_deployed from configurations where device_id = ? and user_id = ? and "
      "is_deleted = 0",
      Params(deviceId, userId), transformToConfigurationMetaData);
  if (r.error.failed()) r.value.clear();
  return r;
}

}  // namespace db
