/*
 * Runs the statement functions against temporary SQLite databases and compares results, stored
 * rows and exact error texts. Most tests share a fixture whose pool holds one connection, so a
 * connection that is kept or left in a transaction shows up in the next step. The nesting and
 * concurrency tests build their own databases, to run with one and with three connections. The
 * remaining tests cover the plain text rewriting of inserts and the behaviour with no pool
 * installed.
 */
#include "db/statements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/testdata/test_database.h"
#include "utils/uuid.h"
#include "db_connector/db_connector.h"

namespace db {
namespace {

// googletest builds a new fixture object for each test, so every test starts with its own database
// and row counts can be checked as absolute numbers.
class StatementsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a broken setup is reported once with
  // its cause.
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }

  // Reads one integer from the first row. The start value -1 cannot be a row count, and QueryRow
  // leaves it alone on failure, so a failed query cannot pass for an empty table.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(QueryRow(sql, {}, n).ok());
    return n;
  }

  // With a single pooled connection, the one taken here is the one the previous statement used.
  // The lease ends on return, so the next statement can borrow it again. Call it only when this
  // thread holds no connection.
  bool ConnectionInTransaction() {
    auto lease = db_.pool()->Take();
    return lease->InTransaction();
  }

  testing::TempDatabase db_;
};

TEST_F(StatementsTest, InsertReturnsTheNewRowIdAndStoresBooleansAsIntegers) {
  auto first = Insert("insert into kinds(name, number, flag) values (?, ?, ?)", Params("a", 7, true));
  ASSERT_TRUE(first.ok()) << first.error.message();
  auto second = Insert("insert into kinds(name, number, flag) values (?, ?, ?)", Params("b", 8, false));
  ASSERT_TRUE(second.ok()) << second.error.message();
  // The table started empty and nothing else writes to it, so the second row id directly follows
  // the first.
  EXPECT_EQ(second.value, first.value + 1);

  // Starting at -1 keeps an untouched destination apart from both expected values, 0 and 1.
  std::int64_t flag_a = -1;
  std::int64_t flag_b = -1;
  ASSERT_TRUE(QueryRow("select flag from kinds where name = ?", Params("a"), flag_a).ok());
  ASSERT_TRUE(QueryRow("select flag from kinds where name = ?", Params("b"), flag_b).ok());
  EXPECT_EQ(flag_a, 1);
  EXPECT_EQ(flag_b, 0);
  std::string type;
  // An integer destination would also accept the text "1", so typeof is needed to prove how the
  // flag was stored.
  ASSERT_TRUE(QueryRow("select typeof(flag) from kinds where name = 'a'", {}, type).ok());
  EXPECT_EQ(type, "integer");
}

// The cases fail at different steps of an insert: the missing table when the statement is
// prepared, the two constraints when it runs. All must end with id 0, the unchanged error text and
// no open transaction.
TEST_F(StatementsTest, AFailedInsertRollsBackAndTheNextOneSucceeds) {
  ASSERT_TRUE(Insert("insert into kinds(name) values (?)", Params("dup")).ok());
  // This local Row describes a table case and hides db::Row inside the test; other tests below do
  // the same.
  struct Row {
    const char* name;
    const char* sql;
    Values values;
    std::string want;
  };
  for (const Row& row : {
           Row{"unique", "insert into kinds(name) values (?)", Params("dup"), "UNIQUE constraint failed: kinds.name"},
           Row{"not null", "insert into kinds(name) values (?)", Params(nullptr),
               "NOT NULL constraint failed: kinds.name"},
           Row{"missing table", "insert into nope(name) values (?)", Params("x"), "no such table: nope"},
           Row{"too few values", "insert into kinds(name, number) values (?, ?)", Params("x"),
               "expected 2 bound values, got 1"},
       }) {
    auto r = Insert(row.sql, row.values);
    EXPECT_EQ(r.value, 0) << row.name;
    EXPECT_EQ(r.error.message(), row.want) << row.name;
    // Checked after each case, so a transaction left open is pinned to the failure that caused it.
    EXPECT_FALSE(ConnectionInTransaction()) << row.name;
  }
  // Only the first "dup" row is there; the accepted insert that follows brings the count to 2.
  EXPECT_EQ(Count("select count(*) from kinds"), 1);
  auto next = Insert("insert into kinds(name) values (?)", Params("fresh"));
  EXPECT_TRUE(next.ok()) << next.error.message();
  EXPECT_EQ(Count("select count(*) from kinds"), 2);
}

