// Local users and the current user; the per-user visibility of devices; the
// account service's tokens of a user.
#ifndef ZEL_DB_USER_H_
#define ZEL_DB_USER_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "domains/token.h"

namespace db {

// One users row as the store reads it. The password and salt columns are
// carried, never used.
struct UserRow {
  std::int64_t Id = 0;
  std::string Name;
  std::string Username;
  std::string Avatar;
  std::string Email;
  std::string EncryptedPassword;
  std::string Salt;

  friend bool operator==(const UserRow&, const UserRow&) = default;
};

// The row whose current flag is 1; the no-rows error when there is none.
base::Result<UserRow> ReadCurrentUser();
// Inserts a user that is not current; returns the new row id.
base::Result<std::int64_t> CreateUser(const std::string& name, const std::string& username, const std::string& avatar,
                                      const std::string& encryptedPassword, const std::string& salt);
// Makes the user current, in one transaction: no other task ever sees no
// current user or two. A user id without a row is an error and changes
// nothing.
base::Error MakeUserActive(std::int64_t id);
// The row has no Email here (the statement does not read it).
base::Result<UserRow> UserWithUserName(const std::string& username);
base::Result<UserRow> UserWithEmail(const std::string& email);
base::Error UpdateUserEmail(std::int64_t userId, const std::string& email);

base::Error HideDeviceForUser(std::int64_t userId, std::int64_t deviceId);
base::Error UnhideDeviceForUser(std::int64_t userId, std::int64_t deviceId);
// False when no link exists or the read fails.
bool IsDeviceHiddenForUser(std::int64_t userId, std::int64_t deviceId);

// Token rows of the account service (ExpiresIn is stored, never read back).
base::Result<std::int64_t> SaveToken(std::int64_t userId, const domains::Token& token);
base::Result<domains::Token> GetToken(std::int64_t userId);
base::Error DeleteToken(std::int64_t userId);

}  // namespace db

#endif  // ZEL_DB_USER_H_
