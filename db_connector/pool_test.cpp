/*
 * Exercises the pool and its connections against real SQLite files in a temporary folder per test.
 * The ordering tests borrow the sole connection, start threads that block in Take, and watch
 * waiting_count() through WaitFor to know that a thread is queued before the connection is given
 * back. The later tests run statements through a lease to check rollback, concurrent use, file
 * creation, open flags and error texts. The tests use a local Pool, except
 * ALeaseIsReturnedOnEveryPath, which installs one process-wide and removes it again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db_connector/db_connector.h"

namespace db_connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / fs::path("zel3-pool-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would still hold its tables and
    // make "create table" fail.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }

  // Polls the condition for up to ten seconds. The fatal assertion leaves only this helper: after
  // a time-out the calling test is marked as failed but runs on.
  static void WaitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
      std::this_thread::sleep_for(1ms);
    }
  }

  fs::path folder_;
};

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  Pool pool(File("fifo.sqlite"), 1);
  Lease held = pool.Take();
  constexpr int kWaiters = 8;
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      Lease lease = pool.Take();
      // The lease is still held while the index is recorded, so the next waiter cannot get the
      // connection and write its own index first. The order in the vector is therefore the order
      // of service.
      std::lock_guard lock(mu);
      served.push_back(i);
    });
    // The next thread starts only once this one is queued, so arrival order
    // is the loop order.
    WaitFor([&] { return pool.waiting_count() == i + 1; });
  }
  held.Return();
  for (auto& t : threads) t.join();
  std::vector<int> want;
  for (int i = 0; i < kWaiters; ++i) want.push_back(i);
  EXPECT_EQ(served, want);
  EXPECT_EQ(pool.free_count(), 1);
}

TEST_F(PoolTest, ANewcomerDoesNotOvertakeAWaiter) {
  Pool pool(File("overtake.sqlite"), 1);
  Lease held = pool.Take();
  std::atomic<bool> waiter_served{false};
  std::thread waiter([&] {
    Lease lease = pool.Take();
    waiter_served = true;
    // Keeps the connection borrowed for a while after the flag is set, so that the late Take()
    // below has a real chance to come too early.
    std::this_thread::sleep_for(20ms);
  });
  WaitFor([&] { return pool.waiting_count() == 1; });
  held.Return();
  // The connection went straight to the queued waiter: a late Take() gets it
  // only after the waiter is done.
  Lease late = pool.Take();
  EXPECT_TRUE(waiter_served);
  waiter.join();
}

TEST_F(PoolTest, ASecondTakerWaitsUntilTheFirstReleases) {
  Pool pool(File("wait.sqlite"), 1);
  Lease first = pool.Take();
  std::atomic<bool> got{false};
  std::thread second([&] {
    Lease lease = pool.Take();
    got = true;
  });
  WaitFor([&] { return pool.waiting_count() == 1; });
  // Gives a taker that wrongly got through the time to set the flag; without the pause the check
  // could pass by luck.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  first.Return();
  second.join();
  EXPECT_TRUE(got);
}

TEST_F(PoolTest, ALeaseIsReturnedOnEveryPath) {
  auto pool = std::make_shared<Pool>(File("paths.sqlite"), 3);
  InstallPool(pool);
  {
    Lease a = Take();
    Lease b = Take();
    EXPECT_EQ(pool->free_count(), 1);
  }
  EXPECT_EQ(pool->free_count(), 3);
  try {
    // Stack unwinding destroys the lease before the handler is entered, so the count is back to
    // three after the catch.
    Lease a = Take();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool->free_count(), 3);
  {
    Lease a = Take();
    Lease moved = std::move(a);
    // A moved-from lease is empty, so when both go out of scope the connection is not given back a
    // second time.
    EXPECT_FALSE(a);
    moved.Return();
    moved.Return();  // a second return is a no-op
    EXPECT_EQ(pool->free_count(), 3);
  }
  EXPECT_EQ(pool->free_count(), 3);
  InstallPool(nullptr);
}

TEST_F(PoolTest, ReleaseUndoesATransactionLeftOpen) {
  Pool pool(File("tx.sqlite"), 1);
  {
    // The inner scope ends this lease before the next Take(); with a pool of one, holding both
    // would block forever. The table is created before Begin and so survives, while the insert
    // belongs to the open transaction and is undone.
    Lease c = pool.Take();
    ASSERT_TRUE(c->Execute("create table t (x integer)").ok());
    ASSERT_TRUE(c->Begin().ok());
    ASSERT_TRUE(c->Execute("insert into t values (1)").ok());
  }
  Lease c = pool.Take();
  EXPECT_FALSE(c->InTransaction());
  auto stmt = c->Prepare("select count(*) from t");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt.value.Step().value);
  EXPECT_EQ(stmt.value.ColumnValue(0).integer(), 0);
}

TEST_F(PoolTest, ManyThreadsShareThePool) {
  for (int size : {1, 3}) {
    std::string file = File("shared" + std::to_string(size) + ".sqlite");
    Pool pool(file, size);
    {
      Lease c = pool.Take();
      // Write-ahead logging keeps the many small commits quick.
      ASSERT_TRUE(c->Execute("PRAGMA journal_mode=WAL").ok());
      ASSERT_TRUE(c->Execute("create table t (thread integer, n integer)").ok());
    }
    std::atomic<int> in_use{0};
    std::atomic<int> max_in_use{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kEach; ++n) {
          Lease c = pool.Take();
          int now = ++in_use;
          int seen = max_in_use.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
          // once another thread has stored a value at least as high: with now at 2 and seen at 1
          // it tries again until 2 or more is stored.
          while (now > seen && !max_in_use.compare_exchange_weak(seen, now)) {
          }
          if (c->Execute("insert into t values (?, ?)", {t, n}).failed()) ++failures;
          // Counted down while the lease is still held. If the connection went back first, another
          // thread could count itself in early, and a pool of one would seem to have two users.
          --in_use;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0) << "pool of " << size;
    EXPECT_LE(max_in_use, size);
    Lease c = pool.Take();
    auto stmt = c->Prepare("select count(*) from t");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt.value.Step().value);
    // 8 threads with 25 inserts each must leave 200 rows, which shows that no insert was lost or
    // run twice.
    EXPECT_EQ(stmt.value.ColumnValue(0).integer(), kThreads * kEach) << "pool of " << size;
    // The lease taken for the count is still out, so one connection is missing: 0 are free in the
    // pool of one and 2 in the pool of three.
    EXPECT_EQ(pool.free_count(), size - 1);
  }
}

TEST_F(PoolTest, TheFileIsOpenedByTheFirstStatementOwnerOnly) {
  std::string file = File("lazy.sqlite");
  Pool pool(file, 1);
  EXPECT_FALSE(fs::exists(file));
  Lease c = pool.Take();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(c->Execute("PRAGMA journal_mode=WAL").ok());
  ASSERT_TRUE(c->Execute("create table t (x)").ok());
  // In write-ahead mode SQLite keeps a log and a shared-memory file beside the database while it
  // is open. They hold the same data, so they need the same owner-only mode.
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(PoolTest, HandlesAreReadWriteWithTheBusyTimeOut) {
  Pool pool(File("flags.sqlite"), 1);
  Lease c = pool.Take();
  auto stmt = c->Prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(stmt.ok()) << stmt.error.message();
  ASSERT_TRUE(stmt.value.Step().value);
  EXPECT_EQ(stmt.value.ColumnValue(0).integer(), 5000);
  auto handle = c->Handle();
  ASSERT_TRUE(handle.ok());
  // SQLite answers 0 for a writable database, 1 for a read-only one and -1 for an unknown name, so
  // 0 also confirms that "main" exists.
  EXPECT_EQ(sqlite3_db_readonly(handle.value, "main"), 0);
  EXPECT_EQ(kOpenFlags, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

TEST_F(PoolTest, AFileThatCannotBeOpenedFailsEveryStatement) {
  // SQLite creates a missing file but not a missing folder, so the open itself fails.
  Pool pool(File("missing-folder/x.sqlite"), 1);
  Lease c = pool.Take();
  // The second round shows that a failed open is not mistaken for an open connection: the next
  // statement reports the same error.
  for (int i = 0; i < 2; ++i) {
    auto err = c->Execute("select 1");
    EXPECT_EQ(err.message(), "unable to open database file");
  }
  auto stmt = c->Prepare("select 1");
  EXPECT_EQ(stmt.error.message(), "unable to open database file");
}

TEST_F(PoolTest, AMissingTableIsTheEnginesError) {
  Pool pool(File("empty.sqlite"), 1);
  Lease c = pool.Take();
  EXPECT_EQ(c->Execute("select * from nothing_here").message(), "no such table: nothing_here");
  // The statement failed, yet running it had already opened and so created the file.
  EXPECT_TRUE(fs::exists(File("empty.sqlite")));
}

TEST_F(PoolTest, ALocationIsAPlainFileNameNeverAUri) {
  // SQLite recognises a URI by a leading "file:", so putting "./" in front turns the same text
  // into an ordinary relative path. A path that starts otherwise, as in the next line, stays
  // unchanged.
  EXPECT_EQ(PlainFileName("file:x.sqlite?mode=ro"), "./file:x.sqlite?mode=ro");
  EXPECT_EQ(PlainFileName("/data/db/zel.sqlite"), "/data/db/zel.sqlite");
  // A "file:" location with a query creates a file of exactly that name in
  // the working folder rather than opening x.sqlite read-only.
  auto cwd = fs::current_path();
  // The working folder belongs to the whole process. It is put back below, after the pool has
  // closed its file and before TearDown removes the folder.
  fs::current_path(folder_);
  {
    Pool pool("file:x.sqlite?mode=ro", 1);
    Lease c = pool.Take();
    EXPECT_TRUE(c->Execute("create table t (x)").ok());
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(folder_ / "file:x.sqlite?mode=ro"));
  EXPECT_FALSE(fs::exists(folder_ / "x.sqlite"));
}

TEST_F(PoolTest, BoundValuesMustMatchThePlaceholders) {
  Pool pool(File("bind.sqlite"), 1);
  Lease c = pool.Take();
  // Both directions are refused: too few values here, and a value with no placeholder in the next
  // line.
  EXPECT_EQ(c->Execute("select ?, ?", {1}).message(), "expected 2 bound values, got 1");
  EXPECT_EQ(c->Execute("select 1", {1}).message(), "expected 0 bound values, got 1");
}

}  // namespace
}  // namespace db_connector