TEST_F(StatementsTest, ATriggerFailureUndoesTheWholeInsert) {
  // An insert whose statement writes two rows and then fails leaves neither.
  ASSERT_TRUE(db_.Exec("create table log (name text);"
                       "create trigger t after insert on kinds begin insert into log values (new.name);"
                       " select raise(abort, 'refused') where new.name = 'bad'; end;")
                  .ok());
  // The trigger writes its log row first and raises the error afterwards, so both tables have
  // already been written to when the insert fails. Other names would only be logged.
  auto r = Insert("insert into kinds(name) values (?)", Params("bad"));
  EXPECT_EQ(r.error.message(), "refused");
  EXPECT_EQ(Count("select count(*) from log"), 0);
  EXPECT_EQ(Count("select count(*) from kinds"), 0);
}

// Needs no database, because WithIdColumn only edits text. The expected strings also show that
// spacing is kept: the columns follow "id," directly, and a space before the first parenthesis
// stays.
TEST(WithIdColumnTest, PutsTheIdFirstInBothLists) {
  struct Row {
    const char* in;
    const char* want;
  };
  // In the last case the value list holds a call. Only the first two opening parentheses are
  // changed, so the one after lower is left as it was.
  for (const Row& row : {
           Row{"insert into macros(user_id, name, events, recording_options) values (?, ?, ?, ?)",
               "insert into macros(id,user_id, name, events, recording_options) values (?,?, ?, ?, ?)"},
           Row{"insert into game_integration_games (game_name, game_display_name) values (?,?)",
               "insert into game_integration_games (id,game_name, game_display_name) values (?,?,?)"},
           Row{"insert into t(a) values (lower(?))", "insert into t(id,a) values (?,lower(?))"},
       }) {
    auto out = WithIdColumn(row.in);
    ASSERT_TRUE(out.ok()) << row.in;
    EXPECT_EQ(out.value, row.want) << row.in;
  }
  // This text has no parenthesis at all and the next has only the column list; both must give the
  // same error.
  EXPECT_EQ(WithIdColumn("insert into t values ?").error.message(),
            "insert statement lacks a column list and a value list");
  EXPECT_EQ(WithIdColumn("insert into t(a) values ?").error.message(),
            "insert statement lacks a column list and a value list");
}

