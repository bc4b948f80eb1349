// Predefined colour and breathe sequences offered by the illumination
// editors of the front end.
#ifndef ZEL_DOMAINS_COLOR_SEQUENCE_H_
#define ZEL_DOMAINS_COLOR_SEQUENCE_H_

#include <cstdint>
#include <string>

namespace domains {

// Moves one sequence record between memory and JSON. Data and CustomGradientData pass through as
// text and are not parsed. Reading overwrites every member, so an object can be reused.
struct ColorSequence {
  std::int64_t SequenceId = 0;
  std::string BackgroundImage;
  std::string Data;
  std::string CustomGradientData;

  friend bool operator==(const ColorSequence&, const ColorSequence&) = default;
};

template <typename Json>
void to_json(Json& j, const ColorSequence& s) {
  j = Json::object();
  j["sequence_id"] = s.SequenceId;
  j["background_image"] = s.BackgroundImage;
  j["data"] = s.Data;
  j["custom_gradient_data"] = s.CustomGradientData;
}

template <typename Json>
void from_json(const Json& j, ColorSequence& s) {
  // A missing id reads as 0, the same as in a fresh record, so the two cannot be told apart
  // afterwards.
  s.SequenceId = j.value("sequence_id", std::int64_t{0});
  s.BackgroundImage = j.value("background_image", std::string());
  s.Data = j.value("data", std::string());
  s.CustomGradientData = j.value("custom_gradient_data", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_COLOR_SEQUENCE_H_
