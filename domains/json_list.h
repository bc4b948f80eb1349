// Lists in the records' JSON: some fields distinguish a list that was never
// read (written as null) from one that was read and is empty ([]).
#ifndef ZEL_DOMAINS_JSON_LIST_H_
#define ZEL_DOMAINS_JSON_LIST_H_

#include <optional>
#include <vector>

namespace domains {

// A list that may be absent: nullopt is written as null.
template <typename T>
using OptionalList = std::optional<std::vector<T>>;

template <typename Json, typename T>
Json ListJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(Json(item));
  return out;
}

template <typename Json, typename T>
Json ListJson(const OptionalList<T>& list) {
  if (!list) return Json(nullptr);
  return ListJson<Json>(*list);
}

// Reads a member holding an array of records; anything else leaves the
// list absent.
template <typename Json, typename T>
void ReadList(const Json& j, const char* key, OptionalList<T>& out) {
  out.reset();
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.emplace();
  for (const auto& item : *it) out->push_back(item.template get<T>());
}

template <typename Json, typename T>
void ReadList(const Json& j, const char* key, std::vector<T>& out) {
  out.clear();
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& item : *it) out.push_back(item.template get<T>());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_JSON_LIST_H_
