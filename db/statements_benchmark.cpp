// Costs of the statement functions that most requests pay: borrowing a
// connection, a single-row read by key, a key-value lookup, an insert.
#include <benchmark/benchmark.h>

#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db_connector/db_connector.h"

namespace db {
namespace {

// The lease is destroyed at the end of each pass, so one iteration covers both the borrowing and
// the return.
void BM_TakeAndReturn(benchmark::State& state) {
  testing::TempDatabase db;
  for (auto _ : state) {
    db_connector::Lease lease = db_connector::Take();
    benchmark::DoNotOptimize(lease.get());
  }
}
BENCHMARK(BM_TakeAndReturn);

void BM_QueryRowByKey(benchmark::State& state) {
  // The database and its single setting are prepared before the loop and stay outside the timing.
  testing::TempDatabase db;
  (void)db.Exec("PRAGMA journal_mode=WAL; insert into application_settings values ('locale', 'en_US');");
  std::string value;
  for (auto _ : state) {
    base::Error err = QueryRow("select value from application_settings where key = ?", Params("locale"), value);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_QueryRowByKey);

void BM_QueryRowsOfTwenty(benchmark::State& state) {
  testing::TempDatabase db;
  std::string sql = "insert into kinds(name, number) values ";
  // Builds one insert with twenty value groups, "('n0', 0),('n1', 1)" and so on; only the first
  // has no comma before it.
  for (int i = 0; i < 20; ++i) sql += fmt::format("{}('n{}', {})", i ? "," : "", i, i);
  (void)db.Exec(sql + ";");
  for (auto _ : state) {
    auto r = QueryRows<std::int64_t>("select number from kinds order by number", {}, TransformToInt);
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_QueryRowsOfTwenty);

void BM_InsertInTransaction(benchmark::State& state) {
  testing::TempDatabase db;
  (void)db.Exec("PRAGMA journal_mode=WAL;");
  std::int64_t i = 0;
  for (auto _ : state) {
    // The counter keeps the names distinct ("k0", "k1"). The name column is unique, so a repeated
    // name would time a failing insert and its rollback. The table grows as the run goes on.
    auto r = Insert("insert into kinds(name, number) values (?, ?)", Params(fmt::format("k{}", i), i));
    ++i;
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_InsertInTransaction);

}  // namespace
}  // namespace db