TEST_F(StatementsTest, InsertUIDFillsTheIdWithANewUUID) {
  auto id = InsertUID("insert into named (name, note) values (?,?)", Params("n", "x"));
  ASSERT_TRUE(id.ok()) << id.error.message();
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 is the first digit of the third
  // group, which holds the version.
  EXPECT_EQ(id.value.size(), 36u);
  EXPECT_EQ(id.value[14], '4') << id.value;
  std::string name;
  ASSERT_TRUE(QueryRow("select name from named where id = ?", Params(id.value), name).ok());
  EXPECT_EQ(name, "n");

  auto other = InsertUID("insert into named (name) values (?)", Params("m"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value, id.value);

  // A source that always returns the same id forces a clash: the first insert stores it and the
  // second breaks the uniqueness of the id column.
  utils::SetUUIDSourceForTesting([] { return std::string("fixed-id"); });
  ASSERT_TRUE(InsertUID("insert into named (name) values (?)", Params("a")).ok());
  auto dup = InsertUID("insert into named (name) values (?)", Params("b"));
  utils::SetUUIDSourceForTesting(nullptr);
  // The id had been generated before the insert failed, yet the caller must get the empty text and
  // not an id that names no new row.
  EXPECT_EQ(dup.value, "");
  EXPECT_EQ(dup.error.message(), "UNIQUE constraint failed: named.id");
  EXPECT_FALSE(ConnectionInTransaction());
  // The rows are "n", "m" and "a"; "b" was refused.
  EXPECT_EQ(Count("select count(*) from named"), 3);
}

TEST_F(StatementsTest, ExecuteQueryCommitsByItselfAndAcceptsNoMatch) {
  ASSERT_TRUE(Insert("insert into kinds(name, number) values (?, ?)", Params("a", 1)).ok());
  // An update that matches no row still succeeds, so a caller cannot learn from the error whether
  // anything changed.
  EXPECT_TRUE(UpdateQuery("update kinds set number = ? where name = ?", Params(2, "nobody")).ok());
  EXPECT_TRUE(UpdateQuery("update kinds set number = ? where name = ?", Params(5, "a")).ok());
  // Reads the column itself, not a count: 5 shows that the second update took effect and the first
  // left this row alone.
  EXPECT_EQ(Count("select number from kinds where name = 'a'"), 5);
  EXPECT_TRUE(DeleteQuery("delete from kinds where name = ?", Params("a")).ok());
  EXPECT_EQ(Count("select count(*) from kinds"), 0);
  // SQLite's own texts come through unchanged, for an unknown table and for a statement that ends
  // too early.
  EXPECT_EQ(ExecuteQuery("update nope set x = 1", {}).message(), "no such table: nope");
  EXPECT_EQ(ExecuteQuery("update kinds set", {}).message(), "incomplete input");
}

TEST_F(StatementsTest, QueryRowWithoutARowFailsAndLeavesTheDestinations) {
  // Both destinations start with recognisable values, so any write to them on the failing path
  // would be seen.
  std::int64_t n = 42;
  std::string s = "kept";
  auto err = QueryRow("select number, name from kinds where name = ?", Params("none"), n, s);
  EXPECT_TRUE(IsNoRows(err));
  EXPECT_EQ(err.message(), "no rows in result set");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(s, "kept");
}

TEST_F(StatementsTest, QueryRowReadsTheFirstRowOnly) {
  // The second row is there to be ignored: the read stops after the first, and the ordering makes
  // that the row with 1.
  ASSERT_TRUE(db_.Exec("insert into kinds(name, number) values ('a', 1), ('b', 2);").ok());
  std::int64_t n = 0;
  ASSERT_TRUE(QueryRow("select number from kinds order by number", {}, n).ok());
  EXPECT_EQ(n, 1);
}

TEST_F(StatementsTest, AFailingColumnFailsTheReadAndChangesNothing) {
  ASSERT_TRUE(db_.Exec("insert into kinds(name, number) values ('a', NULL);").ok());
  std::string name = "before";
  std::int64_t number = 9;
  // The name is read successfully before the number fails. It has only reached QueryRow's scratch
  // tuple by then, so the caller's variable keeps "before". The column index in the message counts
  // from 0.
  auto err = QueryRow("select name, number from kinds", {}, name, number);
  EXPECT_EQ(err.message(), "column 1 (number): NULL cannot be read as an integer");
  EXPECT_EQ(name, "before");
  EXPECT_EQ(number, 9);
}

// Each case selects one SQL expression and reads it as one C++ type. The want field is the printed
// value on success and the full error text on failure, so a single comparison serves both.
TEST_F(StatementsTest, ColumnReadersAreStrict) {
  struct Row {
    const char* expr;
    enum { kInt, kText, kBool, kByte, kReal } into;
    bool ok;
    std::string want;  // the value read, printed, or the error text
  };
  const std::vector<Row> rows = {
      {"5", Row::kInt, true, "5"},
      {"'42'", Row::kInt, true, "42"},
      {"'-7'", Row::kInt, true, "-7"},
      {"3.0", Row::kInt, true, "3"},
      {"3.5", Row::kInt, false, "column 0 (v): real value 3.5 cannot be read as an integer"},
      {"'4x'", Row::kInt, false, "column 0 (v): text value \"4x\" cannot be read as an integer"},
      {"''", Row::kInt, false, "column 0 (v): text value \"\" cannot be read as an integer"},
      {"NULL", Row::kInt, false, "column 0 (v): NULL cannot be read as an integer"},
      {"x'00'", Row::kInt, false, "column 0 (v): blob value blob cannot be read as an integer"},
      {"'abc'", Row::kText, true, "abc"},
      {"12", Row::kText, true, "12"},
      {"NULL", Row::kText, false, "column 0 (v): NULL cannot be read as text"},
      {"1", Row::kBool, true, "true"},
      {"0", Row::kBool, true, "false"},
      {"'true'", Row::kBool, true, "true"},
      {"'F'", Row::kBool, true, "false"},
      {"2", Row::kBool, false, "column 0 (v): integer value 2 cannot be read as a boolean"},
      {"'yes'", Row::kBool, false, "column 0 (v): text value \"yes\" cannot be read as a boolean"},
      {"NULL", Row::kBool, false, "column 0 (v): NULL cannot be read as a boolean"},
      {"0", Row::kByte, true, "0"},
      {"255", Row::kByte, true, "255"},
      {"'17'", Row::kByte, true, "17"},
      {"256", Row::kByte, false, "column 0 (v): integer value 256 cannot be read as a byte (0 to 255)"},
      {"-1", Row::kByte, false, "column 0 (v): integer value -1 cannot be read as a byte (0 to 255)"},
      {"NULL", Row::kByte, false, "column 0 (v): NULL cannot be read as a byte (0 to 255)"},
      {"2.5", Row::kReal, true, "2.5"},
      {"'x'", Row::kReal, false, "column 0 (v): text value \"x\" cannot be read as a real"},
  };
  for (const Row& row : rows) {
    // The alias gives the column a fixed name, which is why the expected messages say "column 0
    // (v)".
    std::string sql = std::string("select ") + row.expr + " as v";
    base::Error err;
    std::string got;
    // The type of v in each branch picks the Read overload under test.
    switch (row.into) {
      case Row::kInt: {
        std::int64_t v = 0;
        err = QueryRow(sql, {}, v);
        got = std::to_string(v);
        break;
      }
      case Row::kText: {
        std::string v;
        err = QueryRow(sql, {}, v);
        got = v;
        break;
      }
      case Row::kBool: {
        bool v = false;
        err = QueryRow(sql, {}, v);
        got = v ? "true" : "false";
        break;
      }
      case Row::kByte: {
        std::uint8_t v = 0;
        err = QueryRow(sql, {}, v);
        // to_string promotes the byte to int, so 17 is printed as digits and not as a character.
        got = std::to_string(v);
        break;
      }
      case Row::kReal: {
        double v = 0;
        err = QueryRow(sql, {}, v);
        got = fmt::format("{}", v);
        break;
      }
    }
    EXPECT_EQ(err.ok(), row.ok) << sql << ": " << err.message();
    // After a failure got only holds the untouched start value, so the message is compared
    // instead.
    EXPECT_EQ(row.ok ? got : err.message(), row.want) << sql;
  }
}

TEST_F(StatementsTest, QueryRowsKeepsTheRecordsBeforeAFailingRow) {
  ASSERT_TRUE(db_.Exec("insert into kinds(name, number) values ('a', 1), ('b', 2), ('c', NULL), ('d', 4);").ok());
  // In name order the values are 1, 2, NULL, 4. The third row stops the read, so the two records
  // before it come back with the error and the fourth row is never transformed.
  auto r = QueryRows<std::int64_t>("select number from kinds order by name", {}, TransformToInt);
  EXPECT_EQ(r.value, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(r.error.message(), "column 0 (number): NULL cannot be read as an integer");

  int calls = 0;
  // The same rule for an error made by the transformer itself. The call count of 3 proves that it
  // was not called again after refusing a row.
  auto failing = QueryRows<std::string>("select name from kinds order by name", {},
                                        [&](const Row& row) -> base::Result<std::string> {
                                          if (++calls == 3) return base::Error("third row refused");
                                          return TransformToString(row);
                                        });
  EXPECT_EQ(failing.value, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failing.error.message(), "third row refused");
  EXPECT_EQ(calls, 3);
}

TEST_F(StatementsTest, QueryRowsOfNothingIsAnEmptyListWithoutError) {
  auto r = QueryRows<std::string>("select name from kinds", {}, TransformToString);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
  // The list is empty here too, so only the error tells a failed query from one that found
  // nothing.
  auto bad = QueryRows<std::string>("select name from nope", {}, TransformToString);
  EXPECT_EQ(bad.error.message(), "no such table: nope");
  EXPECT_TRUE(bad.value.empty());
}

TEST_F(StatementsTest, TransformToPairKeepsTheEnginesTypes) {
  ASSERT_TRUE(Insert("insert into kinds(name, number, real, payload) values (?, ?, ?, ?)",
                     Params("p", 3, 1.5, db_connector::Blob{1, 2}))
                  .ok());
  // The three parts put different types into the same two columns: text and integer, real and
  // blob, NULL and text. A pair of Values must keep each as it is, NULL included, where the typed
  // readers would refuse it.
  auto r = QueryRows<ValuePair>("select name, number from kinds union all select real, payload from kinds "
                                "union all select null, 'x'",
                                {}, TransformToPair);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].First, Value("p"));
  EXPECT_EQ(r.value[0].Second, Value(3));
  EXPECT_EQ(r.value[1].First, Value(1.5));
  EXPECT_EQ(r.value[1].Second, Value(db_connector::Blob{1, 2}));
  EXPECT_TRUE(r.value[2].First.is_null());
  EXPECT_EQ(r.value[2].Second, Value("x"));
  // The first column is read, then index 1 is out of range, and the message reports index + 1,
  // which is 2 columns.
  auto one_column = QueryRows<ValuePair>("select 1", {}, TransformToPair);
  EXPECT_EQ(one_column.error.message(), "expected at least 2 columns, the row has 1");
}

