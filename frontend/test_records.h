// Body and answer records for the tests and benchmarks of the wrappers and
// the envelope, written the way the domain records are: members in
// declaration order, JSON keys of their own.
#ifndef ZEL_FRONTEND_TEST_RECORDS_H_
#define ZEL_FRONTEND_TEST_RECORDS_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace frontend::test_records {

struct Inner {
  std::int64_t Value = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

template <typename Json>
void to_json(Json& j, const Inner& r) {
  j = Json::object();
  j["value"] = r.Value;
}
template <typename Json>
void from_json(const Json& j, Inner& r) {
  r.Value = j.value("value", std::int64_t{0});
}

// Members in an order that is not alphabetical, so that tests see it kept.
struct Record {
  std::string Name{};
  std::int64_t Count = 0;
  bool Active = false;
  std::string DeviceId{};
  Inner Nested{};
  std::vector<std::string> Tags{};
  friend bool operator==(const Record&, const Record&) = default;
};

template <typename Json>
void to_json(Json& j, const Record& r) {
  j = Json::object();
  j["name"] = r.Name;
  j["count"] = r.Count;
  j["active"] = r.Active;
  j["device_id"] = r.DeviceId;
  Json nested;
  to_json(nested, r.Nested);
  j["nested"] = std::move(nested);
  j["tags"] = r.Tags;
}

template <typename Json>
void from_json(const Json& j, Record& r) {
  r.Name = j.value("name", std::string());
  r.Count = j.value("count", std::int64_t{0});
  r.Active = j.value("active", false);
  r.DeviceId = j.value("device_id", std::string());
  if (auto it = j.find("nested"); it != j.end()) from_json(*it, r.Nested);
  if (auto it = j.find("tags"); it != j.end()) r.Tags = it->template get<std::vector<std::string>>();
}

// A record that cannot be written as JSON.
struct Unwritable {};
template <typename Json>
void to_json(Json&, const Unwritable&) {
  throw std::runtime_error("cannot write this record");
}

}  // namespace frontend::test_records

#endif  // ZEL_FRONTEND_TEST_RECORDS_H_
