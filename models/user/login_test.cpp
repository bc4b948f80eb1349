// Login, token refresh and logout against a scripted account service.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "central_auth/central_auth.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db/user.h"
#include "frontend/outgoing/recording_model.h"
#include "models/cloud_setting/cloud_setting.h"
#include "models/user/user.h"

namespace models::user {
namespace {

// Answers logins and refreshes from the test's script and counts them.
class ScriptedAuth : public central_auth::CentralAuthInterface {
 public:
  // Records the e-mail before answering, so refused logins are counted as well. The lock covers
  // both the list and the answer.
  base::Result<domains::Token> Login(const domains::UserCredentials& c) override {
    std::lock_guard<std::mutex> lock(mutex);
    logins.push_back(c.Email);
    return login;
  }
  base::Result<domains::Token> RefreshToken(const std::string& refreshToken) override {
    std::lock_guard<std::mutex> lock(mutex);
    refreshes.push_back(refreshToken);
    return refresh;
  }
  // Needed because TwoTasksRefusedWithTheSameTokenRenewOnce reaches this object from two threads.
  // Tests change the scripted answers directly, while no task is running.
  std::mutex mutex;
  base::Result<domains::Token> login = domains::Token{"a1", "r1", 3600};
  base::Result<domains::Token> refresh = domains::Token{"a2", "r2", 3600};
  std::vector<std::string> logins, refreshes;
};

// Gives each test its own database, a scripted account service and a recorder for front-end
// events. Members are destroyed in reverse order, so the database outlives the recorder and the
// service.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() : db_(db::testing::DefaultSchema(true), 1) {}
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    // Keeps the instance that was installed before, which TearDown puts back so that later tests
    // do not meet this script.
    previous_ = central_auth::SetCentralAuthInstanceForTesting(auth_);
  }
  void TearDown() override { central_auth::SetCentralAuthInstanceForTesting(previous_); }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Exec(sql).ok()) << sql; }
  std::int64_t Count(const std::string& sql) {
    // No count can be -1, so a failed query cannot pass for an expected number.
    std::int64_t n = -1;
    EXPECT_TRUE(db::QueryRow(sql, {}, n).ok()) << sql;
    return n;
  }
  // A fingerprint of everything Login may touch.
  std::string State() {
    // Made of row counts and the current user's id and e-mail, for example
    // "users=1;central_auth_tokens=1;" and so on. Token values are not part of it.
    std::string out;
    for (const char* table : {"users", "central_auth_tokens", "cloud_settings"}) {
      std::int64_t n = Count(std::string("select count(*) from ") + table);
      out += std::string(table) + "=" + std::to_string(n) + ";";
    }
    auto current = Current();
    out += "current=" + std::to_string(current.value.Id) + ";email=" + current.value.Email;
    return out;
  }

  db::testing::TempDatabase db_;
  std::shared_ptr<ScriptedAuth> auth_ = std::make_shared<ScriptedAuth>();
  std::shared_ptr<central_auth::CentralAuthInterface> previous_;
  frontend::outgoing::ScopedRecordingModel events_;
};

// User 1 starts without an e-mail, so Login skips the switch and writes the account's e-mail and
// tokens to that user. The user count therefore stays at 1.
TEST_F(LoginTest, TheDefaultUserTakesTheAccountOver) {
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  auto u = Current().value;
  EXPECT_EQ(u.Id, 1);
  EXPECT_EQ(u.Email, "ann@example.com");
  EXPECT_TRUE(u.LoggedIn);
  // The script answered 3600 as the third field, but the token read back from the database is
  // expected to hold 0 there.
  EXPECT_EQ(db::GetToken(1).value, (domains::Token{"a1", "r1", 0}));
  EXPECT_EQ(Count("select count(*) from users"), 1);
  EXPECT_EQ(cloud_setting::GetCloudSettings(1).value.at("AUTO_SYNC"), "true");
  EXPECT_TRUE(events_.model().events().empty());
}

TEST_F(LoginTest, AnotherAccountSwitchesToItsUserOrCreatesOne) {
  // With an e-mail of its own, user 1 can no longer be taken over, so the logins below have to
  // switch users.
  Exec("update users set email = 'ann@example.com' where id = 1");
  Exec("insert into users (name, username, email, current) values ('Bob', 'bob', 'bob@example.com', 0)");
  ASSERT_TRUE(Login({"bob@example.com", "pw"}).ok());
  EXPECT_EQ(Current().value.Id, 2);
  EXPECT_EQ(Count("select count(*) from central_auth_tokens where user_id = 2"), 1);

  // No user has this e-mail, so changeActiveUser inserts one, with the e-mail as name and
  // username. It follows users 1 and 2 and gets id 3.
  ASSERT_TRUE(Login({"cy@example.com", "pw"}).ok());
  auto cy = Current().value;
  EXPECT_EQ(cy.Id, 3);
  EXPECT_EQ(cy.Name, "cy@example.com");
  EXPECT_EQ(cy.Username, "cy@example.com");
  EXPECT_EQ(cy.Email, "cy@example.com");
  EXPECT_EQ(cy.Avatar, "default_user.png");
  EXPECT_TRUE(cy.LoggedIn);
  // After two switches exactly one user may be marked current.
  EXPECT_EQ(Count("select count(*) from users where current = 1"), 1);
}

