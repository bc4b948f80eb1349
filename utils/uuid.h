// Version-4 UUID texts, the identifiers of configurations, macros, commands,
// games, registered events and the installation.
#ifndef ZEL_UTILS_UUID_H_
#define ZEL_UTILS_UUID_H_

#include <functional>
#include <string>

namespace utils {

// 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx",
// from the system's cryptographic random source. The one source of new
// identifiers, the database's included.
std::string NewUUID();

// Replaces the source of new identifiers, for tests that need predictable
// ones; null restores the system's random source.
void SetUUIDSourceForTesting(std::function<std::string()> source);

}  // namespace utils

#endif  // ZEL_UTILS_UUID_H_
