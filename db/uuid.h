// Version-4 UUID texts for the ids InsertUID fills in.
#ifndef ZEL_DB_UUID_H_
#define ZEL_DB_UUID_H_

#include <functional>
#include <string>

namespace db {

// A new random (version 4, variant 1) UUID in lower-case 8-4-4-4-12 form.
std::string NewUUID();

// Replaces the source of new ids (the service can route it to its platform
// UUID service; tests make ids predictable). nullptr restores the default.
void SetUUIDSource(std::function<std::string()> source);

}  // namespace db

#endif  // ZEL_DB_UUID_H_
