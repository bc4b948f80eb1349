/*
 * Builds the process-wide configuration and publishes it to readers. BuildDefaults takes start
 * values from the environment and the executable's folder, ConfigStruct turns them into named
 * options, and InstallConfigs makes the object reachable through Configs and Record. It has to be
 * installed before Configs is called, which otherwise aborts. Readers load atomic pointers without
 * a lock, while a mutex serialises installation and guards the owning slot. Derived paths are put
 * together from the option values on each call.
 */
#include "config/config.h"

#include "config/app_settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace config {

namespace {

// A function-local static is built on first use, so the lock also works when it is needed during
// static initialisation.
std::mutex& SlotMutex() {
  static std::mutex mutex;
  return mutex;
}
// The owner of the installed configuration and a fast pointer for readers.
std::shared_ptr<ConfigI>& Slot() {
  static std::shared_ptr<ConfigI> slot;
  return slot;
}
// Neither pointer owns anything: Slot and the retired list in InstallConfigs keep the objects
// alive.
std::atomic<ConfigI*> g_configs{nullptr};
std::atomic<ConfigStruct*> g_record{nullptr};

}  // namespace

ConfigI& Configs() {
  // Pairs with the release store in InstallConfigs: a reader that sees the pointer also sees the
  // fully built object behind it.
  ConfigI* configs = g_configs.load(std::memory_order_acquire);
  if (configs == nullptr) {
    std::fputs("configuration read before it was built\n", stderr);
    std::abort();
  }
  return *configs;
}

bool HasConfigs() { return g_configs.load(std::memory_order_acquire) != nullptr; }

// Null before installation and also when the installed object is some other ConfigI, so callers
// must check the result.
ConfigStruct* Record() { return g_record.load(std::memory_order_acquire); }

void InstallConfigs(std::shared_ptr<ConfigI> configs) {
  std::lock_guard<std::mutex> lock(SlotMutex());
  // Stored before the interface pointer, so a thread that got this configuration from Configs does
  // not find an older record afterwards. Between the two stores, Record can already be one step
  // ahead of Configs.
  g_record.store(dynamic_cast<ConfigStruct*>(configs.get()), std::memory_order_release);
  g_configs.store(configs.get(), std::memory_order_release);
  // The previous one stays alive for the life of the process: a reader may
  // still hold a reference to it.
  static std::vector<std::shared_ptr<ConfigI>> retired;
  // Runs under the lock, which guards the retired list too. The first installation has nothing to
  // retire.
  if (Slot()) retired.push_back(std::move(Slot()));
  Slot() = std::move(configs);
}

// Works on the text alone and never asks the file system, so symbolic links are not followed. For
// /a/./b//../c the dot and the empty element are dropped and the two dots remove b, which gives
// /a/c.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Two dots remove the element before them. With nothing left to remove, a rooted path drops
      // them, as the root has no parent, and a relative path keeps them: /../x becomes /x, while
      // ../../x stays unchanged.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(std::move(element));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path can cancel out completely: a/.. leaves no parts and gives the current folder.
  return out.empty() ? "." : out;
}

// Empty elements are skipped before joining, so an empty first element does not turn a relative
// path into a rooted one. When no element is left the result is empty, not the "." that CleanPath
// gives for empty input.
std::string JoinPath(const std::vector<std::string>& elements) {
  std::string joined;
  bool any = false;
  for (const std::string& element : elements) {
    if (element.empty()) continue;
    if (any) joined += '/';
    joined += element;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

// Both /opt/zel/bin/core and /opt/zel/core give /opt/zel. A bare file name without a slash gives
// the current folder.
std::string ExecutableFolderOf(const std::string& exe_path) {
  std::string folder = CleanPath(exe_path);
  auto slash = folder.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
  } else if (slash == 0) {
    folder = "/";
  } else {
    folder.resize(slash);
  }
  // A last element ending in "bin" (bin, cabin, ...) stands for its parent.
  if (folder.size() >= 3 && folder.compare(folder.size() - 3, 3, "bin") == 0) {
    // The same three cases as above, one level up: bin gives ".", /bin gives "/" and /opt/bin
    // gives /opt. Cutting /bin at its slash would leave an empty path.
    auto parent = folder.rfind('/');
    if (parent == std::string::npos) {
      folder = ".";
    } else if (parent == 0) {
      folder = "/";
    } else {
      folder.resize(parent);
    }
  }
  return folder;
}

std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from null, so an unset variable reads as empty and callers
  // cannot tell the two apart.
  return value == nullptr ? std::string() : std::string(value);
}

ConfigStruct::Defaults BuildDefaults(const std::string& exe_folder, const Getenv& getenv,
                                     std::string server_address) {
  ConfigStruct::Defaults d;
  // An unset or empty variable falls back to the executable's folder, so with none of the three
  // set all the paths are the same.
  auto or_folder = [&](const char* name) {
    std::string value = getenv(name);
    return value.empty() ? exe_folder : value;
  };
  d.data_path = or_folder("APP_DATA_PATH");
  d.install_path = or_folder("APP_INSTALL_PATH");
  d.lib_path = or_folder("APP_LIB_PATH");
  d.db_env = getenv("DBENV");
  if (d.db_env.empty()) d.db_env = "production";
  d.server_address = std::move(server_address);
  // Only the exact text true turns this on; 1 and TRUE, which ParseBool would accept, leave it
  // off.
  d.admin_apis_enabled = getenv("ENABLE_ADMIN_APIS") == "true";
  d.on_should_auto_start_saved = OnShouldAutoStartSaved;
  // Assigned only when the variable has text, so otherwise the default that Defaults itself
  // carries remains.
  if (std::string font = getenv("APP_SCREEN_FONT"); !font.empty()) d.screen_font = std::move(font);
  return d;
}

