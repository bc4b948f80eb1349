/*
 * Turns each application request into store calls, after the lookups the store relies on. Creation
 * asks the platform handler for icon and name; linking to a configuration first finds that
 * configuration, and a failure there ends the operation before the association is touched.
 */
#include "models/application/application.h"

#include "db/application.h"
#include "db/configuration.h"
#include "logger/logger.h"
#include "models/application/application_detector/application_handler.h"

namespace models::application {

namespace {

std::string TrimSpace(const std::string& s) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  // Blank input ends here, as substr would throw on npos. Otherwise " ab " gives first 1, last 2,
  // length 2.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Result<std::vector<domains::Application>> ApplicationsForUser(std::int64_t userId) {
  return db::ApplicationsForUser(userId);
}

base::Result<domains::Application> Create(std::int64_t userId, const std::string& name, const std::string& path) {
  auto icon = application_detector::CreateApplicationIcon(name, path);
  if (icon.error.failed()) logger::Error("{}\r\n", icon.error.message());
  auto displayName = application_detector::GetApplicationName(name, path);
  if (displayName.error.failed()) logger::Error("{}\r\n", displayName.error.message());
  // The handler saw the untrimmed texts; trimming applies only to what is stored.
  return db::FindOrCreateApplication(userId, TrimSpace(displayName.value), TrimSpace(path), icon.value);
}

base::Error Delete(std::int64_t applicationId) { return db::DeleteApplication(applicationId); }

base::Error AssociateAppToConfig(std::int64_t applicationId, const std::string& configId) {
  auto configuration = db::FindConfigurationById(configId, true);
  if (configuration.error.failed()) return configuration.error;
  // The device comes from the configuration found, so callers cannot pair it with another device.
  return db::AssociateAppToConfig(applicationId, configId, configuration.value.DeviceId);
}

base::Error DissociateAppFromConfig(std::int64_t applicationId, const std::string& configId) {
  // Only the failure matters here: an unknown id is refused.
  auto configuration = db::FindConfigurationById(configId, false);
  if (configuration.error.failed()) return configuration.error;
  return db::DissociateAppFromConfig(applicationId, configId);
}

}  // namespace models::application
