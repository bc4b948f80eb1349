// Configurations of device models, per user.
#ifndef ZEL_DB_CONFIGURATION_H_
#define ZEL_DB_CONFIGURATION_H_

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "domains/configuration_metadata.h"

namespace db {

// The short form of the user's non-deleted configurations of a model, in
// the order they are read; on failure no list and the error.
base::Result<std::vector<domains::ConfigurationMetaData>> ConfigurationsMetaDataForDevice(std::int64_t deviceId,
                                                                                          std::int64_t userId);

}  // namespace db

#endif  // ZEL_DB_CONFIGURATION_H_
