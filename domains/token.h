// Tokens of the account service as its token endpoint answers them and as
// one row of the token table holds them.
#ifndef ZEL_DOMAINS_TOKEN_H_
#define ZEL_DOMAINS_TOKEN_H_

#include <cstdint>
#include <string>

namespace domains {

struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

template <typename Json>
void to_json(Json& j, const Token& t) {
  j = Json::object();
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["expires_in"] = t.ExpiresIn;
}

template <typename Json>
void from_json(const Json& j, Token& t) {
  t.AccessToken = j.value("access_token", std::string());
  t.RefreshToken = j.value("refresh_token", std::string());
  t.ExpiresIn = j.value("expires_in", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_TOKEN_H_
