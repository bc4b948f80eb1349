#include "central_auth/central_auth.h"

#include <gtest/gtest.h>

#include "config/deployment.h"
#include "utils/https/https.h"
#include "utils/https/testing_fake_server.h"

namespace central_auth {
namespace {

using utils::https::testing::FakeServer;

class CentralAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::DeploymentSettings settings;
    settings.accountServiceUrl = server_.url();
    settings.accountClientId = "0123456789abcdef012345";
    config::InstallDeploymentSettings(settings);
  }
  void TearDown() override { config::InstallDeploymentSettings(config::DeploymentSettings()); }

  FakeServer server_;
  CentralAuth client_;
};

TEST_F(CentralAuthTest, LoginPostsTheSortedEscapedFormWithTheClientIdentifier) {
  server_.Queue({200, R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,"token_type":"bearer","scope":"x"})"});
  auto token = client_.Login({"ann+x@example.com", "p w&d+e=f/é"});
  ASSERT_TRUE(token.ok()) << token.error.message();
  EXPECT_EQ(token.value, (domains::Token{"a1", "r1", 3600}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/oauth2/token");
  EXPECT_EQ(requests[0].body, "grant_type=password&password=p+w%26d%2Be%3Df%2F%C3%A9&username=ann%2Bx%40example.com");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("authorization"), "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTo=");
}

TEST_F(CentralAuthTest, RefreshPostsTheRefreshGrant) {
  server_.Queue({200, R"({"access_token":"a2","refresh_token":"r2"})"});
  auto token = client_.RefreshToken("r 1");
  ASSERT_TRUE(token.ok()) << token.error.message();
  EXPECT_EQ(token.value, (domains::Token{"a2", "r2", 0}));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, "grant_type=refresh_token&refresh_token=r+1");
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTo=");
}

TEST_F(CentralAuthTest, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    bool refresh;
    std::string error;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"bad password"})", false, "invalid_grant"},
      {400, R"({"error":"invalid_grant"})", true, "refresh_token_error"},
      {401, R"({"error":"invalid_client"})", true, "invalid_client"},
      {201, R"({"access_token":"a","refresh_token":"r"})", false, "unexpected_response (201)"},
      {500, "<html>down</html>", false, "unexpected_response (500)"},
      {400, R"({"error":42})", false, "unexpected_response (400)"},
      {400, "", false, "unexpected_response (400)"},
      {200, "", false, "invalid_token_response"},
      {200, R"({"refresh_token":"r"})", false, "invalid_token_response"},
      {200, "not json", true, "invalid_token_response"},
      {200, R"({"access_token":7})", false, "invalid_token_response"},
  };
  for (const Case& c : cases) {
    server_.Queue({c.status, c.body});
    auto token = c.refresh ? client_.RefreshToken("r") : client_.Login({"a@b.c", "pw"});
    EXPECT_EQ(token.error.message(), c.error) << c.status << " " << c.body;
    EXPECT_EQ(token.value, domains::Token()) << c.body;
  }
}

TEST_F(CentralAuthTest, NoAnswerIsAConnectionError) {
  int closed_port;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  config::DeploymentSettings settings;
  settings.accountServiceUrl = "http://127.0.0.1:" + std::to_string(closed_port);
  config::InstallDeploymentSettings(settings);
  EXPECT_EQ(client_.Login({"a@b.c", "pw"}).error.message(), "connection_error");
  EXPECT_EQ(client_.RefreshToken("r").error.message(), "connection_error");
}

TEST_F(CentralAuthTest, AStalledServerEndsInAConnectionError) {
  auto saved = utils::https::CurrentTimeouts();
  utils::https::SetTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)});
  server_.Queue({200, "", true});
  EXPECT_EQ(client_.Login({"a@b.c", "pw"}).error.message(), "connection_error");
  utils::https::SetTimeouts(saved);
}

TEST_F(CentralAuthTest, PlainHttpToAnotherHostIsNeverSent) {
  config::DeploymentSettings settings;
  settings.accountServiceUrl = "http://192.0.2.1";
  config::InstallDeploymentSettings(settings);
  EXPECT_EQ(client_.Login({"a@b.c", "pw"}).error.message(), "connection_error");
}

TEST(CentralAuthAddressesTest, PagesHangOffTheConfiguredService) {
  config::DeploymentSettings settings;
  settings.accountServiceUrl = "https://account.test";
  settings.myAccountUrl = "https://shop.test/me";
  config::InstallDeploymentSettings(settings);
  EXPECT_EQ(CentralAuthTokenUrl(), "https://account.test/oauth2/token");
  EXPECT_EQ(CentralAuthForgotPasswordURL(), "https://account.test/password/reset");
  EXPECT_EQ(CentralAuthSignUpURL(),
            "https://account.test/register?utm_source=Vardane&utm_medium=Zelcore%20Install%20Popup&"
            "utm_campaign=Cloud%20Profiles%20Beta");
  EXPECT_EQ(CentralAuthMyAccountURL(), "https://shop.test/me");
  config::InstallDeploymentSettings(config::DeploymentSettings());
}

}  // namespace
}  // namespace central_auth
