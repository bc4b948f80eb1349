// What end-to-end tests read and change in the service's database while it
// runs or between runs (each call opens the file on its own connection and
// waits up to 5 s for the service's locks).
#ifndef ZEL_TESTING_E2E_DATABASE_H_
#define ZEL_TESTING_E2E_DATABASE_H_

#include <filesystem>
#include <string>

namespace testing::e2e {

// The first column of the first row of the query, empty when there is none
// (or the query fails).
std::string Query(const std::filesystem::path& database, const std::string& sql);

// Runs the statements; the error text, empty on success.
std::string Exec(const std::filesystem::path& database, const std::string& sql);

}  // namespace testing::e2e

#endif  // ZEL_TESTING_E2E_DATABASE_H_
