/*
 * Opens a connection for each call, runs the statements one after another and closes it again, so
 * no state is kept between calls. Exec goes through Query and keeps only its error text.
 */
#include "testing/e2e/database.h"

#include <sqlite3.h>

namespace testing::e2e {

std::string Query(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error instead of a new empty database.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string answer;
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* statement = nullptr;
    // Prepare compiles one statement and moves next behind it, which drives the loop.
    if (sqlite3_prepare_v2(db, next, -1, &statement, &next) != SQLITE_OK) {
      answer = std::string("error: ") + sqlite3_errmsg(db);
      break;
    }
    if (statement == nullptr) continue;  // only blanks or a comment were left
    // Drops the rows of the statement before, so only the last one answers.
    answer.clear();
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!answer.empty()) answer += "\n";
      const unsigned char* text = sqlite3_column_text(statement, 0);
      if (text != nullptr) answer += reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
      answer = std::string("error: ") + sqlite3_errmsg(db);
      break;
    }
  }
  sqlite3_close(db);
  return answer;
}

std::string Exec(const std::filesystem::path& database, const std::string& sql) {
  std::string answer = Query(database, sql);
  return answer.rfind("error: ", 0) == 0 ? answer : std::string();
}

}  // namespace testing::e2e
