/*
 * Works out option values and connects options to a flag set. ParseFlags lets each field bind its
 * flags, parses once and then marks the fields whose names were given; Value() relies on those
 * marks rather than on the parsed content. A saved setting takes part only after an Init method
 * has attached the store.
 */
#include "config/types/configuration.h"

#include <utility>

namespace config::types {

ConfigurationString::ConfigurationString(std::string key_in, std::string default_value,
                                         bool valid_for_app_setting, bool valid_for_command_line,
                                         std::string description_in)
    : defaultValue(std::move(default_value)),
      key(std::move(key_in)),
      validForAppSetting(valid_for_app_setting),
      validForCommandLine(valid_for_command_line),
      description(std::move(description_in)) {}

std::string ConfigurationString::Value() const {
  // The mark decides, not the text, so an empty value given on the command line still wins over
  // the saved one.
  if (validForCommandLine && isSetCommandLine) return valueFromCommandLine;
  if (validForAppSetting && AppSetting) {
    auto exists = AppSetting->Exists();
    // A failed existence query counts as no saved setting.
    if (exists.ok() && exists.value) {
      // The key exists at this point, so a failed read gives empty text instead of falling back to
      // the default.
      auto stored = AppSetting->GetValue();
      return stored.ok() ? stored.value : std::string();
    }
  }
  return defaultValue;
}

// The flag set receives pointers to members of this object, so the option must stay alive and in
// place until parsing is done. An option that is also a saved setting gets a second flag: key
// "locale" binds "locale" and "setlocale".
void ConfigurationString::BindFlag(FlagSet& flags) {
  if (!validForCommandLine) return;
  (void)flags.String(key, defaultValue, description, &valueFromCommandLine);
  if (validForAppSetting) {
    (void)flags.String(kUpdateFlagPrefix + key, "", kUpdateFlagHelpPrefix + description,
                       &valueForSettingUpdateCommandLine);
  }
}

// Until this is called AppSetting is null, and Value() goes from the command line straight to the
// default.
void ConfigurationString::InitAppSettingString(
    std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor) {
  AppSetting =
      std::make_shared<appsetting::AppSettingString>(key, std::move(interactor), nullptr, appSettingValidator);
}

ConfigurationBool::ConfigurationBool(std::string key_in, bool default_value,
                                     bool valid_for_app_setting, bool valid_for_command_line,
                                     std::string description_in,
                                     OnAppSettingSave on_app_setting_save)
    : defaultValue(default_value),
      key(std::move(key_in)),
      validForAppSetting(valid_for_app_setting),
      validForCommandLine(valid_for_command_line),
      description(std::move(description_in)),
      onAppSettingSave(std::move(on_app_setting_save)) {}

bool ConfigurationBool::Value() const {
  if (validForCommandLine && isSetCommandLine) return valueFromCommandLine;
  if (validForAppSetting && AppSetting) {
    auto exists = AppSetting->Exists();
    if (exists.ok() && exists.value) {
      auto stored = AppSetting->GetValue();
      // A failed read counts as false, even for an option whose default is true.
      return stored.ok() && stored.value;
    }
  }
  return defaultValue;
}

void ConfigurationBool::BindFlag(FlagSet& flags) {
  if (!validForCommandLine) return;
  (void)flags.Bool(key, defaultValue, description, &valueFromCommandLine);
  // Without the flag the update value is false, just like an update to false. Only the mark set by
  // markAsSetForUpdate tells the two apart.
  if (validForAppSetting) {
    (void)flags.Bool(kUpdateFlagPrefix + key, false, kUpdateFlagHelpPrefix + description,
                     &valueForSettingUpdateCommandLine);
  }
}

void ConfigurationBool::InitAppSettingBool(
    std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor) {
  AppSetting =
      std::make_shared<appsetting::AppSettingBool>(key, std::move(interactor), onAppSettingSave);
}

FlagSet::ParseResult ParseFlags(std::span<Option* const> fields, FlagSet& flags,
                                const std::vector<std::string>& args) {
  if (flags.Parsed()) return {};
  // All flags must be bound before parsing, or the parser would not know the later fields' names.
  for (Option* field : fields) field->BindFlag(flags);
  FlagSet::ParseResult result = flags.Parse(args);
  // Runs after a failed parse as well; the result is returned unchanged for the caller to judge.
  for (Option* field : fields) {
    for (const std::string& name : flags.Given()) {
      // The two names are tested separately. For key "locale", a given "locale" marks the value
      // for this run and "setlocale" marks the update, and a command line may hold both.
      if (name == field->getKey()) field->markAsSet();
      if (name == kUpdateFlagPrefix + field->getKey()) field->markAsSetForUpdate();
    }
  }
  return result;
}

}  // namespace config::types
