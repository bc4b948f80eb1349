// Version-4 UUID texts, the identifiers of configurations, macros, commands,
// games, registered events and the installation.
#ifndef ZEL_UTILS_UUID_H_
#define ZEL_UTILS_UUID_H_

#include <cstddef>
#include <cstdint>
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

// Fills the bytes from the system's cryptographic random source; false with
// the system's error number when it fails.
bool SystemRandom(std::uint8_t* out, std::size_t size, int* error);

}  // namespace utils

#endif  // ZEL_UTILS_UUID_H_
