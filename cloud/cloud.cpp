#include "cloud/cloud.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "config/deployment.h"
#include "logger/logger.h"
#include "utils/https/https.h"
#include "web/status_text.h"

namespace cloud {

namespace {

std::mutex instance_mutex;
std::shared_ptr<CloudInterface>& Slot() {
  static std::shared_ptr<CloudInterface> instance = std::make_shared<Cloud>();
  return instance;
}

// Error texts quote bodies; an account document can be large.
constexpr std::size_t kQuotedBodyLimit = 512;

std::string Cut(const std::string& text) {
  if (text.size() <= kQuotedBodyLimit) return text;
  return fmt::format("{}... ({} bytes)", text.substr(0, kQuotedBodyLimit), text.size());
}

std::string prepareBody(const Json* postData) {
  if (postData == nullptr) return std::string();
  // Invalid UTF-8 is replaced rather than refused: the body is ours.
  return postData->dump(-1, ' ', false, Json::error_handler_t::replace);
}

utils::https::Request prepareRequest(const std::string& method, const std::string& url, const Json* postData) {
  utils::https::Request request;
  request.method = method;
  request.url = url;
  request.has_body = postData != nullptr;
  request.body = prepareBody(postData);
  request.headers = {{"Content-Type", "application/json"}};
  return request;
}

// Decodes a non-empty answer; a malformed one is an error even when no
// record wants it.
base::Error prepareResponse(const std::string& body, Json* response) {
  if (body.empty()) return {};
  Json decoded = Json::parse(body, nullptr, false);
  if (decoded.is_discarded()) return base::Error::Format("invalid JSON in the answer: {}", Cut(body));
  if (response != nullptr) *response = std::move(decoded);
  return {};
}

base::Error communicate(const utils::https::Request& request, utils::https::Response& response) {
  base::Error probe = checkInternet();
  if (probe.failed()) return probe;
  auto sent = utils::https::Send(request);
  if (sent.error.failed()) return sent.error;
  response = std::move(sent.value);
  return {};
}

}  // namespace

std::shared_ptr<CloudInterface> CloudInstance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return Slot();
}

std::shared_ptr<CloudInterface> SetCloudInstanceForTesting(std::shared_ptr<CloudInterface> client) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  std::swap(Slot(), client);
  return client;
}

std::string StatusErrorText(int status, const std::string& replyBody, const std::string& method,
                            const std::string& url, const std::string& sentBody) {
  std::string statusText = std::to_string(status);
  std::string_view reason = web::StatusText(status);
  statusText += " ";
  statusText += reason;
  return fmt::format("HTTP status not ok - {} {} {} {} --- {}", statusText, Cut(replyBody), method, url,
                     Cut(sentBody));
}

base::Error checkInternet() {
  config::DeploymentSettings deployment = config::Deployment();
  auto parts = utils::https::ParseUrl(deployment.accountServiceUrl);
  if (parts.error.failed()) return parts.error;
  return utils::https::ProbeTcp(parts.value.host, deployment.connectivityProbePort);
}

base::Error Cloud::SubmitRequest(const std::string& method, const std::string& url, const Json* postData,
                                 Json* response) {
  base::Error parsed = utils::https::ParseUrl(url).error;
  if (parsed.failed()) return parsed;
  utils::https::Request request = prepareRequest(method, url, postData);
  CloudEnvironment env = GetEnvironmentModel();
  request.basic_auth = true;
  request.basic_user = env.Username;
  request.basic_password = env.Password;
  utils::https::Response answer;
  base::Error err = communicate(request, answer);
  if (err.failed()) return err;
  if (answer.status == 200 || answer.status == 201) return prepareResponse(answer.body, response);
  return base::Error(StatusErrorText(answer.status, answer.body, method, url, request.body));
}

base::Result<HttpResponse> Cloud::submitUserRequest(const models::user::User& user, const std::string& method,
                                                    const std::string& url, const Json* postData) {
  base::Error parsed = utils::https::ParseUrl(url).error;
  if (parsed.failed()) return parsed;
  utils::https::Request request = prepareRequest(method, url, postData);
  // A user without a token sends an empty bearer; the 401 leads to a
  // renewal attempt that fails for want of a token.
  std::string accessToken = user.GetAccessToken().value;
  request.headers.emplace_back("Authorization", "Bearer " + accessToken);
  utils::https::Response answer;
  base::Error err = communicate(request, answer);
  if (err.failed()) return err;
  return HttpResponse{answer.status, std::move(answer.body), std::move(accessToken)};
}

base::Error Cloud::SubmitUserRequestWithRetry(models::user::User& user, const std::string& method,
                                              const std::string& url, const Json* postData, Json* response) {
  auto answer = CloudInstance()->submitUserRequest(user, method, url, postData);
  if (answer.error.failed()) return answer.error;
  if (answer.value.status == 401) {
    base::Error renewed = user.RefreshTokenRefused(answer.value.accessToken);
    if (renewed.failed()) {
      logger::Error("{}\r\n", renewed.message());
      return renewed;
    }
    answer = CloudInstance()->submitUserRequest(user, method, url, postData);
    if (answer.error.failed()) return answer.error;
  }
  if (answer.value.status == 200 || answer.value.status == 201) return prepareResponse(answer.value.body, response);
  return base::Error(StatusErrorText(answer.value.status, answer.value.body, method, url, prepareBody(postData)));
}

}  // namespace cloud