TEST_F(StatementsTest, EveryKindOfValueRoundTrips) {
  struct Row {
    const char* name;
    Value in;
    const char* type;  // typeof() of the stored value
  };
  // The length is given explicitly, since a plain C string would end at the NUL and lose the last
  // character.
  const std::string with_nul("a\0b", 3);
  for (const Row& row : {
           Row{"null", Value(), "null"},
           Row{"nullopt", Value(std::optional<int>()), "null"},
           Row{"optional", Value(std::optional<int>(4)), "integer"},
           Row{"min int64", Value(std::numeric_limits<std::int64_t>::min()), "integer"},
           Row{"max int64", Value(std::numeric_limits<std::int64_t>::max()), "integer"},
           Row{"real", Value(-0.25), "real"},
           Row{"text", Value("h\u00e9llo"), "text"},
           Row{"text with NUL", Value(with_nul), "text"},
           Row{"empty text", Value(""), "text"},
           Row{"blob", Value(db_connector::Blob{0, 255, 7}), "blob"},
           Row{"empty blob", Value(db_connector::Blob{}), "blob"},
       }) {
    ValuePair got;
    // The first "?" is parameter 1 and "?1" names it again, so one bound value fills both places.
    // The second column shows the type SQLite saw, which tells NULL, empty text and an empty blob
    // apart.
    ASSERT_TRUE(QueryRow("select ?, typeof(?1)", Params(row.in), got.First, got.Second).ok()) << row.name;
    Value want = row.in;
    EXPECT_EQ(got.First, want) << row.name;
    EXPECT_EQ(got.Second, Value(row.type)) << row.name;
  }
  Value stored_true;
  ASSERT_TRUE(QueryRow("select ?", Params(true), stored_true).ok());
  // A boolean comes back as the integer 1, since SQLite has no boolean storage type.
  EXPECT_EQ(stored_true, Value(1));
}

