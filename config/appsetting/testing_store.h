// A settings store in memory whose calls can be made to fail, for tests.
#ifndef ZEL_CONFIG_APPSETTING_TESTING_STORE_H_
#define ZEL_CONFIG_APPSETTING_TESTING_STORE_H_

#include <map>
#include <string>
#include <string_view>

#include "config/appsetting/app_setting.h"

namespace config::appsetting {

// The rows are public so that tests can bypass the interface. Each flag makes one of the three
// calls fail until it is cleared, and a failing call returns before it touches the map.
class MemoryStore : public AppSettingDatabaseInteractor {
 public:
  std::map<std::string, std::string> rows;
  bool fail_exists = false;
  bool fail_get = false;
  bool fail_set = false;

  base::Result<bool> DoesKeyExist(std::string_view key) override {
    if (fail_exists) return base::Error("exists failed");
    return rows.count(std::string(key)) != 0;
  }
  base::Result<StringValue> GetStringValue(std::string_view key) override {
    if (fail_get) return base::Error("get failed");
    auto it = rows.find(std::string(key));
    // A missing key is no error, as the interface requires; exists keeps its default of false.
    if (it == rows.end()) return StringValue{};
    return StringValue{it->second, true};
  }
  base::Error SetStringValue(std::string_view key, std::string_view value) override {
    if (fail_set) return base::Error("set failed");
    // Indexing adds the row when the key is new and replaces its text otherwise.
    rows[std::string(key)] = std::string(value);
    return {};
  }
};

}  // namespace config::appsetting

#endif  // ZEL_CONFIG_APPSETTING_TESTING_STORE_H_
