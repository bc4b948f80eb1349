/*
 * Stores users, device visibility and account tokens through the SQL helpers of db/statements.h.
 * Reads fill a local struct and hand it out only when the query succeeded; writes pass on the
 * helper's error or the new row id. The current user is marked by a flag that CreateUser leaves at
 * 0 and MakeUserActive moves, so ReadCurrentUser does not return a new user until MakeUserActive
 * has run for its id.
 */
#include "db/user.h"

#include "db/statements.h"

namespace db {

base::Result<UserRow> ReadCurrentUser() {
  UserRow u;
  // Columns are matched to the targets by position, so the select list and the arguments after
  // Params must change together.
  base::Error err =
      QueryRow("select id, name, username, avatar, email ,encrypted_password, salt from users where current = ?",
               Params(1), u.Id, u.Name, u.Username, u.Avatar, u.Email, u.EncryptedPassword, u.Salt);
  // A fresh row goes back with the error, so no partly filled fields reach the caller.
  if (err.failed()) return base::Result<UserRow>(UserRow(), err);
  return u;
}

base::Result<std::int64_t> CreateUser(const std::string& name, const std::string& username, const std::string& avatar,
                                      const std::string& encryptedPassword, const std::string& salt) {
  // The statement sets no email; UpdateUserEmail adds one later.
  return Insert(
      "insert into users(name, username, avatar, encrypted_password, salt, current) values(?, ?, ?, ?, ?, ?)",
      Params(name, username, avatar, encryptedPassword, salt, 0));
}

base::Error MakeUserActive(std::int64_t id) {
  // Check, clearing and setting form one unit. With users 1 and 2, id 2 counts 1, all flags drop
  // to 0 and row 2 gets 1; id 9 counts 0 and returns before any update.
  return InTransaction(
      [&]() -> base::Error {
        // Clearing every flag for an id without a row would leave no
        // current user at all.
        std::int64_t count = 0;
        if (auto err = QueryRow("select count(*) from users where id = ?", Params(id), count); err.failed()) {
          return err;
        }
        if (count == 0) return base::Error::Format("no user with id {}", id);
        // Has no where clause, so it clears whichever row held the flag. It must come before the
        // next update, or it would wipe the flag just set.
        if (auto err = UpdateQuery("update users set current = ?", Params(0)); err.failed()) return err;
        return UpdateQuery("update users set current = 1 where id = ?", Params(id));
      },
      TransactionKind::kImmediate);
}

base::Result<UserRow> UserWithUserName(const std::string& username) {
  UserRow u;
  base::Error err = QueryRow(
      "select id, name, username, avatar, encrypted_password, salt from users where username = ?", Params(username),
      u.Id, u.Name, u.Username, u.Avatar, u.EncryptedPassword, u.Salt);
  if (err.failed()) return base::Result<UserRow>(UserRow(), err);
  return u;
}

base::Result<UserRow> UserWithEmail(const std::string& email) {
  UserRow u;
  base::Error err = QueryRow(
      "select id, name, username, avatar, email, encrypted_password, salt from users where email = ?", Params(email),
      u.Id, u.Name, u.Username, u.Avatar, u.Email, u.EncryptedPassword, u.Salt);
  if (err.failed()) return base::Result<UserRow>(UserRow(), err);
  return u;
}

base::Error UpdateUserEmail(std::int64_t userId, const std::string& email) {
  return UpdateQuery("update users set email = ? where id = ?", Params(email, userId));
}

base::Error HideDeviceForUser(std::int64_t userId, std::int64_t deviceId) {
  // Changes an existing link only: for a pair without a row the update matches nothing and creates
  // no link.
  return UpdateQuery("update users_devices set hidden = 1 where user_id = ? and device_id = ?",
                     Params(userId, deviceId));
}

base::Error UnhideDeviceForUser(std::int64_t userId, std::int64_t deviceId) {
  return UpdateQuery("update users_devices set hidden = 0 where user_id = ? and device_id = ?",
                     Params(userId, deviceId));
}

bool IsDeviceHiddenForUser(std::int64_t userId, std::int64_t deviceId) {
  bool hidden = false;
  base::Error err = QueryRow("select hidden from users_devices where user_id = ? and device_id = ?",
                             Params(userId, deviceId), hidden);
  return err.ok() && hidden;
}

base::Result<std::int64_t> SaveToken(std::int64_t userId, const domains::Token& token) {
  // A plain insert that does not ask for an earlier row of the user to be replaced; swapping a
  // token means calling DeleteToken first.
  return Insert("Insert into central_auth_tokens(access_token,refresh_token,expires_in,user_id) values(?,?,?,?)",
                Params(token.AccessToken, token.RefreshToken, token.ExpiresIn, userId));
}

base::Result<domains::Token> GetToken(std::int64_t userId) {
  domains::Token t;
  // ExpiresIn is not selected, so it keeps the value of a default-constructed Token.
  base::Error err = QueryRow("select access_token, refresh_token from central_auth_tokens where user_id = ?",
                             Params(userId), t.AccessToken, t.RefreshToken);
  if (err.failed()) return base::Result<domains::Token>(domains::Token(), err);
  return t;
}

base::Error DeleteToken(std::int64_t userId) {
  // Matches by user, so every token row of that user goes.
  return DeleteQuery("delete from central_auth_tokens where user_id = ?", Params(userId));
}

}  // namespace db
