// The client of the account service's OAuth 2.0 token endpoint.
//
// A login exchanges the e-mail and password typed by the user for an access
// token and a refresh token (password grant); a refresh renews them with the
// refresh token (refresh-token grant). Every request authenticates the
// client with HTTP Basic: the deployment's client identifier and an empty
// password. The client keeps no state; the tokens live in the token table,
// and the users model decides for whom they are stored.
//
// Failures are error values whose text callers compare: "connection_error"
// (no answer), the service's "error" member (such as "invalid_grant"), and
// "refresh_token_error" when the service refused a refresh token.
#ifndef ZEL_CENTRAL_AUTH_CENTRAL_AUTH_H_
#define ZEL_CENTRAL_AUTH_CENTRAL_AUTH_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domains/token.h"
#include "domains/user_credentials.h"

namespace central_auth {

inline constexpr const char* kConnectionError = "connection_error";
inline constexpr const char* kInvalidGrant = "invalid_grant";
inline constexpr const char* kRefreshTokenError = "refresh_token_error";

class CentralAuthInterface {
 public:
  virtual ~CentralAuthInterface() = default;
  virtual base::Result<domains::Token> Login(const domains::UserCredentials& credentials) = 0;
  virtual base::Result<domains::Token> RefreshToken(const std::string& refreshToken) = 0;
};

class CentralAuth : public CentralAuthInterface {
 public:
  base::Result<domains::Token> Login(const domains::UserCredentials& credentials) override;
  base::Result<domains::Token> RefreshToken(const std::string& refreshToken) override;
};

// The process-wide client (a CentralAuth unless a test installed a double).
std::shared_ptr<CentralAuthInterface> CentralAuthInstance();
// Installs a double; returns the client it replaces. Not for production code.
std::shared_ptr<CentralAuthInterface> SetCentralAuthInstanceForTesting(std::shared_ptr<CentralAuthInterface> client);

// Addresses, from the deployment settings.
std::string CentralAuthBaseUrl();
std::string CentralAuthTokenUrl();
std::string CentralAuthSignUpURL();
std::string CentralAuthForgotPasswordURL();
std::string CentralAuthMyAccountURL();

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, fields in ascending order of their
// names: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" in upper-case hex; pairs joined with "&".
std::string EncodeForm(FormFields fields);

// The token request: posts the form to the token endpoint and decodes the
// answer (see the file comment for the failures).
base::Result<domains::Token> getToken(const FormFields& fields);

}  // namespace central_auth

#endif  // ZEL_CENTRAL_AUTH_CENTRAL_AUTH_H_
