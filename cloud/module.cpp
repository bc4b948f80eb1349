#include <nlohmann/json.hpp>

#include "cloud/cloud.h"

namespace cloud {

namespace {

class AppMetadataClient : public models::app_metadata::ICloudClient {
 public:
  base::Result<models::app_metadata::CloudAppUpdate> CheckForAppUpdate(const std::string& version) override {
    return cloud::CheckForAppUpdate(version);
  }
  base::Error PostInstallationInfo() override { return cloud::PostInstallationInfo(); }
  std::string AppUpdateCheckInterval() override { return GetEnvironmentModel().AppUpdateCheckInterval; }
};

class LoggerClient : public logger::ICloudClient {
 public:
  std::string ClientErrorUrl() override { return GetEnvironmentModel().ClientErrorUrl; }
  base::Error SubmitRequest(std::string_view method, std::string_view url, std::string_view json_body) override {
    Json body = Json::parse(json_body, nullptr, false);
    if (body.is_discarded()) return base::Error("the client-error report is not JSON");
    return CloudInstance()->SubmitRequest(std::string(method), std::string(url), &body, nullptr);
  }
};

}  // namespace

void InitializeModule() {
  (void)OSVersionModel();
  (void)CloudInstance();
  models::app_metadata::SetCloudClient(std::make_shared<AppMetadataClient>());
}

std::shared_ptr<logger::ICloudClient> NewLoggerClient() { return std::make_shared<LoggerClient>(); }

}  // namespace cloud
