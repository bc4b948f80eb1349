// A user command: an action a key of a device can run.
#ifndef ZEL_DOMAINS_ZEL_COMMAND_H_
#define ZEL_DOMAINS_ZEL_COMMAND_H_

#include <cstdint>
#include <string>

namespace domains {

// Maps a user's command to and from a flat JSON object with one key per field. Writing emits all
// the keys, and reading fills any missing one with zero or the empty string, so a partial object
// still decodes.
struct ZelCommand {
  std::string Id;
  std::int64_t LocalId = 0;
  std::int64_t UserId = 0;
  std::string CommandType;
  std::string DisplayName;
  std::string Path;
  std::string Params;
  std::int64_t LinkedApplicationId = 0;

  friend bool operator==(const ZelCommand&, const ZelCommand&) = default;
};

template <typename Json>
void to_json(Json& j, const ZelCommand& c) {
  j = Json::object();
  j["id"] = c.Id;
  j["local_id"] = c.LocalId;
  j["user_id"] = c.UserId;
  j["command_type"] = c.CommandType;
  // DisplayName travels as "name"; from_json has to use the same key or the name is lost on a
  // round trip.
  j["name"] = c.DisplayName;
  j["path"] = c.Path;
  j["params"] = c.Params;
  j["linked_application_id"] = c.LinkedApplicationId;
}

template <typename Json>
void from_json(const Json& j, ZelCommand& c) {
  c.Id = j.value("id", std::string());
  c.LocalId = j.value("local_id", std::int64_t{0});
  c.UserId = j.value("user_id", std::int64_t{0});
  c.CommandType = j.value("command_type", std::string());
  c.DisplayName = j.value("name", std::string());
  c.Path = j.value("path", std::string());
  c.Params = j.value("params", std::string());
  // A missing link reads as 0, so it cannot be told apart from a stored 0.
  c.LinkedApplicationId = j.value("linked_application_id", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_ZEL_COMMAND_H_
