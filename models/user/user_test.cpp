/*
 * Checks the user model against a temporary database: creation of the default user, the rule of
 * one current user, login tokens, e-mail lookups and hidden device links. Tests arrange rows with
 * raw SQL, call the model or the db functions, then compare the returned record or a row count.
 * Those calls take no connection argument, so they depend on the fixture's database having been
 * opened first.
 */
#include "models/user/user.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db/user.h"

namespace models::user {
namespace {

using Json = nlohmann::ordered_json;

class UserTest : public ::testing::Test {
 protected:
  explicit UserTest(bool seed = true, int connections = 1) : db_(db::testing::DefaultSchema(seed), connections) {}
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Exec(sql).ok()) << sql; }
  // The start value -1 is one that count(*) cannot give, so a failed query also fails the caller's
  // comparison. EXPECT is used because ASSERT needs a function returning void.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(db::QueryRow(sql, {}, n).ok()) << sql;
    return n;
  }

  db::testing::TempDatabase db_;
};

class EmptyUsersTest : public UserTest {
 protected:
  EmptyUsersTest() : UserTest(false) {}
};

TEST_F(EmptyUsersTest, FirstStartCreatesTheDefaultUserAsTheOnlyCurrentOne) {
  // Someone takes id 1 without being current, so the user that Initialize adds gets id 2.
  Exec("insert into users (name, username, current) values ('Someone', 'someone', 0)");
  auto id = Initialize();
  ASSERT_TRUE(id.ok()) << id.error.message();
  auto current = Current();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current.value.Id, id.value);
  // Compared as text: ordered_json keeps insertion order, so the order of the fields is checked
  // too.
  EXPECT_EQ(Json(current.value).dump(), R"({"id":2,"name":"Default User","username":"default",)"
                                        R"("avatar":"default_user.png","email":"","logged_in":false})");
  EXPECT_EQ(Count("select count(*) from users where current = 1"), 1);
  // Empty strings are required here, not nulls: a null would not match the = comparison.
  EXPECT_EQ(Count("select count(*) from users where encrypted_password = '' and salt = '' and id = 2"), 1);

  // The second start leaves it alone.
  auto again = Initialize();
  EXPECT_EQ(again.value, id.value);
  EXPECT_EQ(Count("select count(*) from users"), 2);
}

TEST_F(UserTest, AnExistingDefaultUserChangesNothingWhoeverIsCurrent) {
  Exec("insert into users (name, username, email) values ('Ann', 'ann@example.com', 'ann@example.com')");
  // Ann is id 2, after the seeded default user with id 1. Initialize must return 1 while Current
  // still gives Ann.
  ASSERT_TRUE(db::MakeUserActive(2).ok());
  auto id = Initialize();
  EXPECT_EQ(id.value, 1);
  EXPECT_EQ(Current().value.Username, "ann@example.com");
  EXPECT_EQ(Count("select count(*) from users"), 2);
}

TEST_F(UserTest, AFailingLookupAddsNoSecondDefaultUser) {
  // The lookup now fails with an SQL error instead of finding no row, and the two must not be
  // confused.
  Exec("alter table users rename column username to login");
  auto id = Initialize();
  EXPECT_FALSE(id.ok());
  EXPECT_EQ(Count("select count(*) from users"), 1);
}

TEST_F(UserTest, NoCurrentRowGivesIdZeroAndTheError) {
  Exec("update users set current = 0");
  auto current = Current();
  EXPECT_TRUE(db::IsNoRows(current.error));
  EXPECT_EQ(current.value, User());
}

TEST_F(UserTest, MakeUserActiveForAMissingUserKeepsTheCurrentOne) {
  // The old user's flag must survive when the new id matches no row, or nobody would be current.
  EXPECT_EQ(db::MakeUserActive(42).message(), "no user with id 42");
  EXPECT_EQ(Current().value.Id, 1);
}

TEST_F(UserTest, LoggedInFollowsTheTokenRows) {
  User u = Current().value;
  ASSERT_TRUE(u.SaveToken({"access", "refresh", 3600}).ok());
  // A second save must work while a token already exists.
  ASSERT_TRUE(u.SaveToken({"access2", "refresh2", 3600}).ok());
  u = Current().value;
  EXPECT_TRUE(u.LoggedIn);
  // The 3600 given to SaveToken does not come back from the row.
  EXPECT_EQ(db::GetToken(1).value.ExpiresIn, 0);
  ASSERT_TRUE(u.Logout().ok());
  // Logout updates the caller's record in place, so no new read is needed here.
  EXPECT_FALSE(u.LoggedIn);
  auto after = Current();
  EXPECT_FALSE(after.value.LoggedIn);
  EXPECT_EQ(after.value.Id, 1);
  EXPECT_TRUE(db::IsNoRows(after.value.GetAccessToken().error));
}

TEST_F(UserTest, EmailsAndUserLookups) {
  User u = Current().value;
  ASSERT_TRUE(u.UpdateEmail("me@example.com").ok());
  EXPECT_EQ(u.Email, "");  // the caller's record keeps its old e-mail
  auto found = UserWithEmail("me@example.com");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value.Id, 1);
  EXPECT_FALSE(found.value.LoggedIn);
  EXPECT_TRUE(db::IsNoRows(UserWithEmail("nobody@example.com").error));
  auto created = db::CreateUser("n", "u", "default_user.png", "", "");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(Count("select count(*) from users where current = 0 and email = '' and id = " +
                  std::to_string(created.value)),
            1);
}

TEST_F(UserTest, HideAndUnhideDevices) {
  User u = Current().value;
  EXPECT_FALSE(u.IsDeviceHidden(2));  // no link
  domains::Device keyboard;
  keyboard.Id = 2;
  // AddDevice takes the link's hidden state from this flag.
  keyboard.Hidden = true;
  ASSERT_TRUE(u.AddDevice(keyboard).ok());
  EXPECT_TRUE(u.IsDeviceHidden(2));
  ASSERT_TRUE(u.UnhideDevice(2).ok());
  EXPECT_FALSE(u.IsDeviceHidden(2));
  ASSERT_TRUE(u.HideDevice(2).ok());
  EXPECT_TRUE(u.IsDeviceHidden(2));
}

class ConcurrentUserTest : public UserTest {
 protected:
  // Several connections let a read run alongside a switch on another thread.
  ConcurrentUserTest() : UserTest(true, 3) {}
};

TEST_F(ConcurrentUserTest, ThereIsAlwaysExactlyOneCurrentUser) {
  Exec("insert into users (name, username) values ('b', 'b'), ('c', 'c'), ('d', 'd')");
  constexpr int kSwitchers = 4;
  constexpr int kRounds = 50;
  // Four switchers and the reader make five arrivals, so no thread starts early.
  std::latch start(kSwitchers + 1);
  std::atomic<bool> done{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kSwitchers; ++i) {
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      // The ids stay within 1 to 4: for i = 3 and r = 2 the user is 1 + 5 % 4 = 2.
      for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(db::MakeUserActive(1 + (i + r) % 4).ok());
    });
  }
  // A plain int is enough: only the reader writes it, and the test reads it after the join.
  int reads = 0;
  std::thread reader([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      std::int64_t n = -1;
      ASSERT_TRUE(db::QueryRow("select count(*) from users where current = 1", {}, n).ok());
      EXPECT_EQ(n, 1);
      ++reads;
    }
  });
  for (auto& t : tasks) t.join();
  // Set only after the switchers have been joined, so the reader keeps checking until the last
  // switch.
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace models::user