TEST_F(StatementsTest, BoundValuesAreNeverSQL) {
  // Pasted into the statement, this text would close the literal and drop the table. Bound, it is
  // plain data: it is stored, matched and read back character for character.
  const std::string hostile = "x'); drop table kinds; --";
  ASSERT_TRUE(Insert("insert into kinds(name) values (?)", Params(hostile)).ok());
  std::string name;
  ASSERT_TRUE(QueryRow("select name from kinds where name = ?", Params(hostile), name).ok());
  EXPECT_EQ(name, hostile);
  EXPECT_EQ(Count("select count(*) from kinds"), 1);
}

TEST_F(StatementsTest, TheConnectionIsReturnedWhenTheFunctionThrows) {
  // The exception must reach the caller and still give the connection back, which rests on the
  // destructors run during unwinding.
  EXPECT_THROW(ExecuteDBFunc([](db_connector::Connection&) -> base::Error { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(db_.pool()->free_count(), 1);
  // Works only if the nesting count was also lowered by the throw; otherwise this call would be
  // refused as nested.
  EXPECT_TRUE(ExecuteDBFunc([](db_connector::Connection&) { return base::Error(); }).ok());
  EXPECT_EQ(ExecuteDBFunc([](db_connector::Connection&) { return base::Error("mine"); }).message(), "mine");
  EXPECT_EQ(db_.pool()->free_count(), 1);
}

TEST(StatementsNestingTest, AStatementInsideATransformerFailsInsteadOfWaiting) {
  // With one connection a nested statement would wait for itself, while with three it could be
  // served. Both pool sizes must refuse it alike, so that the mistake shows in either setup.
  for (int connections : {1, 3}) {
    testing::TempDatabase db({testing::FixtureTables()}, connections);
    ASSERT_TRUE(db.Exec("insert into kinds(name) values ('a');").ok());
    base::Error inner;
    auto r = QueryRows<std::string>("select name from kinds", {}, [&](const Row& row) {
      std::int64_t n = 0;
      // The error is stored outside and not returned, so the outer query still succeeds and both
      // outcomes can be checked.
      inner = QueryRow("select count(*) from kinds", {}, n);
      return TransformToString(row);
    });
    EXPECT_TRUE(r.ok()) << connections;
    EXPECT_EQ(inner.message(), kNestedCall) << connections;
    // After the outer call the task may query again.
    std::int64_t n = 0;
    EXPECT_TRUE(QueryRow("select count(*) from kinds", {}, n).ok());
    EXPECT_EQ(db.pool()->free_count(), connections);
  }
}

TEST(StatementsWithoutPoolTest, EveryFunctionReportsTheMissingPool) {
  // Removes the installed pool, so borrowing fails before any SQL is looked at; that the tables do
  // not exist plays no part.
  db_connector::InstallPool(nullptr);
  const std::string want = "the database connection pool is not initialised";
  EXPECT_EQ(ExecuteQuery("select 1", {}).message(), want);
  EXPECT_EQ(Insert("insert into t(a) values (?)", Params(1)).error.message(), want);
  // The text needs both lists here, because InsertUID rewrites it before borrowing and would
  // otherwise fail with a different error.
  EXPECT_EQ(InsertUID("insert into t(a) values (?)", Params(1)).error.message(), want);
  std::int64_t n = 0;
  EXPECT_EQ(QueryRow("select 1", {}, n).message(), want);
}

// With one connection the threads queue for it; with three they also compete for SQLite's single
// write lock. The nesting count is kept per thread, so statements running in parallel are not
// taken for nested ones.
TEST(StatementsConcurrencyTest, ThreadsShareThePoolWithoutLosingWrites) {
  for (int connections : {1, 3}) {
    testing::TempDatabase db({testing::FixtureTables()}, connections);
    ASSERT_TRUE(db.error().ok());
    ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL;").ok());
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    // Workers only count failures, in an atomic they all share; the main thread checks the total
    // after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while threads start. The rest is captured by
      // reference and outlives the threads, which are joined in the same scope.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = Insert("insert into kinds(name, number) values (?, ?)",
                          Params(fmt::format("{}-{}", t, i), t));
          if (r.error.failed()) ++failures;
          auto id = InsertUID("insert into named (name) values (?)", Params("n"));
          if (id.error.failed()) ++failures;
          auto rows = QueryRows<std::int64_t>("select number from kinds where number = ?", Params(t), TransformToInt);
          // Each thread selects only rows with its own number, so after step i it must see exactly
          // i + 1 of them, whatever the others do. A smaller count would mean that its own
          // committed insert was not visible to it.
          if (rows.error.failed() || rows.value.size() != static_cast<size_t>(i + 1)) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0) << connections << " connections";
    std::int64_t n = 0;
    ASSERT_TRUE(QueryRow("select count(*) from kinds", {}, n).ok());
    // Six threads with 20 inserts each make 120 rows.
    EXPECT_EQ(n, kThreads * kEach);
    // Counting distinct ids checks that the generated UUIDs did not repeat across threads.
    ASSERT_TRUE(QueryRow("select count(distinct id) from named", {}, n).ok());
    EXPECT_EQ(n, kThreads * kEach);
    EXPECT_EQ(db.pool()->free_count(), connections);
  }
}

}  // namespace
}  // namespace db
