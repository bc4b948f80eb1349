// The user's applications and their associations with configurations.
#ifndef ZEL_DB_APPLICATION_H_
#define ZEL_DB_APPLICATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/application.h"

namespace db {

extern const std::string SELECT_APPLICATION_QUERY;

// Lower case, no blanks, no ".app" ending or ".app/..." tail, no "(x86)".
std::string sanitizePath(const std::string& path);

// In id order, each with its configuration metadata; an application whose
// metadata cannot be read is left out.
base::Result<std::vector<domains::Application>> ApplicationsForUser(std::int64_t userId);
// No row: an empty record and no error.
base::Result<domains::Application> FindApplicationByName(const std::string& name, std::int64_t userId);
base::Result<domains::Application> FindApplicationByPath(const std::string& path, std::int64_t userId);
base::Result<domains::Application> FindApplicationById(std::int64_t id);
// The user's application with the path (or, without a path, the name), or a
// new one under a free name ("N", "N (1)", ...). One transaction, so two
// creations at once cannot take one name. A path that sanitises to nothing
// counts as no path; no path and no name is an error.
base::Result<domains::Application> FindOrCreateApplication(std::int64_t userId, const std::string& name,
                                                           const std::string& path, const std::string& imagePath);
base::Result<std::int64_t> GetLastPidForApplicationById(std::int64_t id);
base::Error UpdateApplicationWithPID(std::int64_t appId, std::uint32_t pid);
base::Result<bool> doesAssociationExists(std::int64_t appId, std::int64_t deviceId);
// At most one association per application and device: an existing one
// stays and this is no error. An id with no application row is refused
// ("Application not found: <id>") and nothing is stored.
base::Error AssociateAppToConfig(std::int64_t appId, const std::string& configId, std::int64_t deviceId);
base::Error DissociateAppFromConfig(std::int64_t appId, const std::string& configId);
// The current user's associations of the configuration.
base::Error dissociateAllAppsForConfig(const std::string& configId);
// The associations, then the application, in one transaction.
base::Error DeleteApplication(std::int64_t appId);
// The current user's applications associated with the configuration,
// without metadata.
base::Result<std::vector<domains::Application>> findApplicationsForConfig(const std::string& configId);
base::Result<std::vector<domains::ConfigurationMetaData>> findConfigMetadataForApplication(std::int64_t appId);

base::Result<domains::Application> transformToApplication(const Row& row);

}  // namespace db

#endif  // ZEL_DB_APPLICATION_H_
