/*
 * Sets up the process-wide connection pool and lends connections from it. Initialize finds the
 * database location in the YAML configuration, expands environment variables in it and installs a
 * new Pool; Take borrows from whichever pool is current. The pool pointer is shared state behind
 * one mutex, and users work on their own shared_ptr copy, so replacing the pool does not destroy
 * it under a running call.
 */
#include "db_connector/db_connector.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace db_connector {

// Set together with g_pool under g_pool_mu; 0 while no pool is installed.
int MaxConnections = 0;

namespace {

std::mutex g_pool_mu;
std::shared_ptr<Pool> g_pool;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

int MaxConnectionsPerEnv(std::string_view db_env) { return db_env == "test" ? 3 : 1; }

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// With HOME=/u, both "$HOME/a.db" and "${HOME}/a.db" give "/u/a.db". An unset variable adds
// nothing, and inserted values are not expanded again.
std::string ExpandEnv(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A "$" at the very end has no name after it and is kept.
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    size_t name_start = 0;
    size_t name_end = 0;
    size_t next = 0;
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      name_start = i + 2;
      name_end = close;
      // Without a closing brace name_end is npos; valid is then false, which keeps the loop below
      // from running off the text.
      bool valid = close != std::string_view::npos && close > name_start;
      for (size_t k = name_start; valid && k < name_end; ++k) valid = IsNameChar(text[k]);
      if (!valid) {
        // Just the "$" is copied and scanning resumes after it, so a later variable still expands:
        // "${a$HOME}" becomes "${a/u}".
        out += c;
        ++i;
        continue;
      }
      next = close + 1;
    } else {
      name_start = i + 1;
      name_end = name_start;
      while (name_end < text.size() && IsNameChar(text[name_end])) ++name_end;
      // "$" followed by something other than a name character stays: "$$HOME" gives "$/u".
      if (name_end == name_start) {
        out += c;
        ++i;
        continue;
      }
      next = name_end;
    }
    if (auto value = lookup(std::string(text.substr(name_start, name_end - name_start)))) out += *value;
    i = next;
  }
  return out;
}

base::Result<std::string> DBLocation(std::string_view database_path, std::string_view db_env,
                                     const EnvLookup& lookup) {
  std::filesystem::path file =
      (std::filesystem::path(database_path) / kConfigFileName).lexically_normal();
  YAML::Node root;
  try {
    // Checked first so that a missing file gets a plain message instead of the YAML library's. The
    // check can itself throw, hence its place inside the try.
    if (!std::filesystem::is_regular_file(file)) {
      return base::Error::Format("open {}: no such file", file.string());
    }
    root = YAML::LoadFile(file.string());
  } catch (const std::exception& e) {
    return base::Error::Format("read {}: {}", file.string(), e.what());
  }
  // Used in messages alone; the lookup below goes through the two levels one by one.
  std::string key = fmt::format("{}.open", db_env);
  try {
    if (!root.IsMap()) {
      return base::Error::Format("{}: not a mapping of database environments", file.string());
    }
    YAML::Node env = root[std::string(db_env)];
    if (!env || !env.IsMap()) {
      return base::Error::Format("{}: no entry {}", file.string(), key);
    }
    YAML::Node open = env["open"];
    if (!open || !open.IsScalar()) {
      return base::Error::Format("{}: no entry {}", file.string(), key);
    }
    return ExpandEnv(open.Scalar(), lookup);
  } catch (const std::exception& e) {
    return base::Error::Format("{}: entry {}: {}", file.string(), key, e.what());
  }
}

base::Error Initialize(const Options& options) {
  int size = MaxConnectionsPerEnv(options.db_env);
  // The configuration is read before the lock is taken, so a failure leaves the earlier pool and
  // MaxConnections as they were.
  auto location = DBLocation(options.database_path, options.db_env);
  if (!location.ok()) return location.error;
  auto pool = std::make_shared<Pool>(location.value, size);
  std::lock_guard lock(g_pool_mu);
  MaxConnections = size;
  g_pool = std::move(pool);
  return {};
}

std::shared_ptr<Pool> CurrentPool() {
  std::lock_guard lock(g_pool_mu);
  return g_pool;
}

void InstallPool(std::shared_ptr<Pool> pool) {
  std::lock_guard lock(g_pool_mu);
  // The capacity has to be read before the pointer is moved away. A null pool uninstalls the
  // current one.
  MaxConnections = pool ? pool->capacity() : 0;
  g_pool = std::move(pool);
}

// Without a pool the caller gets an empty Lease and has to check for it. The lock is already
// released when the pool's own Take runs, and the local pointer keeps the pool alive meanwhile.
Lease Take() {
  std::shared_ptr<Pool> pool = CurrentPool();
  if (!pool) return Lease();
  return pool->Take();
}

base::Error NotInitializedError() { return base::Error("the database connection pool is not initialised"); }

}  // namespace db_connector
