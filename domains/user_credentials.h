// What the user types to log in to the account service.
#ifndef ZEL_DOMAINS_USER_CREDENTIALS_H_
#define ZEL_DOMAINS_USER_CREDENTIALS_H_

#include <string>

namespace domains {

// Holds a password: never log or serialise it back out.
struct UserCredentials {
  std::string Email;
  std::string Password;
};

template <typename Json>
void from_json(const Json& j, UserCredentials& c) {
  c.Email = j.value("email", std::string());
  c.Password = j.value("password", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_USER_CREDENTIALS_H_
