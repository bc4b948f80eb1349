#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/autostart.h"
#include "config/config.h"
#include "config/core_properties.h"

namespace config {

std::optional<StartupStop> Initialize(const std::string& program_name,
                                      const std::vector<std::string>& args,
                                      const InitializeOptions& options) {
  std::string exe = options.exe_path.empty() ? OwnExecutablePath() : options.exe_path;
  if (exe.empty()) return StartupStop{1, "Could not retrieve executable folder"};

  auto address = ChooseServerAddress(options.getenv("WEB_SERVER_ADDRESS"));
  if (!address.ok()) {
    return StartupStop{1, "Could not choose the web server address: " + address.error.message()};
  }
  auto record = std::make_shared<ConfigStruct>(
      BuildDefaults(ExecutableFolderOf(exe), options.getenv, address.value));
  InstallConfigs(record);

  types::FlagSet flags(program_name);
  auto fields = record->Fields();
  auto parsed = types::ParseFlags(fields, flags, args);
  switch (parsed.outcome) {
    case types::FlagSet::Outcome::kOk:
      break;
    case types::FlagSet::Outcome::kHelp:
      return StartupStop{2, flags.Usage()};
    case types::FlagSet::Outcome::kError:
      return StartupStop{2, parsed.message + "\n" + flags.Usage()};
  }

  if (record->LibPath().empty()) {
    return StartupStop{1, "could not find path to drivers directory, set APP_LIB_PATH"};
  }
  if (record->DataPath().empty()) {
    return StartupStop{1, "could not find path to Application Data directory, set APP_DATA_PATH"};
  }

  SetProbeTimeout(options.probe_timeout);
  if (!isInstanceAlreadyRunning(*record, false, options.probe_timeout)) {
    base::Error error = storeWebServerAddress(*record);
    if (error.failed()) {
      return StartupStop{1, "Could not write core properties file for client. " + error.message()};
    }
  }
  // Usually there already; nothing depends on this succeeding.
  (void)::mkdir(record->ApplicationIconsDirectory().c_str(), 0755);
  return std::nullopt;
}

}  // namespace config
