// The application model, as the front-end API server's application routes
// use it: the user's applications, their creation (with the name and icon
// the platform handler finds for the path), deletion, and their
// associations with configurations. The model keeps no state; every
// operation goes to the store.
#ifndef ZEL_MODELS_APPLICATION_APPLICATION_H_
#define ZEL_MODELS_APPLICATION_APPLICATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/application.h"

namespace models::application {

base::Result<std::vector<domains::Application>> ApplicationsForUser(std::int64_t userId);

// The user's application with the path (or, without one, the name), else a
// new one under a free name. The icon is converted and the display name
// looked up first; their failures are logged and the operation goes on with
// what they gave. Name and path are stored without surrounding white space.
base::Result<domains::Application> Create(std::int64_t userId, const std::string& name, const std::string& path);

base::Error Delete(std::int64_t applicationId);

// With the device of the configuration (deleted ones refused with "No
// results from FindConfigurationById"). The first configuration associated
// for a device stays; an application id with no row is refused.
base::Error AssociateAppToConfig(std::int64_t applicationId, const std::string& configId);
// Also for a deleted configuration.
base::Error DissociateAppFromConfig(std::int64_t applicationId, const std::string& configId);

}  // namespace models::application

#endif  // ZEL_MODELS_APPLICATION_APPLICATION_H_
