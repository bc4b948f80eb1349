// The process-wide configuration.
//
// Every module reads the configuration through ConfigI, held in one
// process-wide slot. Start-up (Initialize below) builds the one record,
// ConfigStruct, from defaults, environment variables and the command line and
// installs it; tests install doubles of ConfigI instead.
#ifndef ZEL_CONFIG_CONFIG_H_
#define ZEL_CONFIG_CONFIG_H_

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/types/configuration.h"

namespace config {

class ConfigI {
 public:
  virtual ~ConfigI() = default;
  virtual bool AdminApisEnabled() const = 0;
  virtual std::string ApplicationIconsDirectory() const = 0;
  virtual std::string CorePropertiesFile() const = 0;
  virtual std::string DBEnvironment() const = 0;
  virtual std::string DataPath() const = 0;
  virtual std::string DatabasePath() const = 0;
  virtual bool DebugLoggingEnabled() const = 0;
  virtual std::string DeviceSpecificationsPath() const = 0;
  virtual std::string OstrumLogFilePath() const = 0;
  virtual std::string Hax0rBindingsPath() const = 0;
  virtual bool InitOnly() const = 0;
  virtual std::string InstallDirPath() const = 0;
  virtual bool IsAutoStartup() const = 0;
  virtual bool IsDevelopmentEnv() const = 0;
  virtual bool IsProductionEnv() const = 0;
  virtual bool IsTestEnv() const = 0;
  virtual std::string LibPath() const = 0;
  virtual std::string LocalizationPath() const = 0;
  virtual std::string LogPath() const = 0;
  virtual std::string MacStartupPlistFile() const = 0;
  virtual std::string ServerAddress() const = 0;
  virtual bool ShouldShutdown() const = 0;
  virtual bool StartRepl() const = 0;
  virtual std::string SupportLispPath() const = 0;
  virtual std::string UserLocale() const = 0;
  virtual std::string WindowsClientExe() const = 0;
  // The TrueType font that text for device screens is rendered with.
  virtual std::string ScreenFontPath() const { return kDefaultScreenFont; }

  // This platform's screen font: DejaVu Sans from Debian's fonts-dejavu-core.
  static constexpr const char* kDefaultScreenFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
};

// The label of the launch agent that starts the service at login; the
// installer names its property list after it.
inline constexpr const char* kLaunchAgentLabel = "com.zel3.zel3core";

// The configuration record: one option per field, in this order (flag
// binding, marking and the saved-setting walk follow it).
struct ConfigStruct : ConfigI {
  types::ConfigurationString AppDataPath;
  types::ConfigurationString AppInstallPath;
  types::ConfigurationString AppLibPath;
  types::ConfigurationBool AreAdminApisEnabled;
  types::ConfigurationString CorePropsFile;
  types::ConfigurationString DatabaseEnvironment;
  types::ConfigurationBool IsAutoStart;
  types::ConfigurationBool IsDebugLoggingEnabled;
  types::ConfigurationBool IsInitOnly;
  types::ConfigurationBool Repl;
  types::ConfigurationString Locale;
  types::ConfigurationBool ShouldAutoStart;
  types::ConfigurationString WebServerAddress;
  types::ConfigurationString WindowsClientExecutable;

  // The values the defaults are made of.
  struct Defaults {
    std::string data_path;
    std::string install_path;
    std::string lib_path;
    bool admin_apis_enabled = false;
    std::string db_env;
    std::string server_address;
    // APP_SCREEN_FONT, else the platform's default.
    std::string screen_font = ConfigI::kDefaultScreenFont;
    // Runs when the saved setting shouldAutoStart is saved (start at login).
    std::function<void(bool)> on_should_auto_start_saved;
  };
  explicit ConfigStruct(const Defaults& defaults);

  std::array<types::Option*, 14> Fields();

  bool AdminApisEnabled() const override;
  std::string ApplicationIconsDirectory() const override;
  std::string CorePropertiesFile() const override;
  std::string DBEnvironment() const override;
  std::string DataPath() const override;
  std::string DatabasePath() const override;
  bool DebugLoggingEnabled() const override;
  std::string DeviceSpecificationsPath() const override;
  std::string OstrumLogFilePath() const override;
  std::string Hax0rBindingsPath() const override;
  bool InitOnly() const override;
  std::string InstallDirPath() const override;
  bool IsAutoStartup() const override;
  bool IsDevelopmentEnv() const override;
  bool IsProductionEnv() const override;
  bool IsTestEnv() const override;
  std::string LibPath() const override;
  std::string LocalizationPath() const override;
  std::string LogPath() const override;
  std::string MacStartupPlistFile() const override;
  std::string ServerAddress() const override;
  bool ShouldShutdown() const override;
  bool StartRepl() const override;
  std::string SupportLispPath() const override;
  std::string UserLocale() const override;
  std::string WindowsClientExe() const override;
  std::string ScreenFontPath() const override { return screen_font_; }

 private:
  std::string screen_font_;
};

// The installed configuration. Reading it before anything is installed is a
// programming error (it aborts).
ConfigI& Configs();
bool HasConfigs();
// The record start-up built, or null when a test double is installed.
ConfigStruct* Record();
// Start-up installs the record once; tests install doubles. Not meant to be
// called while other tasks read the configuration.
void InstallConfigs(std::shared_ptr<ConfigI> configs);

// Joins path elements with "/" and cleans the result lexically (doubled
// separators, "." and ".." elements, a trailing separator), like the
// platform's path join.
std::string JoinPath(const std::vector<std::string>& elements);
std::string CleanPath(const std::string& path);

// The folder of the executable at `exe_path`, cleaned; when it ends in the
// three characters "bin", its parent instead.
std::string ExecutableFolderOf(const std::string& exe_path);

// Reads an environment variable; an empty value counts as unset.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessGetenv(const char* name);

// Builds the defaults from the environment. `exe_folder` is the executable
// folder; `server_address` the chosen address (ChooseServerAddress).
ConfigStruct::Defaults BuildDefaults(const std::string& exe_folder, const Getenv& getenv,
                                     std::string server_address);

// What start-up does when it cannot go on: print `message` on standard error
// and end with `exit_status`.
struct StartupStop {
  int exit_status = 1;
  std::string message;
};

struct InitializeOptions {
  Getenv getenv = ProcessGetenv;
  // The running executable's path; empty means the process's own.
  std::string exe_path;
  // How long the duplicate-instance probe waits for each answer.
  std::chrono::milliseconds probe_timeout{2000};
};

// The configuration's start-up: builds the defaults and installs the record,
// parses the command line (`args` without the program name), checks the two
// mandatory paths, probes for a running instance and, when none answers,
// writes the core properties file, then creates the application-icons
// folder. Returns what to print and the status to end with when the process
// must stop.
std::optional<StartupStop> Initialize(const std::string& program_name,
                                      const std::vector<std::string>& args,
                                      const InitializeOptions& options = {});

}  // namespace config

#endif  // ZEL_CONFIG_CONFIG_H_
