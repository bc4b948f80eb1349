// A stored macro.
#ifndef ZEL_DOMAINS_MACRO_H_
#define ZEL_DOMAINS_MACRO_H_

#include <cstdint>
#include <string>

namespace domains {

struct Macro {
  std::string Id;
  std::string Name;
  std::string Events;
  std::string RecordingOptions;
  std::string CloudLastUpdatedAt;
  std::int64_t IsDeleted = 0;

  friend bool operator==(const Macro&, const Macro&) = default;
};

template <typename Json>
void to_json(Json& j, const Macro& m) {
  j = Json::object();
  j["id"] = m.Id;
  j["name"] = m.Name;
  j["events"] = m.Events;
  j["recordingOptions"] = m.RecordingOptions;
  j["cloud_last_updated_at"] = m.CloudLastUpdatedAt;
  j["is_deleted"] = m.IsDeleted;
}

template <typename Json>
void from_json(const Json& j, Macro& m) {
  m.Id = j.value("id", std::string());
  m.Name = j.value("name", std::string());
  m.Events = j.value("events", std::string());
  m.RecordingOptions = j.value("recordingOptions", std::string());
  m.CloudLastUpdatedAt = j.value("cloud_last_updated_at", std::string());
  m.IsDeleted = j.value("is_deleted", std::int64_t{0});
}


// What fires a binding: a mouse button (type 0), the scroll wheel (1) or a
// key (2), on press (direction 1) or release (0); for the wheel the
// direction is the movement.
struct Trigger {
  std::uint8_t HidCode = 0;
  std::uint8_t Page = 0;
  std::uint8_t Type = 0;
  std::int8_t Direction = 0;

  friend bool operator==(const Trigger&, const Trigger&) = default;
};

template <typename Json>
void to_json(Json& j, const Trigger& t) {
  j = Json::object();
  j["hidCode"] = t.HidCode;
  j["page"] = t.Page;
  j["type"] = t.Type;
  j["direction"] = t.Direction;
}

// How a macro plays: type 0 once, 1 a number of times, 2 while held, 3 and 4
// toggled; the repeat count and the pause between repeats (ms).
struct PlaybackOptions {
  std::uint8_t Type = 0;
  std::uint8_t NumRepeat = 0;
  std::uint16_t RepeatDelay = 0;

  friend bool operator==(const PlaybackOptions&, const PlaybackOptions&) = default;
};

template <typename Json>
void to_json(Json& j, const PlaybackOptions& o) {
  j = Json::object();
  j["type"] = o.Type;
  j["num_repeat"] = o.NumRepeat;
  j["repeat_delay"] = o.RepeatDelay;
}

}  // namespace domains

#endif  // ZEL_DOMAINS_MACRO_H_
