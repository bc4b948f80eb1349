// Saved settings attached to the configuration's options, the front end's
// listing and setting of them, and the one side effect a saved setting has:
// saving shouldAutoStart switches start at login.
#ifndef ZEL_CONFIG_APP_SETTINGS_H_
#define ZEL_CONFIG_APP_SETTINGS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/appsetting/app_setting.h"
#include "plist/plist.h"

namespace config {

struct ConfigStruct;

// Attaches a saved setting to every option of the installed record, in field
// order, and seeds the missing saved text settings (with the value of their
// update flag, else their default). A stored value is never replaced here.
// Called once, by main initialisation.
void InitializeDatabaseSettings(std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor);
// The same on a record of the caller's (tests).
void InitializeDatabaseSettings(ConfigStruct& record,
                                std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor);

// The saved setting of the option with exactly this key: "Key not found"
// when no option has it, "Key is not valid for app settings" when the
// option is no saved setting or nothing is attached yet.
base::Result<std::shared_ptr<appsetting::AppSettingStringSetter>> GetAppSettingStringSetterByKey(
    std::string_view key);
base::Result<std::shared_ptr<appsetting::AppSettingStringSetter>> GetAppSettingStringSetterByKey(
    ConfigStruct& record, std::string_view key);

// Every attached saved setting with its stored value (a boolean or a text);
// a value that cannot be read shows as false or the empty text.
using AppSettingValue = std::variant<bool, std::string>;
std::map<std::string, AppSettingValue> GetAppSettingValues();
std::map<std::string, AppSettingValue> GetAppSettingValues(ConfigStruct& record);

// The launch agent's property list, as far as this service reads it.
struct PListXml {
  bool RunAtLoad = false;
  std::string Label;
  std::vector<std::string> ProgramArguments;
};
void PlistDescribe(plist::RecordBuilder& b, PListXml& p);

// Rewrites RunAtLoad of the property list at path, keeping the text before
// "<plist" (declaration and document type) and dropping keys other than the
// record's three. The file is replaced atomically with permissions 0644.
// Failures are logged, never returned: the setting itself is already saved.
void shouldAutoStartUpdated(const std::string& path, bool value);

// The save callback of shouldAutoStart: logs, rewrites the launch agent's
// property list and switches the desktop's autostart entry.
void OnShouldAutoStartSaved(bool value);

}  // namespace config

#endif  // ZEL_CONFIG_APP_SETTINGS_H_