// C++ initialises members in the order the class declares them, not in the order written here.
// That is harmless as long as each one takes its values from d or from constants and not from
// another member.
ConfigStruct::ConfigStruct(const Defaults& d)
    : AppDataPath("dataPath", d.data_path, false, true,
                  "The path to application data directory to use"),
      AppInstallPath("installPath", d.install_path, false, true,
                     "The path to the program install directory"),
      AppLibPath("libPath", d.lib_path, false, true,
                 "The path to the program shared library directory"),
      AreAdminApisEnabled("adminApisEnabled", d.admin_apis_enabled, false, true,
                          "Used to expose Admin Apis. Defaults to false."),
      CorePropsFile("corePropsFile", "coreProps.json", false, false,
                    "Name of core properties file"),
      DatabaseEnvironment("dbEnv", d.db_env, false, true, "Which database environment to use"),
      IsAutoStart("auto", false, false, true,
                  "Whether this launch of the app was known to be automatic from startup"),
      IsDebugLoggingEnabled("enableDebugLog", false, false, true,
                            "Whether extra debug logging is enabled.  Defaults to false."),
      IsInitOnly("init", false, false, true,
                 "Whether only initialization functions should be executed"),
      Repl("repl", false, false, true, "Whether repl should be run rather than web server"),
      Locale("locale", "en_US", true, true, "Language file with which to render the application"),
      ShouldAutoStart("shouldAutoStart", true, true, false,
                      "Whether the application should start automatically with the system",
                      d.on_should_auto_start_saved),
      WebServerAddress("webServerAddress", d.server_address, false, false,
                       "Web Server address on which core runs"),
      WindowsClientExecutable("clientExe", "VardaneZelcore3Client.exe", false, false,
                              "Name of the front-end executable on Windows"),
      screen_font_(d.screen_font) {}

// The pointers lead into this object and are valid only while it lives. A new option must be added
// here too, or code that walks the list will miss it; an array size larger than the list would
// leave null pointers at the end.
std::array<types::Option*, 14> ConfigStruct::Fields() {
  return {&AppDataPath,   &AppInstallPath,      &AppLibPath,       &AreAdminApisEnabled,
          &CorePropsFile, &DatabaseEnvironment, &IsAutoStart,      &IsDebugLoggingEnabled,
          &IsInitOnly,    &Repl,                &Locale,           &ShouldAutoStart,
          &WebServerAddress, &WindowsClientExecutable};
}

bool ConfigStruct::AdminApisEnabled() const { return AreAdminApisEnabled.Value(); }
// Ends in a slash, unlike DatabasePath and LogPath, so a file name can be appended directly.
std::string ConfigStruct::ApplicationIconsDirectory() const {
  return DataPath() + "/externalAppIcons/";
}
std::string ConfigStruct::CorePropertiesFile() const { return CorePropsFile.Value(); }
std::string ConfigStruct::DBEnvironment() const { return DatabaseEnvironment.Value(); }
std::string ConfigStruct::DataPath() const { return AppDataPath.Value(); }
std::string ConfigStruct::DatabasePath() const { return DataPath() + "/db"; }
bool ConfigStruct::DebugLoggingEnabled() const { return IsDebugLoggingEnabled.Value(); }
std::string ConfigStruct::DeviceSpecificationsPath() const {
  return InstallDirPath() + "/deviceSpecifications";
}
std::string ConfigStruct::OstrumLogFilePath() const {
  // JoinPath also cleans the result, which plain concatenation does not: with the data path /d/,
  // LogPath gives /d//Logs, but this gives /d/Logs/ostrum-log.txt.
  return JoinPath({LogPath(), "ostrum-log.txt"});
}
std::string ConfigStruct::Hax0rBindingsPath() const { return DataPath() + "/hax0rBindings"; }
bool ConfigStruct::InitOnly() const { return IsInitOnly.Value(); }
std::string ConfigStruct::InstallDirPath() const { return AppInstallPath.Value(); }
bool ConfigStruct::IsAutoStartup() const { return IsAutoStart.Value(); }
// This and the next two checks compare the exact text, so an environment with any other name makes
// all three false.
bool ConfigStruct::IsDevelopmentEnv() const { return DBEnvironment() == "development"; }
bool ConfigStruct::IsProductionEnv() const { return DBEnvironment() == "production"; }
bool ConfigStruct::IsTestEnv() const { return DBEnvironment() == "test"; }
std::string ConfigStruct::LibPath() const { return AppLibPath.Value(); }
std::string ConfigStruct::LocalizationPath() const { return InstallDirPath() + "/localization"; }
std::string ConfigStruct::LogPath() const { return DataPath() + "/Logs"; }
std::string ConfigStruct::MacStartupPlistFile() const {
  // This platform has no system folder of launch agents: the installer puts
  // the agent's property list in the data folder.
  return DataPath() + "/LaunchAgents/" + kLaunchAgentLabel + ".plist";
}
std::string ConfigStruct::ServerAddress() const { return WebServerAddress.Value(); }
// True only when the launch was automatic and the user has turned automatic start off. A launch by
// hand goes on whatever the setting says, and the built-in defaults, not automatic and start
// allowed, give false.
bool ConfigStruct::ShouldShutdown() const {
  return IsAutoStart.Value() && !ShouldAutoStart.Value();
}
bool ConfigStruct::StartRepl() const { return Repl.Value(); }
std::string ConfigStruct::SupportLispPath() const { return InstallDirPath() + "/lisp"; }
std::string ConfigStruct::UserLocale() const { return Locale.Value(); }
std::string ConfigStruct::WindowsClientExe() const { return WindowsClientExecutable.Value(); }

}  // namespace config
