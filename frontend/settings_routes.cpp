// Settings, locale, cloud and account routes: the current user and the
// account service, the cloud sync's settings and state, the saved
// application settings, the localisation text, the keyboard region and the
// application's own data.
#include <string>
#include <variant>

#include "central_auth/central_auth.h"
#include "cloud/models/account/synchronizer.h"
#include "config/app_settings.h"
#include "db/supported_locale/supported_locale.h"
#include "frontend/handlers.h"
#include "models/app_metadata/app_metadata.h"
#include "models/cloud_setting/cloud_setting.h"
#include "models/cloud_sync_info/cloud_sync_info.h"
#include "models/color_sequence/color_sequence.h"
#include "models/feature_splash_info/feature_splash_info.h"
#include "models/user/user.h"
#include "utils/clientmanagement/clientmanagement.h"
#include "utils/keyboardregion/region.h"
#include "utils/localization/localization.h"

namespace frontend {

namespace {

// The routes that go on with the zero user when there is no current one.
models::user::User CurrentOrZeroUser() {
  // The error of Current is dropped here, so a failure of any kind, not just a missing login,
  // leads to the default-constructed user.
  base::Result<models::user::User> user = models::user::Current();
  return user.ok() ? user.value : models::user::User{};
}

}  // namespace

// ---- Account ------------------------------------------------------------------

HandlerResult getCurrentUser() {
  // Unlike the routes that go through CurrentOrZeroUser, this one hands on the error, so the
  // client can learn that there is no current user.
  base::Result<models::user::User> user = models::user::Current();
  return Result("user", user.value, user.error);
}

// Success and a refused password both answer through the member "error": an empty text means
// logged in, "invalid_grant" means refused. Other errors take the Failure path. A client has to
// read the text to tell the first two apart.
HandlerResult LoginHandler(domains::UserCredentials& credentials) {
  base::Error e = models::user::Login(credentials);
  if (e.failed()) {
    // A refused password is an answer, not a failure.
    if (e.message() == "invalid_grant") return Value("error", std::string("invalid_grant"));
    return Failure(e);
  }
  // The user can be read only once Login has succeeded. If that read fails, the sync is skipped
  // but the login is still reported as done, and the outcome of queueing is ignored as well.
  base::Result<models::user::User> user = models::user::Current();
  if (user.ok()) (void)cloud::models::account::AccountSynchronizer()->EnqueueAccountSync(user.value, false);
  return Value("error", std::string());
}

// Without a current user, Logout still runs on the zero user, and its error decides the answer.
HandlerResult logoutCurrentUser() {
  base::Error e = CurrentOrZeroUser().Logout();
  return e.failed() ? Failure(e) : NoValue();
}

// Passes true where LoginHandler passes false. The result of queueing is dropped, so the answer
// does not tell whether a sync was queued.
HandlerResult forceSync() {
  (void)cloud::models::account::AccountSynchronizer()->EnqueueAccountSync(CurrentOrZeroUser(), true);
  return NoValue();
}

HandlerResult getSignUpResetPasswordAndAccountUrls() {
  Json urls = Json::object();
  urls["signUp"] = central_auth::CentralAuthSignUpURL();
  urls["resetPassword"] = central_auth::CentralAuthForgotPasswordURL();
  urls["myAccount"] = central_auth::CentralAuthMyAccountURL();
  return Value("urls", urls);
}

// ---- Cloud ----------------------------------------------------------------------

HandlerResult getCloudSettings() {
  // With no current user the lookup uses the Id of a default-constructed user. saveCloudSetting
  // picks its Id the same way, so both work on the same user's settings.
  auto settings = models::cloud_setting::GetCloudSettings(CurrentOrZeroUser().Id);
  return Result("cloud_settings", settings.value, settings.error);
}

HandlerResult saveCloudSetting(domains::CloudSetting& setting) {
  base::Error e = models::cloud_setting::SaveCloudSetting(CurrentOrZeroUser().Id, setting);
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult getCloudSyncInfo() {
  // The info member is read before the error is looked at, so the lookup must return a constructed
  // value even when it fails.
  auto found = models::cloud_sync_info::Model()->FindSyncInfoByUserId(CurrentOrZeroUser().Id);
  return Result("cloud_sync_info", found.value.info, found.error);
}

// ---- Settings and locale ----------------------------------------------------------

HandlerResult getApplicationSettings() {
  Json settings = Json::object();
  // The visitor is compiled for each type the variant can hold, so a value keeps its own JSON type
  // (a bool becomes true, not "true"), and a newly added type must be convertible to Json. With no
  // settings the answer is an empty object, not null.
  for (const auto& [key, value] : config::GetAppSettingValues()) {
    std::visit([&settings, &key](const auto& v) { settings[key] = v; }, value);
  }
  return Value("application_settings", settings);
}

HandlerResult setApplicationSetting(domains::ApplicationSetting& setting) {
  // The value arrives as text, and the setter found by key does the conversion. An unknown key
  // must return here, because the setter is dereferenced next.
  auto setter = config::GetAppSettingStringSetterByKey(setting.Key);
  if (!setter.ok()) return Failure(setter.error);
  base::Error e = setter.value->SetValueFromString(setting.Value);
  return e.failed() ? Failure(e) : NoValue();
}

// Returns an Answer rather than a HandlerResult: the text goes out as read, with no envelope
// around it. A failed read also has status 200, so only the body shows the failure.
Answer locale() {
  base::Result<std::string> text = utils::localization::LocaleUtils().ReadAsString();
  if (!text.ok()) return Answer(std::string(kFailureEnvelope), 200);
  return Answer(std::move(text.value), 200);
}

HandlerResult getSupportedLocales() {
  auto locales = db::supported_locale::SupportedLocaleInteractor().GetSupportedLocales();
  return Result("supported_locales", locales.value, locales.error);
}

HandlerResult getOSKeyboardRegion() {
  auto region = utils::keyboardregion::KeyboardRegion()->GetRegionFromClient();
  return Result("region", region.value, region.error);
}

HandlerResult setOSKeyboardRegion(domains::KeyboardLayout& layout) {
  auto region = utils::keyboardregion::KeyboardRegion()->SetRegionFromClient(layout.Region);
  if (!region.ok()) return Failure(region.error);
  // The member is named by the text the client sent: written as a JSON
  // string, so that a quote or a control character in it cannot break the
  // answer (an ordinary id keeps its bytes).
  const std::string name = Json(layout.Region).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Cuts off the quotes that dump puts around the text. A region a"b is dumped as "a\"b", 6
  // characters, and substr(1, 4) leaves a\"b. Even an empty region dumps as two quotes, so the
  // size never drops below 2 and the subtraction cannot wrap. The replace handler keeps invalid
  // UTF-8 from throwing.
  return Value(name.substr(1, name.size() - 2), region.value);
}

// ---- Application data ---------------------------------------------------------------

HandlerResult getAppInfo() {
  auto info = models::app_metadata::AppInfo();
  return Result("application_info", info.value, info.error);
}

HandlerResult getFeatureSplashInfos() {
  auto infos = models::feature_splash_info::GetFeatureSplashInfos();
  return Result("feature_splash_info", infos.value, infos.error);
}

// Behind domainHandler a body that fails to decode still reaches this call, with the fields that
// could not be read left at their initial values.
HandlerResult setFeatureSplashInfo(domains::FeatureSplashInfo& info) {
  base::Error e = models::feature_splash_info::SetFeatureSplashInfo(info.Feature, info.Shown, info.Version);
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult allColorSequences() {
  auto sequences = models::color_sequence::GetAllColorSequences();
  return Result("sequences", sequences.value, sequences.error);
}

// Uses the same member name as allColorSequences, so the client knows the kind of sequence only
// from the route it called.
HandlerResult allBreatheSequences() {
  auto sequences = models::color_sequence::GetAllBreatheSequences();
  return Result("sequences", sequences.value, sequences.error);
}

// The outcome of the start is discarded, so a failed start gets the same answer as a good one.
HandlerResult startClient() {
  (void)utils::clientmanagement::StartClient();
  return NoValue();
}

}  // namespace frontend
