// The statement functions every table store is written on.
//
// Each call borrows one pooled connection for its whole duration (never a
// second one) and gives it back on every path. Statements are prepared per
// call and finalised before it returns. Every value from outside a
// statement is bound to a "?" placeholder. Nothing here logs: the engine's
// error texts are returned unchanged.
//
// A row transformer runs while its call holds the connection, so it must
// not call a statement function itself (with a pool of one it would wait
// for itself forever); follow-up reads belong after QueryRows returns.
#ifndef ZEL_DB_STATEMENTS_H_
#define ZEL_DB_STATEMENTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "db_connector/connection.h"
#include "db_connector/value.h"
#include "utils/pair.h"

namespace db {

using db_connector::Value;
using db_connector::Values;

using DBFunc = std::function<base::Error(db_connector::Connection&)>;

template <typename T>
using RowTransformFunc = std::function<base::Result<T>(const Row&)>;

// The bound values of a statement, in placeholder order.
template <typename... Ts>
Values Params(Ts&&... values) {
  return Values{Value(std::forward<Ts>(values))...};
}

// The text of the error of a single-row read that found no row.
inline constexpr std::string_view kNoRows = "no rows in result set";
bool IsNoRows(const base::Error& err);

// The error of a statement function called while the same task is inside
// another one (from a row transformer, say).
inline constexpr std::string_view kNestedCall =
    "a database statement was started while this task already holds a connection";

// Runs the function on a borrowed connection; returns its error. Inside
// InTransaction on the same task it runs on the transaction's connection.
base::Error ExecuteDBFunc(const DBFunc& fn);

// How a transaction takes the write lock: deferred takes it at the first
// write; immediate takes it at once, so a read-then-write sequence cannot be
// interleaved with another writer (and cannot fail to upgrade its lock).
enum class TransactionKind { kDeferred, kImmediate };

// Runs fn in one transaction on one borrowed connection: every statement
// function that fn calls on this task uses that connection. Commits when fn
// succeeds and rolls back when it fails (or throws). Called inside another
// InTransaction on the same task, fn simply joins the open transaction and
// its failure is left for the outer call to act on.
base::Error InTransaction(const std::function<base::Error()>& fn,
                          TransactionKind kind = TransactionKind::kDeferred);

// Whether this task is inside InTransaction.
bool InTransactionNow();

// Runs an insert in a transaction of its own and returns the new row id;
// on any failure the transaction is rolled back and the id is 0. Inside
// InTransaction the insert is a savepoint of the open transaction.
base::Result<std::int64_t> Insert(std::string_view sql, const Values& values);

// Runs an insert whose statement names neither the id column nor its value
// ("insert into t(a, b) values (?, ?)"), filling the id with a new UUID:
// "id," goes right after the first "(", "?," right after the second, and
// the UUID is bound first. Returns the UUID, or the empty text on failure.
base::Result<std::string> InsertUID(std::string_view sql, const Values& values);

// The statement text InsertUID runs; an error when the text lacks the two
// opening parentheses of a column list and a value list.
base::Result<std::string> WithIdColumn(std::string_view sql);

// Executes one statement outside a transaction (it commits by itself).
base::Error ExecuteQuery(std::string_view sql, const Values& values);
inline base::Error DeleteQuery(std::string_view sql, const Values& values) {
  return ExecuteQuery(sql, values);
}
inline base::Error UpdateQuery(std::string_view sql, const Values& values) {
  return ExecuteQuery(sql, values);
}

// Calls fn for every row in order until it fails or sets stop; returns the
// first error (preparing, running, stepping to a row, or fn's). Rows read
// before a failure have been passed to fn.
using RowVisitor = std::function<base::Error(const Row&, bool& stop)>;
base::Error ForEachRow(std::string_view sql, const Values& values, const RowVisitor& fn);

// Every row turned into a record, in row order. On a failure the records
// made before it come back with the error (none when the statement could
// not be prepared or run).
template <typename T>
base::Result<std::vector<T>> QueryRows(std::string_view sql, const Values& values,
                                       const RowTransformFunc<T>& transform) {
  std::vector<T> records;
  base::Error err = ForEachRow(sql, values, [&](const Row& row, bool&) {
    base::Result<T> r = transform(row);
    if (r.error.failed()) return r.error;
    records.push_back(std::move(r.value));
    return base::Error();
  });
  return base::Result<std::vector<T>>(std::move(records), std::move(err));
}

// Every row turned into a record; on a failure an empty list and the error.
template <typename T>
base::Result<std::vector<T>> QueryList(std::string_view sql, const Values& values,
                                       const RowTransformFunc<T>& transform) {
  auto r = QueryRows<T>(sql, values, transform);
  if (r.error.failed()) r.value.clear();
  return r;
}

// Reads the first row's columns into the destinations, in order; later rows
// are ignored. No row, or a column that fails to read, is an error, and then
// no destination is changed.
template <typename... Ts>
base::Error QueryRow(std::string_view sql, const Values& values, Ts&... dests) {
  std::tuple<Ts...> scratch{dests...};
  bool found = false;
  base::Error err = ForEachRow(sql, values, [&](const Row& row, bool& stop) {
    found = true;
    stop = true;
    return std::apply([&](auto&... d) { return row.Scan(d...); }, scratch);
  });
  if (err.failed()) return err;
  if (!found) return base::Error(std::string(kNoRows));
  std::tie(dests...) = std::move(scratch);
  return {};
}

// Row transformers for one-column and two-column results.
base::Result<std::int64_t> TransformToInt(const Row& row);
base::Result<std::string> TransformToString(const Row& row);
using ValuePair = utils::Pair<Value, Value>;
base::Result<ValuePair> TransformToPair(const Row& row);

}  // namespace db

#endif  // ZEL_DB_STATEMENTS_H_
