// Saved settings: option values kept in the settings store (one row per key)
// so that a choice made in the front-end client survives restarts.
//
// This folder holds the setting objects and their store interface. Attaching
// them to the configuration at start-up, listing them for the front end and
// the start-at-login side effect live with the code that owns the store
// (config::InitializeDatabaseSettings).
#ifndef ZEL_CONFIG_APPSETTING_APP_SETTING_H_
#define ZEL_CONFIG_APPSETTING_APP_SETTING_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config::appsetting {

// The settings store. A missing key reads as the empty text with exists
// false and no error; a write inserts or updates the key's row.
class AppSettingDatabaseInteractor {
 public:
  virtual ~AppSettingDatabaseInteractor() = default;
  virtual base::Result<bool> DoesKeyExist(std::string_view key) = 0;
  struct StringValue {
    std::string value;
    bool exists = false;
  };
  virtual base::Result<StringValue> GetStringValue(std::string_view key) = 0;
  virtual base::Error SetStringValue(std::string_view key, std::string_view value) = 0;
};

// The boolean texts every part of the configuration accepts: "1", "t", "T",
// "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view text);

// The error a text that is not a boolean gives.
base::Error BoolParseError(std::string_view text);

// Anything that can store a value given as text (the front end sends every
// value as text).
class AppSettingStringSetter {
 public:
  virtual ~AppSettingStringSetter() = default;
  virtual base::Error SetValueFromString(std::string_view text) = 0;
};

class AppSettingString : public AppSettingStringSetter {
 public:
  using OnSave = std::function<void(const std::string&)>;
  // Says why a text given from outside may not be stored (a locale that is
  // no supported locale, say); no error lets it through.
  using Validate = std::function<base::Error(std::string_view)>;
  AppSettingString(std::string key, std::shared_ptr<AppSettingDatabaseInteractor> interactor,
                   OnSave on_save = nullptr, Validate validate = nullptr);

  const std::string& key() const { return key_; }
  base::Result<bool> Exists() const;
  // The stored text; "Setting does not exist" when the key is missing.
  base::Result<std::string> GetValue() const;
  // Stores the text; the save callback runs only once the write succeeded.
  base::Error SetValue(const std::string& value);
  // A text the validator refuses stores nothing and returns its error.
  base::Error SetValueFromString(std::string_view text) override;

 private:
  std::string key_;
  std::shared_ptr<AppSettingDatabaseInteractor> interactor_;
  OnSave on_save_;
  Validate validate_;
};

class AppSettingBool : public AppSettingStringSetter {
 public:
  using OnSave = std::function<void(bool)>;
  AppSettingBool(std::string key, std::shared_ptr<AppSettingDatabaseInteractor> interactor,
                 OnSave on_save = nullptr);

  const std::string& key() const { return key_; }
  base::Result<bool> Exists() const;
  // The stored boolean; a stored text that is not a boolean gives false and
  // the parse error.
  base::Result<bool> GetValue() const;
  // Stores "true" or "false"; the save callback runs only once the write
  // succeeded, and a failed write is returned.
  base::Error SetValue(bool value);
  // A text that is not a boolean stores nothing and runs no callback.
  base::Error SetValueFromString(std::string_view text) override;

 private:
  std::string key_;
  std::shared_ptr<AppSettingDatabaseInteractor> interactor_;
  OnSave on_save_;
};

}  // namespace config::appsetting

#endif  // ZEL_CONFIG_APPSETTING_APP_SETTING_H_
