/*
 * Reads and writes single settings as text in a shared store, with typed wrappers for strings and
 * booleans on top. A read goes through StoredText, which asks whether the key exists before it
 * fetches the text; the boolean wrapper then parses that text. A write given as text is checked or
 * parsed first, goes on through SetValue to Store, and runs the save callback last. The wrappers
 * keep no copy of the value, so each read asks the store again.
 */
#include "config/appsetting/app_setting.h"

#include <utility>

namespace config::appsetting {

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Has the form of the error Go's strconv package gives, with the refused text in quotes: yes gives
// strconv.ParseBool: parsing "yes": invalid syntax.
base::Error BoolParseError(std::string_view text) {
  return base::Error::Format("strconv.ParseBool: parsing \"{}\": invalid syntax", text);
}

namespace {

const base::Error& NoSuchSetting() {
  static const base::Error error("Setting does not exist");
  return error;
}

base::Result<bool> KeyExists(AppSettingDatabaseInteractor* interactor, const std::string& key) {
  // A setting can be built without a store; its reads and writes then fail with this error instead
  // of dereferencing null.
  if (interactor == nullptr) return base::Error("no settings store attached");
  return interactor->DoesKeyExist(key);
}

base::Result<std::string> StoredText(AppSettingDatabaseInteractor* interactor,
                                     const std::string& key) {
  auto exists = KeyExists(interactor, key);
  if (!exists.ok()) return exists.error;
  // The store reports a missing key as empty text without an error, so without this check it would
  // look like a stored empty string.
  if (!exists.value) return NoSuchSetting();
  auto stored = interactor->GetStringValue(key);
  if (!stored.ok()) return stored.error;
  return stored.value.value;
}

base::Error Store(AppSettingDatabaseInteractor* interactor, const std::string& key,
                  std::string_view value) {
  if (interactor == nullptr) return base::Error("no settings store attached");
  return interactor->SetStringValue(key, value);
}

}  // namespace

AppSettingString::AppSettingString(std::string key,
                                   std::shared_ptr<AppSettingDatabaseInteractor> interactor,
                                   OnSave on_save, Validate validate)
    : key_(std::move(key)),
      interactor_(std::move(interactor)),
      on_save_(std::move(on_save)),
      validate_(std::move(validate)) {}

base::Result<bool> AppSettingString::Exists() const { return KeyExists(interactor_.get(), key_); }

base::Result<std::string> AppSettingString::GetValue() const {
  return StoredText(interactor_.get(), key_);
}

base::Error AppSettingString::SetValue(const std::string& value) {
  base::Error error = Store(interactor_.get(), key_, value);
  // An empty std::function tests false here; calling one would throw std::bad_function_call.
  if (error.ok() && on_save_) on_save_(value);
  return error;
}

base::Error AppSettingString::SetValueFromString(std::string_view text) {
  // Only this path asks the validator; a direct call to SetValue stores its argument as it is.
  if (validate_) {
    if (base::Error refused = validate_(text); refused.failed()) return refused;
  }
  return SetValue(std::string(text));
}

AppSettingBool::AppSettingBool(std::string key,
                               std::shared_ptr<AppSettingDatabaseInteractor> interactor,
                               OnSave on_save)
    : key_(std::move(key)), interactor_(std::move(interactor)), on_save_(std::move(on_save)) {}

base::Result<bool> AppSettingBool::Exists() const { return KeyExists(interactor_.get(), key_); }

base::Result<bool> AppSettingBool::GetValue() const {
  auto text = StoredText(interactor_.get(), key_);
  if (!text.ok()) return base::Result<bool>(false, text.error);
  auto parsed = ParseBool(text.value);
  if (!parsed) return base::Result<bool>(false, BoolParseError(text.value));
  return *parsed;
}

base::Error AppSettingBool::SetValue(bool value) {
  // Whatever spelling was given, one of two is stored: "F" is written as "false". ParseBool
  // accepts both words, so GetValue can read them back.
  base::Error error = Store(interactor_.get(), key_, value ? "true" : "false");
  // The side effect follows the stored value: after a failed write the
  // setting still says the old value, so nothing else may change.
  if (error.ok() && on_save_) on_save_(value);
  return error;
}

base::Error AppSettingBool::SetValueFromString(std::string_view text) {
  auto parsed = ParseBool(text);
  if (!parsed) return BoolParseError(text);
  return SetValue(*parsed);
}

}  // namespace config::appsetting
