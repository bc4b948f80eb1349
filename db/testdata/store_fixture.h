// A test fixture on the shipped schema and seed: user 1 ("default") is
// current; user 2 exists too. Helpers run SQL of the test's own and count
// rows.
#ifndef ZEL_DB_TESTDATA_STORE_FIXTURE_H_
#define ZEL_DB_TESTDATA_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace db::testing {

class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(int connections = 1) : db_(DefaultSchema(), connections) {}
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    Exec("insert into users (id, name, username) values (2, 'Second', 'second')");
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Exec(sql).ok()) << sql; }
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    base::Error err = QueryRow(sql, {}, n);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s;
    base::Error err = QueryRow(sql, {}, s);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return s;
  }
  void BecomeUser(std::int64_t id) {
    Exec("update users set current = 0; update users set current = 1 where id = " + std::to_string(id));
  }

  TempDatabase db_;
};

}  // namespace db::testing

#endif  // ZEL_DB_TESTDATA_STORE_FIXTURE_H_
