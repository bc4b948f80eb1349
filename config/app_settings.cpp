/*
 * Ties the options of a configuration record to their stored settings and carries a change of the
 * start-at-login setting out to the system. Seeding, lookup and listing all walk the record's
 * fields and tell text from boolean options by their dynamic type; the overloads without a record
 * use the installed one. Attaching has to come first, because lookup refuses and listing skips an
 * option without an attached setting. OnShouldAutoStartSaved then updates the launch agent's
 * property list and the desktop's autostart entry.
 */
#include "config/app_settings.h"

#include <mutex>

#include "config/autostart.h"
#include "config/config.h"
#include "logger/logger.h"
#include "utils/ioutils.h"
#include "utils/services.h"

namespace config {

namespace {

ConfigStruct& InstalledRecord() {
  ConfigStruct* record = Record();
  if (record == nullptr) {
    // Only the record start-up builds carries saved settings.
    static ConfigStruct empty{ConfigStruct::Defaults{}};
    return empty;
  }
  return *record;
}

// Two saves at the same moment must not interleave their read and rewrite.
std::mutex& PlistMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The writer emits the keys in the order described here, so reordering these lines changes the
// layout of the rewritten file.
void PlistDescribe(plist::RecordBuilder& b, PListXml& p) {
  b.Name("config.PListXml");
  b.Field("RunAtLoad", "RunAtLoad", p.RunAtLoad);
  b.Field("Label", "Label", p.Label);
  b.Field("ProgramArguments", "ProgramArguments", p.ProgramArguments);
}

void InitializeDatabaseSettings(std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor) {
  InitializeDatabaseSettings(InstalledRecord(), std::move(interactor));
}

void InitializeDatabaseSettings(ConfigStruct& record,
                                std::shared_ptr<appsetting::AppSettingDatabaseInteractor> interactor) {
  for (types::Option* field : record.Fields()) {
    if (auto* text = dynamic_cast<types::ConfigurationString*>(field)) {
      text->InitAppSettingString(interactor);
      auto exists = text->GetAppSetting()->Exists();
      // A failed existence check is treated like a stored value: nothing is written, so a store
      // that cannot be read is not overwritten with a default.
      if (!exists.ok() || exists.value || !text->ValidForAppSetting()) continue;
      // On a first start "-setlocale fr_FR" stores fr_FR, while no such flag stores the default
      // en_US. A failed write is ignored and start-up goes on.
      const std::string& update = text->ValueForSettingUpdateCommandLine();
      (void)text->GetAppSetting()->SetValue(update.empty() ? text->DefaultValue() : update);
    } else if (auto* flag = dynamic_cast<types::ConfigurationBool*>(field)) {
      flag->InitAppSettingBool(interactor);
      auto exists = flag->GetAppSetting()->Exists();
      // Unlike a text, a boolean is not seeded with its default; without its update flag it gets
      // no row at all.
      if (!exists.ok() || exists.value || !flag->IsAppSettingUpdatedCommandLine()) continue;
      (void)flag->GetAppSetting()->SetValue(flag->ValueForSettingUpdateCommandLine());
    }
  }
}

base::Result<std::shared_ptr<appsetting::AppSettingStringSetter>> GetAppSettingStringSetterByKey(
    std::string_view key) {
  return GetAppSettingStringSetterByKey(InstalledRecord(), key);
}

base::Result<std::shared_ptr<appsetting::AppSettingStringSetter>> GetAppSettingStringSetterByKey(
    ConfigStruct& record, std::string_view key) {
  using Setter = std::shared_ptr<appsetting::AppSettingStringSetter>;
  for (types::Option* field : record.Fields()) {
    if (field->getKey() != key) continue;
    Setter setter;
    bool saved = false;
    if (auto* text = dynamic_cast<types::ConfigurationString*>(field)) {
      saved = text->ValidForAppSetting();
      setter = text->GetAppSetting();
    } else if (auto* flag = dynamic_cast<types::ConfigurationBool*>(field)) {
      saved = flag->ValidForAppSetting();
      setter = flag->GetAppSetting();
    }
    // An option of neither type leaves both variables untouched and falls through to the error, as
    // does a saved setting that has nothing attached yet.
    if (saved && setter) return setter;
    return base::Error("Key is not valid for app settings");
  }
  return base::Error("Key not found");
}

std::map<std::string, AppSettingValue> GetAppSettingValues() { return GetAppSettingValues(InstalledRecord()); }

std::map<std::string, AppSettingValue> GetAppSettingValues(ConfigStruct& record) {
  std::map<std::string, AppSettingValue> values;
  for (types::Option* field : record.Fields()) {
    if (auto* text = dynamic_cast<types::ConfigurationString*>(field)) {
      if (text->ValidForAppSetting() && text->GetAppSetting()) {
        values[text->getKey()] = text->GetAppSetting()->GetValue().value;
      }
    } else if (auto* flag = dynamic_cast<types::ConfigurationBool*>(field)) {
      if (flag->ValidForAppSetting() && flag->GetAppSetting()) {
        values[flag->getKey()] = flag->GetAppSetting()->GetValue().value;
      }
    }
  }
  return values;
}

void shouldAutoStartUpdated(const std::string& path, bool value) {
  // Held from the read to the write, since a second save in between would be working from outdated
  // text.
  std::lock_guard lock(PlistMutex());
  auto read = utils::IOUtils->ReadFileAsString(path);
  if (!read.ok()) {
    logger::Error("Error reading PList file: {}\r\n", read.error.message());
    return;
  }
  const std::string& text = read.value;
  std::size_t start = text.find("<plist");
  if (start == std::string::npos) {
    // Nothing to split into header and body: the reader says why.
    PListXml ignored;
    // Parsing is bound to fail here and is done only to obtain the message for the log.
    logger::Error("Error unmarshaling PList file: {}\r\n", plist::Unmarshal(text, ignored).message());
    return;
  }
  std::string prefix = text.substr(0, start);
  while (!prefix.empty() && prefix.back() == '<') prefix.pop_back();

  PListXml record;
  // Only the part from "<plist" on is parsed. A failure returns before anything is written, so the
  // file stays as it was.
  if (base::Error error = plist::Unmarshal(std::string_view(text).substr(start), record); error.failed()) {
    logger::Error("Error unmarshaling PList file: {}\r\n", error.message());
    return;
  }
  record.RunAtLoad = value;
  std::string rewritten = prefix + plist::Marshal(record).value;
  // Readable by the system that starts agents, writable by its owner only.
  if (base::Error error = utils::WriteFileAtomically(path, rewritten, 0644u); error.failed()) {
    logger::Error("Error writing PList file: {}\r\n", error.message());
  }
}

void OnShouldAutoStartSaved(bool value) {
  logger::Info("ShouldAutoStart onAppSettingSave called with value: {}\r\n", value ? "true" : "false");
  // The two steps are independent: a missing configuration or an unusable property list is logged,
  // and the autostart entry is still switched.
  if (HasConfigs()) {
    shouldAutoStartUpdated(Configs().MacStartupPlistFile(), value);
  } else {
    logger::Error("Error reading PList file: no configuration names its path\r\n");
  }
  if (base::Error error = SetAutostartEntry(value, AutostartFolder(), StartAtLoginCommand(OwnExecutablePath())); error.failed()) {
    logger::Error("Error updating the autostart entry: {}\r\n", error.message());
  }
}

}  // namespace config
