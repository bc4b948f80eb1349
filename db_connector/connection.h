// One database handle of the pool. A Connection is created without touching
// the file; the file is opened by the first statement (read-write, created
// when missing, serialised threading mode) with a busy time-out of 5000 ms.
// When the open fails, that statement and every later one on the connection
// return the open error (the open is tried again each time).
//
// A connection belongs to its Pool and, while borrowed, to exactly one task;
// it is not safe to use one Connection from two tasks at once.
#ifndef ZEL_DB_CONNECTOR_CONNECTION_H_
#define ZEL_DB_CONNECTOR_CONNECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db_connector/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db_connector {

class Pool;

// SQLite's read-write, create and full-mutex open flags together.
inline constexpr int kOpenFlags = 0x10006;
inline constexpr int kBusyTimeoutMs = 5000;

// A prepared statement, finalised when it goes out of scope. Move-only; it
// must not outlive the connection that prepared it.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the values to the placeholders 1..n. A count that differs from the
  // statement's placeholders is an error, so a value can never go missing
  // silently.
  base::Error Bind(const Values& values);

  // Runs the statement one step: true when a row is ready, false when done.
  base::Result<bool> Step();

  // Steps until done, ignoring rows.
  base::Error Run();

  int ColumnCount() const;
  std::string ColumnName(int index) const;
  // The column of the current row in the engine's own type.
  Value ColumnValue(int index) const;

  void Finalize();
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  base::Error EngineError() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection(std::string location, Pool* pool);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement (opening the file first when needed).
  base::Result<Statement> Prepare(std::string_view sql);

  // Prepares, binds and runs a statement to its end.
  base::Error Execute(std::string_view sql, const Values& values = {});

  // Runs a text of several statements with no bound values (SQL scripts of
  // our own, never outside input).
  base::Error ExecuteScript(const std::string& sql);

  // Deferred transactions: the write lock is taken by the first write.
  base::Error Begin() { return Execute("BEGIN"); }
  base::Error Commit() { return Execute("COMMIT"); }
  base::Error Rollback() { return Execute("ROLLBACK"); }
  bool InTransaction() const;

  // The row id of the last successful insert on this connection; 0 when
  // none was made or the file is not open.
  std::int64_t LastInsertRowId() const;

  // Gives the connection back to its pool. Never waits.
  void Release();

  const std::string& location() const { return location_; }

  // The open handle, opening the file first when needed.
  base::Result<sqlite3*> Handle();

 private:
  std::string location_;
  Pool* pool_;
  sqlite3* db_ = nullptr;
};

// The name SQLite is given for a location: the location itself, except that
// a location that SQLite would read as a URI ("file:...") is made a plain
// relative file name, since the location is always a plain file name.
std::string PlainFileName(std::string_view location);

}  // namespace db_connector

#endif  // ZEL_DB_CONNECTOR_CONNECTION_H_
