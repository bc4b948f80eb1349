#include "db/statements.h"

#include "db_connector/db_connector.h"
#include "utils/uuid.h"

namespace db {

bool IsNoRows(const base::Error& err) { return err.failed() && err.message() == kNoRows; }

namespace {

// Statement functions run by this thread right now. A nested call (a row
// transformer that queries) would wait for a second connection: forever
// with the production pool of one, so it fails at once in every
// environment instead.
thread_local int t_depth = 0;

// The connection of the transaction this task has open, if any.
thread_local db_connector::Connection* t_transaction = nullptr;

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
};

}  // namespace

base::Error ExecuteDBFunc(const DBFunc& fn) {
  if (t_transaction != nullptr) return fn(*t_transaction);
  if (t_depth > 0) return base::Error(std::string(kNestedCall));
  DepthGuard guard;
  db_connector::Lease lease = db_connector::Take();
  if (!lease) return db_connector::NotInitializedError();
  return fn(*lease);
}

bool InTransactionNow() { return t_transaction != nullptr; }

base::Error InTransaction(const std::function<base::Error()>& fn, TransactionKind kind) {
  if (t_transaction != nullptr) return fn();
  return ExecuteDBFunc([&](db_connector::Connection& c) -> base::Error {
    if (auto err = c.Execute(kind == TransactionKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"); err.failed()) {
      return err;
    }
    // Cleared on every path; a throw leaves the transaction open, and the
    // connection rolls it back when it goes back to the pool.
    struct Scope {
      explicit Scope(db_connector::Connection* c) { t_transaction = c; }
      ~Scope() { t_transaction = nullptr; }
    } scope(&c);
    base::Error err = fn();
    if (err.failed()) {
      c.Rollback();
      return err;
    }
    if (auto commit = c.Commit(); commit.failed()) {
      c.Rollback();
      return commit;
    }
    return {};
  });
}

namespace {

// Steps 2 to 6 of an insert on a borrowed connection: its own transaction,
// rolled back on every failure so the connection goes back clean.
base::Result<std::int64_t> InsertOn(db_connector::Connection& c, std::string_view sql,
                                    const Values& values, bool want_row_id) {
  if (t_transaction == &c) {
    // Part of an open transaction: a failed insert undoes only itself and
    // leaves the outcome of the whole to its owner.
    if (auto err = c.Execute("SAVEPOINT zel_insert"); err.failed()) return base::Result<std::int64_t>(0, err);
    base::Error err;
    std::int64_t id = 0;
    {
      auto stmt = c.Prepare(sql);
      err = stmt.error;
      if (err.ok()) err = stmt.value.Bind(values);
      if (err.ok()) err = stmt.value.Run();
      if (err.ok() && want_row_id) id = c.LastInsertRowId();
    }
    if (err.failed()) {
      c.Execute("ROLLBACK TO zel_insert");
      c.Execute("RELEASE zel_insert");
      return base::Result<std::int64_t>(0, err);
    }
    if (auto rel = c.Execute("RELEASE zel_insert"); rel.failed()) return base::Result<std::int64_t>(0, rel);
    return id;
  }
  if (auto err = c.Begin(); err.failed()) return base::Result<std::int64_t>(0, err);
  std::int64_t id = 0;
  {
    auto stmt = c.Prepare(sql);
    if (!stmt.ok()) {
      c.Rollback();
      return base::Result<std::int64_t>(0, stmt.error);
    }
    base::Error err = stmt.value.Bind(values);
    if (err.ok()) err = stmt.value.Run();
    if (err.failed()) {
      stmt.value.Finalize();
      c.Rollback();
      return base::Result<std::int64_t>(0, err);
    }
    if (want_row_id) id = c.LastInsertRowId();
  }
  if (auto err = c.Commit(); err.failed()) {
    c.Rollback();
    return base::Result<std::int64_t>(0, err);
  }
  return id;
}

}  // namespace

base::Result<std::int64_t> Insert(std::string_view sql, const Values& values) {
  base::Result<std::int64_t> result;
  base::Error err = ExecuteDBFunc([&](db_connector::Connection& c) {
    result = InsertOn(c, sql, values, true);
    return result.error;
  });
  if (err.failed()) return base::Result<std::int64_t>(0, err);
  return result;
}

base::Result<std::string> WithIdColumn(std::string_view sql) {
  size_t first = sql.find('(');
  size_t second = first == std::string_view::npos ? first : sql.find('(', first + 1);
  if (second == std::string_view::npos) {
    return base::Error("insert statement lacks a column list and a value list");
  }
  std::string out;
  out.reserve(sql.size() + 5);
  out.append(sql.substr(0, first));
  out.append("(id,");
  out.append(sql.substr(first + 1, second - first - 1));
  out.append("(?,");
  out.append(sql.substr(second + 1));
  return out;
}

base::Result<std::string> InsertUID(std::string_view sql, const Values& values) {
  auto text = WithIdColumn(sql);
  if (!text.ok()) return base::Result<std::string>("", text.error);
  std::string id = utils::NewUUID();
  Values bound;
  bound.reserve(values.size() + 1);
  bound.emplace_back(id);
  bound.insert(bound.end(), values.begin(), values.end());
  base::Error err = ExecuteDBFunc([&](db_connector::Connection& c) {
    return InsertOn(c, text.value, bound, false).error;
  });
  if (err.failed()) return base::Result<std::string>("", err);
  return id;
}

base::Error ExecuteQuery(std::string_view sql, const Values& values) {
  return ExecuteDBFunc([&](db_connector::Connection& c) { return c.Execute(sql, values); });
}

base::Error ForEachRow(std::string_view sql, const Values& values, const RowVisitor& fn) {
  return ExecuteDBFunc([&](db_connector::Connection& c) -> base::Error {
    auto stmt = c.Prepare(sql);
    if (!stmt.ok()) return stmt.error;
    if (auto err = stmt.value.Bind(values); err.failed()) return err;
    Row row(stmt.value);
    while (true) {
      auto step = stmt.value.Step();
      // A failure part-way through is reported too: the rows before it are
      // not the whole answer.
      if (!step.ok()) return step.error;
      if (!step.value) return {};
      bool stop = false;
      if (auto err = fn(row, stop); err.failed()) return err;
      if (stop) return {};
    }
  });
}

base::Result<std::int64_t> TransformToInt(const Row& row) {
  std::int64_t v = 0;
  base::Error err = row.Scan(v);
  return base::Result<std::int64_t>(v, err);
}

base::Result<std::string> TransformToString(const Row& row) {
  std::string v;
  base::Error err = row.Scan(v);
  return base::Result<std::string>(std::move(v), err);
}

base::Result<ValuePair> TransformToPair(const Row& row) {
  ValuePair p;
  base::Error err = row.Scan(p.First, p.Second);
  return base::Result<ValuePair>(std::move(p), err);
}

}  // namespace db
