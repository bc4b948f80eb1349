// Reading and preparing the database of a scratch data folder while (or
// before) zel3core uses it.
#ifndef ZEL_TESTING_E2E_DATABASE_H_
#define ZEL_TESTING_E2E_DATABASE_H_

#include <filesystem>
#include <string>

namespace testing::e2e {

// Runs the SQL (one or more statements) on the database file, waiting for
// the service's locks; the first column of every row of the last
// statement, joined by "\n" ("" for a NULL). A failure is the text
// "error: " and the reason.
std::string Query(const std::filesystem::path& database, const std::string& sql);

// Runs the statements for their effect: empty on success, else the error
// ("error: " and the reason).
std::string Exec(const std::filesystem::path& database, const std::string& sql);

}  // namespace testing::e2e

#endif  // ZEL_TESTING_E2E_DATABASE_H_
