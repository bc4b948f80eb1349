/*
 * Exercises InTransaction: commit, rollback after an error or a throw, nesting, and concurrent
 * writers. Each body returns a base::Error that decides whether its rows stay, and the tests
 * confirm the outcome by reading the table once the call is over. The fixture's tests share a
 * single connection, so they also show that statements in a body reuse the transaction's own; the
 * concurrency test builds its own pool of three.
 */
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace db {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok());
    ASSERT_TRUE(db_.Exec("create table t (k integer primary key, v text not null)").ok());
  }
  std::int64_t Count() {
    // Starts at -1 so that a failed read cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(QueryRow("select count(*) from t", {}, n).ok());
    return n;
  }

  // A pool of one: a statement inside the transaction that borrowed a
  // second connection would wait forever.
  testing::TempDatabase db_{std::vector<std::string>{}, 1};
};

TEST_F(TransactionTest, StatementsInsideUseItsConnectionAndCommitTogether) {
  base::Error err = InTransaction([&]() -> base::Error {
    EXPECT_TRUE(InTransactionNow());
    if (auto r = Insert("insert into t (k, v) values (?, ?)", Params(1, "a")); r.error.failed()) return r.error;
    // The row is not committed yet, so it is visible only through the transaction's own
    // connection.
    EXPECT_EQ(Count(), 1);
    if (auto e = ExecuteQuery("insert into t (k, v) values (2, 'b')", {}); e.failed()) return e;
    return UpdateQuery("update t set v = 'c' where k = ?", Params(1));
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(InTransactionNow());
  EXPECT_EQ(Count(), 2);
}

TEST_F(TransactionTest, AFailureRollsEverythingBack) {
  base::Error err = InTransaction([&]() -> base::Error {
    (void)Insert("insert into t (k, v) values (?, ?)", Params(1, "a"));
    // The null breaks the not null rule on v. Returning that error also undoes row 1, whose own
    // insert had succeeded.
    return Insert("insert into t (k, v) values (?, ?)", Params(2, nullptr)).error;
  });
  EXPECT_EQ(err.message(), "NOT NULL constraint failed: t.v");
  EXPECT_EQ(Count(), 0);
}

TEST_F(TransactionTest, AFailedInsertInsideUndoesOnlyItself) {
  base::Error err = InTransaction([&]() -> base::Error {
    EXPECT_TRUE(Insert("insert into t (k, v) values (?, ?)", Params(1, "a")).ok());
    EXPECT_FALSE(Insert("insert into t (k, v) values (?, ?)", Params(1, "dup")).ok());
    // The duplicate's error is not returned, so the body reports success and row 1 is committed.
    return {};
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(Count(), 1);
}

TEST_F(TransactionTest, NestedCallsJoinTheOuterTransaction) {
  base::Error err = InTransaction([&]() -> base::Error {
    EXPECT_TRUE(InTransaction([&] { return ExecuteQuery("insert into t values (1, 'a')", {}); }).ok());
    base::Error inner = InTransaction([&] { return base::Error("inner failed"); });
    EXPECT_EQ(inner.message(), "inner failed");
    // The first nested call succeeded, yet its row goes too: it belongs to the outer transaction,
    // which fails here.
    return inner;
  }, TransactionKind::kImmediate);
  EXPECT_EQ(err.message(), "inner failed");
  EXPECT_EQ(Count(), 0);
}

TEST_F(TransactionTest, AThrowRollsBackAndFreesTheConnection) {
  EXPECT_THROW((void)InTransaction([&]() -> base::Error {
                 (void)ExecuteQuery("insert into t values (1, 'a')", {});
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_FALSE(InTransactionNow());
  EXPECT_EQ(Count(), 0);
  // The pool holds one connection, so a free count of 1 means the throw gave it back.
  EXPECT_EQ(db_.pool()->free_count(), 1);
}

TEST(TransactionConcurrencyTest, ImmediateReadThenWriteSequencesDoNotInterleave) {
  testing::TempDatabase db(std::vector<std::string>{}, 3);
  ASSERT_TRUE(db.Exec("create table counter (n integer not null); insert into counter values (0)").ok());
  constexpr int kTasks = 8;
  std::latch start(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      // Holds each thread until all eight have arrived, so that their transactions compete.
      start.arrive_and_wait();
      // The immediate kind takes the write lock before the read. If it were taken only at the
      // update, two tasks could both read 3, and one would then fail or write the same 4, leaving
      // the total below 8.
      base::Error err = InTransaction(
          [] {
            std::int64_t n = 0;
            if (auto e = QueryRow("select n from counter", {}, n); e.failed()) return e;
            return UpdateQuery("update counter set n = ?", Params(n + 1));
          },
          TransactionKind::kImmediate);
      EXPECT_TRUE(err.ok()) << err.message();
    });
  }
  for (auto& t : tasks) t.join();
  std::int64_t n = 0;
  ASSERT_TRUE(QueryRow("select n from counter", {}, n).ok());
  EXPECT_EQ(n, kTasks);
}

}  // namespace
}  // namespace db