TEST_F(LoginTest, LoggingInAgainReplacesTheTokens) {
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  auth_->login = domains::Token{"a9", "r9", 1};
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  // One row, not two: ReplaceToken deletes a1 before it stores a9.
  EXPECT_EQ(Count("select count(*) from central_auth_tokens"), 1);
  EXPECT_EQ(db::GetToken(1).value.AccessToken, "a9");
}

TEST_F(LoginTest, FailuresChangeNothing) {
  Exec("update users set email = 'ann@example.com' where id = 1");
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  const std::string before = State();

  // The service refuses: its text comes back unchanged.
  auth_->login = base::Error("invalid_grant");
  // Login returns before it opens the transaction, so the database is not touched.
  EXPECT_EQ(Login({"ann@example.com", "bad"}).message(), "invalid_grant");
  EXPECT_EQ(State(), before);
  // The service accepts from here on, so the failures below come from the local steps. The last
  // check makes sure a3 was never kept.
  auth_->login = domains::Token{"a3", "r3", 1};

  // Switching to a new user fails (the insert is refused).
  Exec("create trigger no_new_users before insert on users begin select raise(abort, 'no new users'); end");
  EXPECT_EQ(Login({"zed@example.com", "pw"}).message(), "no new users");
  EXPECT_EQ(State(), before);
  // Must go before the next step, which needs the user insert to succeed so that the token insert
  // is what fails.
  Exec("drop trigger no_new_users");

  // Storing the tokens fails after the switch: the switch is undone too.
  Exec("create trigger no_tokens before insert on central_auth_tokens begin select raise(abort, 'full'); end");
  // By now the new user has been inserted and made current inside the transaction. The unchanged
  // state shows that the rollback removes both.
  EXPECT_EQ(Login({"zed@example.com", "pw"}).message(), "full");
  EXPECT_EQ(State(), before);
  Exec("drop trigger no_tokens");

  // No current user at all.
  Exec("update users set current = 0");
  // The service answers with a3, but reading the current user finds no row, so Login stops before
  // it stores the tokens.
  EXPECT_TRUE(db::IsNoRows(Login({"ann@example.com", "pw"})));
  EXPECT_EQ(Count("select count(*) from central_auth_tokens where access_token = 'a3'"), 0);
}

TEST_F(LoginTest, RefreshReplacesTheTokensAndKeepsThemWhenStoringFails) {
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  ASSERT_TRUE(db::SaveToken(1, {"a1b", "r1b", 0}).ok());  // a second row, as older versions left
  auto u = Current().value;
  ASSERT_TRUE(u.RefreshToken().ok());
  EXPECT_EQ(auth_->refreshes.size(), 1u);
  // The refresh deletes both rows, a1 and a1b, before it stores a2.
  EXPECT_EQ(Count("select count(*) from central_auth_tokens"), 1);
  EXPECT_EQ(db::GetToken(1).value.AccessToken, "a2");

  auth_->refresh = domains::Token{"a3", "r3", 0};
  Exec("create trigger no_tokens before insert on central_auth_tokens begin select raise(abort, 'full'); end");
  // The old row is deleted before the insert is refused, so a2 survives only because the
  // transaction is rolled back.
  EXPECT_EQ(u.RefreshToken().message(), "full");
  EXPECT_EQ(db::GetToken(1).value.AccessToken, "a2");
}

TEST_F(LoginTest, ARefusedRefreshLogsOutAndTellsTheFrontEndOtherFailuresKeepTheTokens) {
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  auto u = Current().value;
  auth_->refresh = base::Error("connection_error");
  // Only the text "refresh_token_error" leads to a logout; this one leaves the token row in place.
  EXPECT_EQ(u.RefreshToken().message(), "connection_error");
  EXPECT_TRUE(Current().value.LoggedIn);
  EXPECT_TRUE(events_.model().events().empty());

  auth_->refresh = base::Error("refresh_token_error");
  EXPECT_EQ(u.RefreshToken().message(), "refresh_token_error");
  // The refusal clears the flag in this copy as well as the row, so the caller need not read the
  // user again.
  EXPECT_FALSE(u.LoggedIn);
  auto after = Current().value;
  EXPECT_EQ(after.Id, 1);  // still current, without tokens
  EXPECT_FALSE(after.LoggedIn);
  auto events = events_.model().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message(), R"({"event":"cloud_logged_out","data":{}})");

  // No token row: nothing is sent.
  EXPECT_TRUE(db::IsNoRows(u.RefreshToken()));
  // The two calls are the connection failure and the refusal; the third attempt ended at the
  // missing token row.
  EXPECT_EQ(auth_->refreshes.size(), 2u);
}

TEST_F(LoginTest, TwoTasksRefusedWithTheSameTokenRenewOnce) {
  ASSERT_TRUE(Login({"ann@example.com", "pw"}).ok());
  // Holds both tasks until each has read the user, so that they enter the refresh at about the
  // same time.
  std::latch start(2);
  std::vector<base::Error> results(2);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.emplace_back([&, i] {
      auto u = Current().value;
      start.arrive_and_wait();
      // The task that gets the lock first renews a1 to a2. The other then finds a2 stored instead
      // of a1 and returns success without a request. Each task writes its own element of results,
      // so no lock is needed here.
      results[i] = u.RefreshTokenRefused("a1");
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(results[0].ok() && results[1].ok());
  // Read without the mutex, which is fine once both threads are joined.
  EXPECT_EQ(auth_->refreshes, std::vector<std::string>{"r1"});
  EXPECT_EQ(db::GetToken(1).value.AccessToken, "a2");
}

}  // namespace
}  // namespace models::user
