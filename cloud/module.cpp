/*
 * Connects the cloud functions to the interfaces through which the app metadata model and the
 * logger reach them, and checks the configured service addresses. The two adapters hold no state:
 * they read the environment model on each call or pass the call on.
 */
#include <nlohmann/json.hpp>

#include <utility>

#include "cloud/cloud.h"
#include "config/deployment.h"
#include "utils/https/https.h"

namespace cloud {

namespace {

class AppMetadataClient : public ::models::app_metadata::ICloudClient {
 public:
  base::Result<::models::app_metadata::CloudAppUpdate> CheckForAppUpdate(const std::string& version) override {
    // The qualifier is needed: a plain CheckForAppUpdate would find this member first and call
    // itself without end.
    return cloud::CheckForAppUpdate(version);
  }
  base::Error PostInstallationInfo() override { return cloud::PostInstallationInfo(); }
  std::string AppUpdateCheckInterval() override { return GetEnvironmentModel().AppUpdateCheckInterval; }
};

class LoggerClient : public logger::ICloudClient {
 public:
  std::string ClientErrorUrl() override { return GetEnvironmentModel().ClientErrorUrl; }
  base::Error SubmitRequest(std::string_view method, std::string_view url, std::string_view json_body) override {
    // Parsing without exceptions yields a discarded value for bad text, which is turned into an
    // error before any request is made.
    Json body = Json::parse(json_body, nullptr, false);
    if (body.is_discarded()) return base::Error("the client-error report is not JSON");
    return CloudInstance()->SubmitRequest(std::string(method), std::string(url), &body, nullptr);
  }
};

}  // namespace

void InitializeModule() {
  (void)OSVersionModel();
  (void)CloudInstance();
}

// Stops at the first address that cannot be parsed or whose host is reserved, so the cloud service
// is reported before the account service. An empty error means both passed.
base::Error CheckConfigured() {
  const std::pair<const char*, std::string> addresses[] = {
      {"cloud service", GetEnvironmentModel().ClientErrorUrl},
      {"account service", config::Deployment().accountServiceUrl}};
  for (const auto& [what, url] : addresses) {
    base::Result<utils::https::UrlParts> parts = utils::https::ParseUrl(url);
    if (parts.error.failed()) return base::Error::Format("the {} address cannot be read: {}", what, parts.error.message());
    if (utils::https::IsReservedHost(parts.value.host)) {
      return base::Error::Format("the {} address is a placeholder ({}); deployment.json in the data folder names the real one",
                                 what, parts.value.host);
    }
  }
  return {};
}

void InstallAppMetadataClient() { ::models::app_metadata::SetCloudClient(std::make_shared<AppMetadataClient>()); }

std::shared_ptr<logger::ICloudClient> NewLoggerClient() { return std::make_shared<LoggerClient>(); }

}  // namespace cloud
