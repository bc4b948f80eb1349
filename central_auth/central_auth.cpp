#include "central_auth/central_auth.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/deployment.h"
#include "logger/logger.h"
#include "utils/https/https.h"

namespace central_auth {

namespace {

std::mutex instance_mutex;
std::shared_ptr<CentralAuthInterface>& Slot() {
  static std::shared_ptr<CentralAuthInterface> instance = std::make_shared<CentralAuth>();
  return instance;
}

// A text member of a JSON object, or empty.
std::string TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fills what the body holds; a body that is not a JSON object fills nothing.
domains::Token DecodeToken(const nlohmann::json& j) {
  domains::Token token;
  if (!j.is_object()) return token;
  token.AccessToken = TextMember(j, "access_token");
  token.RefreshToken = TextMember(j, "refresh_token");
  auto it = j.find("expires_in");
  if (it != j.end() && it->is_number_integer()) token.ExpiresIn = it->get<std::int64_t>();
  return token;
}

}  // namespace

std::shared_ptr<CentralAuthInterface> CentralAuthInstance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return Slot();
}

std::shared_ptr<CentralAuthInterface> SetCentralAuthInstanceForTesting(std::shared_ptr<CentralAuthInterface> client) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  std::swap(Slot(), client);
  return client;
}

std::string CentralAuthBaseUrl() { return config::Deployment().accountServiceUrl; }
std::string CentralAuthTokenUrl() { return CentralAuthBaseUrl() + "/oauth2/token"; }
std::string CentralAuthSignUpURL() {
  return CentralAuthBaseUrl() +
         "/register?utm_source=Vardane&utm_medium=Zelcore%20Install%20Popup&utm_campaign=Cloud%20Profiles%20Beta";
}
std::string CentralAuthForgotPasswordURL() { return CentralAuthBaseUrl() + "/password/reset"; }
std::string CentralAuthMyAccountURL() { return config::Deployment().myAccountUrl; }

std::string EncodeForm(FormFields fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](const std::string& text, std::string& out) {
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    escape(name, body);
    body += '=';
    escape(value, body);
  }
  return body;
}

base::Result<domains::Token> getToken(const FormFields& fields) {
  config::DeploymentSettings deployment = config::Deployment();
  utils::https::Request request;
  request.method = "POST";
  request.url = deployment.accountServiceUrl + "/oauth2/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.has_body = true;
  request.body = EncodeForm(fields);
  request.basic_auth = true;
  request.basic_user = deployment.accountClientId;
  auto sent = utils::https::Send(request);
  if (!sent.ok()) {
    logger::Error("Error connecting to central auth\r\n");
    return base::Error(kConnectionError);
  }
  const utils::https::Response& response = sent.value;
  nlohmann::json decoded =
      response.body.empty() ? nlohmann::json() : nlohmann::json::parse(response.body, nullptr, false);
  if (response.status == 200) {
    domains::Token token = DecodeToken(decoded);
    // An answer that grants nothing must not pass for a login (nor replace
    // the tokens a refresh still has).
    if (token.AccessToken.empty()) return base::Error("invalid_token_response");
    return token;
  }
  std::string error = decoded.is_object() ? TextMember(decoded, "error") : std::string();
  if (!error.empty()) return base::Error(error);
  return base::Error::Format("unexpected_response ({})", response.status);
}

base::Result<domains::Token> CentralAuth::Login(const domains::UserCredentials& credentials) {
  return getToken({{"username", credentials.Email}, {"password", credentials.Password}, {"grant_type", "password"}});
}

base::Result<domains::Token> CentralAuth::RefreshToken(const std::string& refreshToken) {
  auto token = getToken({{"refresh_token", refreshToken}, {"grant_type", "refresh_token"}});
  if (!token.ok() && token.error.message() == kInvalidGrant) return base::Error(kRefreshTokenError);
  return token;
}

}  // namespace central_auth
