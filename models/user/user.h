// The local users and the current user.
//
// Every per-user row of the database is keyed by a local user's id, and
// almost every operation starts by asking for the current user. Nothing is
// cached: each call reads the database, so a change of the current user, a
// login or a logout is seen by the next call. Logged-in state is the
// presence of a token row for the user.
#ifndef ZEL_MODELS_USER_USER_H_
#define ZEL_MODELS_USER_USER_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "domains/device.h"
#include "domains/token.h"
#include "domains/user_credentials.h"

namespace models::user {

// The user as the front-end API sees it; passed by value.
struct User {
  std::int64_t Id = 0;
  std::string Name;
  std::string Username;
  std::string Avatar;
  std::string Email;
  bool LoggedIn = false;

  // Renews the account-service tokens with the stored refresh token. A
  // refresh the service refuses ("refresh_token_error") logs the user out
  // and tells the front end; any other failure keeps the tokens. The new
  // tokens replace the old ones in one transaction, so a failure to store
  // them keeps the old ones. Refreshes are serialised process-wide.
  base::Error RefreshToken();
  // The same, for a cloud request refused with `refusedAccessToken`: when
  // another task has renewed the tokens since that token was read, nothing
  // is sent and the caller retries with the new token. So two tasks that
  // both see the refusal renew once.
  base::Error RefreshTokenRefused(const std::string& refusedAccessToken);
  // Deletes every token row of the user.
  base::Error Logout();
  // LoggedIn from the presence of a token row; returns the read's error.
  base::Error setLoggedInStatus();
  base::Error SaveToken(const domains::Token& token) const;
  // Removes the user's token rows and stores the token, in one transaction.
  base::Error ReplaceToken(const domains::Token& token) const;
  base::Result<std::string> GetAccessToken() const;
  // Nothing runs when the e-mail is already the user's.
  base::Error UpdateEmail(const std::string& email) const;
  // Links the device to the user (with the device's catalogue Hidden flag)
  // unless the link exists.
  base::Error AddDevice(const domains::Device& device) const;
  base::Error HideDevice(std::int64_t deviceId) const;
  base::Error UnhideDevice(std::int64_t deviceId) const;
  bool IsDeviceHidden(std::int64_t deviceId) const;

  friend bool operator==(const User&, const User&) = default;
};

template <typename Json>
void to_json(Json& j, const User& u) {
  j = Json::object();
  j["id"] = u.Id;
  j["name"] = u.Name;
  j["username"] = u.Username;
  j["avatar"] = u.Avatar;
  j["email"] = u.Email;
  j["logged_in"] = u.LoggedIn;
}

template <typename Json>
void from_json(const Json& j, User& u) {
  u.Id = j.value("id", std::int64_t{0});
  u.Name = j.value("name", std::string());
  u.Username = j.value("username", std::string());
  u.Avatar = j.value("avatar", std::string());
  u.Email = j.value("email", std::string());
  u.LoggedIn = j.value("logged_in", false);
}

inline constexpr const char* kDefaultUsername = "default";
inline constexpr const char* kDefaultName = "Default User";
inline constexpr const char* kDefaultAvatar = "default_user.png";

// Ensures the default user exists: when no user is named "default", inserts
// it and makes it current (one transaction). An existing default user
// leaves everything as it is, whoever is current. Returns its id.
base::Result<std::int64_t> Initialize();

// Module start-up: Initialize under panic protection that ends the process
// on a failure raised inside it; its error result is dropped.
void InitializeModule();

// The current user with LoggedIn; on failure (no current row) an empty
// record (Id 0) and the error.
base::Result<User> Current();

// The user with the e-mail, LoggedIn left false.
base::Result<User> UserWithEmail(const std::string& email);

// Logs in to the account service and attaches the account to a local user:
// the current user when its e-mail is empty or the same, otherwise the user
// with that e-mail (created when missing), which becomes current. The
// account service's error text is returned unchanged ("invalid_grant",
// "connection_error", ...). The local steps (switching the user, storing the
// tokens in place of the user's older ones, the e-mail, the default cloud
// settings) run in one transaction: when one fails, including when there is
// no current user or switching fails, nothing is changed.
base::Error Login(const domains::UserCredentials& credentials);

// Makes the user with the e-mail current, creating it (named after the
// e-mail) when missing.
base::Error changeActiveUser(const std::string& email);

}  // namespace models::user

#endif  // ZEL_MODELS_USER_USER_H_
