/*
 * Wraps one SQLite handle and its prepared statements, turning engine return codes into
 * base::Error. Prepare, Execute and ExecuteScript reach the engine through Handle, which opens the
 * file on first use. A statement is prepared, bound and stepped in that order, and its columns can
 * be read while Step has a row ready. Release undoes an open transaction before the connection
 * returns to its pool.
 */
#include "db_connector/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "db_connector/pool.h"

namespace db_connector {

// There is no default case, so a compiler can warn when a new kind is missing. The last return
// covers values outside the enumeration.
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "NULL";
    case Value::Kind::kInteger: return "integer";
    case Value::Kind::kReal: return "real";
    case Value::Kind::kText: return "text";
    case Value::Kind::kBlob: return "blob";
    case Value::Kind::kBoolean: return "boolean";
  }
  return "unknown";
}

// For example, "file:a.db?mode=ro" becomes "./file:a.db?mode=ro", a file with exactly that name in
// the working folder. Other locations, ":memory:" included, pass unchanged.
std::string PlainFileName(std::string_view location) {
  // This SQLite reads "file:" names as URIs even without the URI open flag,
  // which would let query parameters in the location change how the file
  // is opened.
  if (location.substr(0, 5) == "file:") return "./" + std::string(location);
  return std::string(location);
}

namespace {

// The database holds account tokens: a file we create is readable and
// writable by its owner only. SQLite gives its -wal and -shm files the
// permissions of the database file, so they follow.
void CreateOwnerOnly(const std::string& name) {
  // SQLite creates no file under either of these names, so there is none to prepare.
  if (name.empty() || name == ":memory:") return;
  // O_EXCL makes the call fail for an existing file, whose permissions and content thus stay as
  // they are. Giving the mode at creation leaves no moment at which a new file is open to others.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (it exists, or its folder is missing) is left for SQLite to
  // report with its own error when it opens the file.
}

}  // namespace

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalised first, or it would leak. Without the self-assignment
// check, that step would destroy the very statement being moved.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Finalize();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { Finalize(); }

// Clearing the pointer makes a second call harmless, so the destructor can run after an explicit
// Finalize.
void Statement::Finalize() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

// SQLite keeps the message of the latest call on the handle, so this has to be read straight after
// the failure, before another call replaces it.
base::Error Statement::EngineError() const { return base::Error(sqlite3_errmsg(db_)); }

base::Error Statement::Bind(const Values& values) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(values.size()) != expected) {
    return base::Error::Format("expected {} bound values, got {}", expected, values.size());
  }
  // SQLite refuses to bind to a statement that is part-way through its rows, so the reset comes
  // first. It also lets one prepared statement be run again with new values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  for (int i = 0; i < expected; ++i) {
    const Value& v = values[i];
    // SQLite counts placeholders from 1, so values[0] goes to placeholder 1.
    int index = i + 1;
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::kNull: rc = sqlite3_bind_null(stmt_, index); break;
      case Value::Kind::kInteger: rc = sqlite3_bind_int64(stmt_, index, v.integer()); break;
      case Value::Kind::kReal: rc = sqlite3_bind_double(stmt_, index, v.real()); break;
      case Value::Kind::kText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's values may be gone by the
        // time the statement is stepped.
        rc = sqlite3_bind_text64(stmt_, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Value::Kind::kBlob:
        // A zero-length blob is still a blob, not NULL.
        rc = v.blob().empty()
                 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                 : sqlite3_bind_blob64(stmt_, index, v.blob().data(), v.blob().size(), SQLITE_TRANSIENT);
        break;
      // SQLite has no boolean type: true is stored as 1 and reads back through ColumnValue as an
      // integer.
      case Value::Kind::kBoolean: rc = sqlite3_bind_int64(stmt_, index, v.boolean() ? 1 : 0); break;
    }
    if (rc != SQLITE_OK) return EngineError();
  }
  return {};
}

// A lock still held when the busy time-out ends arrives here as an error too, like any code other
// than row or done.
base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Result<bool>(false, EngineError());
}

base::Error Statement::Run() {
  while (true) {
    auto step = Step();
    if (!step.ok()) return step.error;
    if (!step.value) return {};
  }
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

// SQLite returns a null name for an index out of range or when memory runs out; the caller gets an
// empty text.
std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

Value Statement::ColumnValue(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, index));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      // The length is asked for after the text, since fetching the text may convert it and change
      // its size. Using it keeps zero bytes inside the text.
      int n = sqlite3_column_bytes(stmt_, index);
      return Value(std::string(p != nullptr ? p : "", static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      int n = sqlite3_column_bytes(stmt_, index);
      // SQLite gives a null pointer for a zero-length blob, which is returned as an empty blob,
      // distinct from NULL.
      return Value(p != nullptr ? Blob(p, p + n) : Blob());
    }
    default: return Value();
  }
}

// --- Connection ---

Connection::Connection(std::string location, Pool* pool) : location_(std::move(location)), pool_(pool) {}

Connection::~Connection() {
  // sqlite3_close_v2 accepts a handle with unfinished statements and frees it once the last of
  // them is finalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Result<sqlite3*> Connection::Handle() {
  if (db_ != nullptr) return db_;
  std::string name = PlainFileName(location_);
  // This has to precede the open: SQLite would otherwise create a missing file itself, with its
  // wider default permissions.
  CreateOwnerOnly(name);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is copied into the error first, and db_ stays null so that the next call tries again.
    base::Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return base::Result<sqlite3*>(nullptr, err);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  db_ = db;
  return db_;
}

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  auto handle = Handle();
  if (!handle.ok()) return handle.error;
  sqlite3_stmt* stmt = nullptr;
  // Passing the length means that sql needs no terminating zero. One statement is compiled; a text
  // of several belongs in ExecuteScript.
  int rc = sqlite3_prepare_v2(handle.value, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(sqlite3_errmsg(handle.value));
    sqlite3_finalize(stmt);
    return err;
  }
  // Blank text or a lone comment compiles without an error but gives no statement to run.
  if (stmt == nullptr) return base::Error("empty statement");
  return Statement(handle.value, stmt);
}

base::Error Connection::Execute(std::string_view sql, const Values& values) {
  auto stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error;
  if (auto err = stmt.value.Bind(values); err.failed()) return err;
  return stmt.value.Run();
}

// Execution stops at the first failing statement, and the effects of earlier ones remain unless a
// surrounding transaction is rolled back.
base::Error Connection::ExecuteScript(const std::string& sql) {
  auto handle = Handle();
  if (!handle.ok()) return handle.error;
  char* message = nullptr;
  int rc = sqlite3_exec(handle.value, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  base::Error err(message != nullptr ? message : sqlite3_errstr(rc));
  // SQLite allocated the message, so it is freed with sqlite3_free, after the error has copied it.
  sqlite3_free(message);
  return err;
}

// Asking the engine stays right even when SQLite ended the transaction itself after a serious
// error, which a flag kept here would miss.
bool Connection::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::LastInsertRowId() const {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

void Connection::Release() {
  // A borrower that left a transaction open would hand the next borrower a
  // transaction it never began; undo it so every borrow starts clean.
  if (InTransaction()) Rollback();
  // This comes last: once the pool has the connection, another task may be using it.
  if (pool_ != nullptr) pool_->Put(this);
}

}  // namespace db_connector
