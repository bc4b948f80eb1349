/*
 * Keeps local users, their account-service tokens and the choice of the current user in step with
 * the database. Login asks the service first, then switches or creates the user and stores the
 * tokens in one transaction. Current reads the current row and derives the login flag from the
 * token row. Renewing tokens goes through one process-wide lock, and both login and renewal store
 * tokens through ReplaceToken. A User is a copy, so its fields can lag behind the database until
 * it is read again.
 */
#include "models/user/user.h"

#include <mutex>

#include "central_auth/central_auth.h"
#include "db/device.h"
#include "db/statements.h"
#include "db/user.h"
#include "frontend/outgoing/outgoing.h"
#include "logger/logger.h"
#include "models/cloud_setting/cloud_setting.h"
#include "utils/panic.h"

namespace models::user {

namespace {

// Leaves LoggedIn false, since the row does not hold it; Current fills it in afterwards.
User FromRow(const db::UserRow& row) {
  User u;
  u.Id = row.Id;
  u.Name = row.Name;
  u.Username = row.Username;
  u.Avatar = row.Avatar;
  u.Email = row.Email;
  return u;
}

// One refresh at a time in the whole process: a refresh token may be good
// for one use only, so two tasks renewing at once could see the second
// refused and log the user out.
std::mutex refresh_mutex;

}  // namespace

// The empty text switches off the comparison with the stored token, so a stored refresh token is
// sent whatever the access token is.
base::Error User::RefreshToken() { return RefreshTokenRefused(""); }

base::Error User::RefreshTokenRefused(const std::string& refusedAccessToken) {
  // Taken before the token is read, so a waiting task sees what the previous one stored. The mutex
  // is not recursive: nothing called below may start another refresh.
  std::lock_guard<std::mutex> lock(refresh_mutex);
  auto stored = db::GetToken(Id);
  if (stored.error.failed()) return stored.error;
  // Example: the request was refused with a1 but a2 is stored, so another task has renewed
  // already. Success tells the caller to retry with a2.
  if (!refusedAccessToken.empty() && stored.value.AccessToken != refusedAccessToken) return {};
  auto renewed = central_auth::CentralAuthInstance()->RefreshToken(stored.value.RefreshToken);
  if (renewed.error.failed()) {
    logger::Error("Could not retrieve new token\r\n");
    // Other failures, such as a lost connection, say nothing about the refresh token, so the user
    // stays logged in.
    if (renewed.error.message() == central_auth::kRefreshTokenError) {
      (void)Logout();
      (void)frontend::outgoing::Model()->CloudLoggedOut();
    }
    // The caller gets the service's error even when the logout or the event fails.
    return renewed.error;
  }
  base::Error err = ReplaceToken(renewed.value);
  if (err.ok()) LoggedIn = true;
  return err;
}

base::Error User::ReplaceToken(const domains::Token& token) const {
  // The delete must come first, as it removes all rows of the user, and the transaction brings
  // them back when the save fails. Login calls this inside its own transaction, so InTransaction
  // has to work nested.
  return db::InTransaction([&]() -> base::Error {
    base::Error err = db::DeleteToken(Id);
    if (err.failed()) return err;
    return SaveToken(token);
  });
}

base::Error User::Logout() {
  base::Error err = db::DeleteToken(Id);
  if (err.failed()) logger::Error("{}\r\n", err.message());
  // Cleared even when the delete fails; the next Current call sets the flag from the database
  // again.
  LoggedIn = false;
  return err;
}

base::Error User::setLoggedInStatus() {
  LoggedIn = false;
  auto token = db::GetToken(Id);
  // Any read error, not just a missing row, leaves the user shown as logged out.
  if (token.ok()) LoggedIn = true;
  return token.error;
}

base::Error User::SaveToken(const domains::Token& token) const {
  auto saved = db::SaveToken(Id, token);
  if (saved.error.failed()) {
    logger::Error("{}\r\n", saved.error.message());
    return saved.error;
  }
  return {};
}

base::Result<std::string> User::GetAccessToken() const {
  auto token = db::GetToken(Id);
  if (token.error.failed()) {
    logger::Error("{}\r\n", token.error.message());
    return base::Result<std::string>(std::string(), token.error);
  }
  return token.value.AccessToken;
}

base::Error User::UpdateEmail(const std::string& email) const {
  // Compares with this copy's field, not with the row. The method is const, so Email keeps the old
  // value after an update.
  if (Email == email) return {};
  base::Error err = db::UpdateUserEmail(Id, email);
  if (err.failed()) logger::Error("{}\r\n", err.message());
  return err;
}

base::Error User::AddDevice(const domains::Device& device) const {
  logger::Info("Adding Device {} ({}) to user {} ({})\r\n", device.Id, device.Name, Id, Name);
  base::Error err = db::AddDeviceToUser(Id, device.Id, device.Hidden);
  if (err.failed()) logger::Error("{}\r\n", err.message());
  return err;
}

base::Error User::HideDevice(std::int64_t deviceId) const {
  logger::Info("User {} ({}) hid device {}\r\n", Id, Name, deviceId);
  return db::HideDeviceForUser(Id, deviceId);
}

base::Error User::UnhideDevice(std::int64_t deviceId) const { return db::UnhideDeviceForUser(Id, deviceId); }

bool User::IsDeviceHidden(std::int64_t deviceId) const { return db::IsDeviceHiddenForUser(Id, deviceId); }

base::Result<std::int64_t> Initialize() {
  auto existing = db::UserWithUserName(kDefaultUsername);
  if (existing.ok()) return existing.value.Id;
  // Only a database without the default user gets one: a failing read (a
  // locked or broken file) must not add a second default user.
  if (!db::IsNoRows(existing.error)) return base::Result<std::int64_t>(0, existing.error);
  std::int64_t id = 0;
  // Creating the user and making it current succeed or fail together, so a failure cannot leave a
  // default user that was never made current. A later start would find that user and return early.
  base::Error err = db::InTransaction(
      [&]() -> base::Error {
        auto created = db::CreateUser(kDefaultName, kDefaultUsername, kDefaultAvatar, "", "");
        if (created.error.failed()) return created.error;
        id = created.value;
        return db::MakeUserActive(id);
      },
      db::TransactionKind::kImmediate);
  if (err.failed()) return base::Result<std::int64_t>(0, err);
  return id;
}

void InitializeModule() {
  utils::CallWithPanicProtection([] { (void)Initialize(); }, "user model initialization", true);
}

base::Result<User> Current() {
  auto row = db::ReadCurrentUser();
  if (row.error.failed()) return base::Result<User>(User(), row.error);
  User u = FromRow(row.value);
  (void)u.setLoggedInStatus();
  // The status error is dropped on purpose: having no token row is the normal logged-out state,
  // not a failure to read the user.
  return u;
}

base::Result<User> UserWithEmail(const std::string& email) {
  auto row = db::UserWithEmail(email);
  if (row.error.failed()) return base::Result<User>(User(), row.error);
  return FromRow(row.value);
}

base::Error changeActiveUser(const std::string& email) {
  auto found = UserWithEmail(email);
  if (found.ok()) return db::MakeUserActive(found.value.Id);
  // Only a missing row leads to a new user. After any other read error the user may well exist,
  // and creating it would add a duplicate.
  if (!db::IsNoRows(found.error)) return found.error;
  auto created = db::CreateUser(email, email, kDefaultAvatar, "", "");
  if (created.error.failed()) return created.error;
  return db::MakeUserActive(created.value);
}

base::Error Login(const domains::UserCredentials& credentials) {
  // Runs before the transaction, so the database is not held during the request and a refused
  // login has nothing to undo.
  auto token = central_auth::CentralAuthInstance()->Login(credentials);
  if (token.error.failed()) return token.error;
  return db::InTransaction(
      [&]() -> base::Error {
        auto current = Current();
        if (current.error.failed()) return current.error;
        if (!current.value.Email.empty() && current.value.Email != credentials.Email) {
          base::Error err = changeActiveUser(credentials.Email);
          if (err.failed()) return err;
          // Read again because the steps below use this record's id; the old one would attach the
          // tokens to the previous user.
          current = Current();
          if (current.error.failed()) return current.error;
        }
        // Older rows would leave a stale token that a later read may pick.
        base::Error err = current.value.ReplaceToken(token.value);
        if (err.failed()) return err;
        (void)current.value.UpdateEmail(credentials.Email);
        // Uses the id after a possible switch, so the defaults go to the user who has just logged
        // in.
        models::cloud_setting::PopulateDefaultCloudSettings(current.value.Id);
        return base::Error();
      },
      db::TransactionKind::kImmediate);
}

}  // namespace models::user
