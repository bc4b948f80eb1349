// Version-4 UUID texts, the identifiers of configurations, macros, commands,
// games, registered events and the installation.
#ifndef ZEL_UTILS_UUID_H_
#define ZEL_UTILS_UUID_H_

#include <string>

namespace utils {

// 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx",
// from the system's cryptographic random source.
std::string NewUUID();

}  // namespace utils

#endif  // ZEL_UTILS_UUID_H_
