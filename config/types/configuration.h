// The option types of the configuration record: one text and one boolean
// type, each with a key, a default, a help text and two switches (may be
// given on the command line; is also a saved setting).
//
// Effective value: the command-line value if the option may be and was
// given there (even when it equals the default); else the saved setting if
// the option is one and its key exists in the store; else the default.
// Saved values are read from the store at every call.
#ifndef ZEL_CONFIG_TYPES_CONFIGURATION_H_
#define ZEL_CONFIG_TYPES_CONFIGURATION_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/appsetting/app_setting.h"
#include "config/types/flag_set.h"

namespace config::types {

// Declares an option's command-line flags.
class FlagBindable {
 public:
  virtual ~FlagBindable() = default;
  virtual void BindFlag(FlagSet& flags) = 0;
};

// What the parser marks on an option after the arguments were read.
class commandLineArg {
 public:
  virtual ~commandLineArg() = default;
  virtual const std::string& getKey() const = 0;
  virtual void markAsSet() = 0;
  virtual void markAsSetForUpdate() = 0;
};

// Every field of the configuration record is both.
class Option : public FlagBindable, public commandLineArg {};

// The prefix of the flag that updates a saved setting ("setlocale").
inline constexpr const char* kUpdateFlagPrefix = "set";
// The help text of an update flag is this followed by the option's.
inline constexpr const char* kUpdateFlagHelpPrefix = "Update saved setting: ";

class ConfigurationString : public Option {
 public:
  ConfigurationString(std::string key, std::string default_value, bool valid_for_app_setting,
                      bool valid_for_command_line, std::string description);

  std::string Value() const;

  void BindFlag(FlagSet& flags) override;
  const std::string& getKey() const override { return key; }
  void markAsSet() override { isSetCommandLine = true; }
  void markAsSetForUpdate() override { isAppSettingUpdatedCommandLine = true; }

  // Attaches the saved setting of this option's key over the store.
  void InitAppSettingString(std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor);
  // Checks texts saved from outside (the front end); set before attaching.
  void SetAppSettingValidator(appsetting::AppSettingString::Validate validate) {
    appSettingValidator = std::move(validate);
  }

  const std::string& DefaultValue() const { return defaultValue; }
  const std::string& Description() const { return description; }
  bool ValidForAppSetting() const { return validForAppSetting; }
  bool ValidForCommandLine() const { return validForCommandLine; }
  bool IsSetCommandLine() const { return isSetCommandLine; }
  bool IsAppSettingUpdatedCommandLine() const { return isAppSettingUpdatedCommandLine; }
  const std::string& ValueForSettingUpdateCommandLine() const {
    return valueForSettingUpdateCommandLine;
  }
  const std::shared_ptr<appsetting::AppSettingString>& GetAppSetting() const { return AppSetting; }

 private:
  std::string valueFromCommandLine;
  std::string defaultValue;
  std::string key;
  bool validForAppSetting;
  bool validForCommandLine;
  std::string description;
  bool isSetCommandLine = false;
  std::shared_ptr<appsetting::AppSettingString> AppSetting;
  bool isAppSettingUpdatedCommandLine = false;
  std::string valueForSettingUpdateCommandLine;
  appsetting::AppSettingString::Validate appSettingValidator;
};

class ConfigurationBool : public Option {
 public:
  using OnAppSettingSave = std::function<void(bool)>;
  ConfigurationBool(std::string key, bool default_value, bool valid_for_app_setting,
                    bool valid_for_command_line, std::string description,
                    OnAppSettingSave on_app_setting_save = nullptr);

  bool Value() const;

  void BindFlag(FlagSet& flags) override;
  const std::string& getKey() const override { return key; }
  void markAsSet() override { isSetCommandLine = true; }
  void markAsSetForUpdate() override { isAppSettingUpdatedCommandLine = true; }

  // Attaches the saved setting of this option's key over the store, passing
  // the save callback on.
  void InitAppSettingBool(std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor);

  bool DefaultValue() const { return defaultValue; }
  const std::string& Description() const { return description; }
  bool ValidForAppSetting() const { return validForAppSetting; }
  bool ValidForCommandLine() const { return validForCommandLine; }
  bool IsSetCommandLine() const { return isSetCommandLine; }
  bool IsAppSettingUpdatedCommandLine() const { return isAppSettingUpdatedCommandLine; }
  bool ValueForSettingUpdateCommandLine() const { return valueForSettingUpdateCommandLine; }
  const std::shared_ptr<appsetting::AppSettingBool>& GetAppSetting() const { return AppSetting; }

 private:
  bool valueFromCommandLine = false;
  bool defaultValue;
  std::string key;
  bool validForAppSetting;
  bool validForCommandLine;
  std::string description;
  bool isSetCommandLine = false;
  std::shared_ptr<appsetting::AppSettingBool> AppSetting;
  bool isAppSettingUpdatedCommandLine = false;
  bool valueForSettingUpdateCommandLine = false;
  OnAppSettingSave onAppSettingSave;
};

// Binds every field's flags, parses the arguments (those after the program
// name) once and marks on each field what was given. A second call on the
// same flag set does nothing and reports success.
FlagSet::ParseResult ParseFlags(std::span<Option* const> fields, FlagSet& flags,
                                const std::vector<std::string>& args);

}  // namespace config::types

#endif  // ZEL_CONFIG_TYPES_CONFIGURATION_H_
