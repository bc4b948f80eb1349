/*
 * Works out which cloud addresses, password and time intervals the process uses. Deployment
 * settings give the starting values, the test deployment replaces them when the process is not in
 * production or has admin APIs, and a JSON override file is applied last. GetEnvironmentModel
 * builds the result on first use and keeps it under a mutex, so settings changed afterwards have
 * no effect until ResetEnvironmentModelForTesting drops it.
 */
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloud/cloud.h"
#include "config/config.h"
#include "logger/logger.h"
#include "utils/https/https.h"
#include "utils/services.h"

namespace cloud {

namespace {

std::mutex model_mutex;
std::optional<CloudEnvironment> model;

// A missing member or one that is not a string leaves the target as it was, so one bad entry does
// not spoil the others.
void TakeText(const nlohmann::json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) into = it->get<std::string>();
}

}  // namespace

environmentFileInfo createEnvFileInfoModel(const std::string& overridePath, const std::string& dataPath) {
  environmentFileInfo info;
  auto read = utils::IOUtils->ReadFile(overridePath);
  if (read.error.failed() && !dataPath.empty()) read = utils::IOUtils->ReadFile(config::JoinPath({dataPath, kDataFolderOverrideFile}));
  if (read.error.failed()) return info;
  // With exceptions turned off, malformed text gives a discarded value, which the next line treats
  // like an absent file.
  nlohmann::json j = nlohmann::json::parse(read.value.begin(), read.value.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return info;
  TakeText(j, "baseUrl", info.BaseUrl);
  TakeText(j, "appUpdateCheckInterval", info.AppUpdateCheckInterval);
  TakeText(j, "cloudPollingInterval", info.CloudPollingInterval);
  return info;
}

CloudEnvironment BuildEnvironmentModel(const EnvironmentInputs& inputs) {
  std::string base = inputs.deployment.cloudProductionUrl;
  CloudEnvironment env;
  env.AppUpdateCheckInterval = "24h";
  env.CloudPollingInterval = "15m";
  env.Password = inputs.deployment.cloudRequestKey;
  if (!inputs.production || inputs.adminApis) {
    base = inputs.deployment.cloudTestUrl;
    env.Password = inputs.deployment.cloudTestPassword;
  }
  environmentFileInfo file = createEnvFileInfoModel(inputs.overridePath, inputs.dataPath);
  // The intervals count only together with a baseUrl: a file holding just cloudPollingInterval
  // "1m" leaves the 15m default. An accepted override also switches to the test password, even in
  // production.
  if (!file.BaseUrl.empty()) {
    base::Error allowed = utils::https::CheckUrlAllowed(file.BaseUrl);
    if (allowed.failed()) {
      logger::Error("Cloud override ignored: {}\r\n", allowed.message());
    } else {
      base = file.BaseUrl;
      env.AppUpdateCheckInterval = file.AppUpdateCheckInterval;
      env.CloudPollingInterval = file.CloudPollingInterval;
      env.Password = inputs.deployment.cloudTestPassword;
    }
  }
  // The placeholder stays in the kept URL; CheckForAppUpdate fills in the version for each
  // request.
  env.AppUpdateCheckUrl = base + "/versions/#CURRENT_VERSION#/upgrade";
  env.AccountUploadUrl = base + "/account";
  env.AccountMetadataUrl = base + "/account/metadata";
  env.ClientErrorUrl = base + "/events/client-error";
  env.AppInstallPostUrl = base + "/events/ping";
  env.Username = "zel_client";
  return env;
}

CloudEnvironment GetEnvironmentModel() {
  std::lock_guard<std::mutex> lock(model_mutex);
  if (!model) {
    EnvironmentInputs inputs;
    if (config::HasConfigs()) {
      inputs.production = config::Configs().IsProductionEnv();
      inputs.adminApis = config::Configs().AdminApisEnabled();
      inputs.dataPath = config::Configs().DataPath();
    }
    inputs.deployment = config::Deployment();
    model = BuildEnvironmentModel(inputs);
  }
  return *model;
}

void ResetEnvironmentModelForTesting() {
  std::lock_guard<std::mutex> lock(model_mutex);
  model.reset();
}

}  // namespace cloud
