/*
 * Carries out start-up in a fixed order and returns either nothing, meaning go on, or an exit code
 * with a message. The record is built from the environment and the chosen address, then the flags
 * are parsed into it, and only then are its folders checked. Last comes the probe for another
 * instance, which decides whether the address is published. Code 2 stands for help or bad flags,
 * code 1 for the other stops.
 */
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
  // The folder checks below must come after this parsing, because a flag such as -dataPath can
  // replace a default that would have stopped start-up.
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
  // An installed zel3core whose data folder would default to the
  // installation prefix: the prefix is not the user's to write (the
  // uninstaller would leave the files behind), and the session script knows
  // the user's data folder and prepares it.
  const std::string exe_folder = ExecutableFolderOf(exe);
  const std::string session = exe_folder + "/libexec/zel3/zel3core-session";
  struct stat installed {};
  // Both conditions are needed. With /opt/zel as the executable's folder and also the data folder,
  // start-up stops only if /opt/zel/libexec/zel3/zel3core-session exists; a build folder without
  // that script goes on.
  if (record->DataPath() == exe_folder && ::stat(session.c_str(), &installed) == 0) {
    return StartupStop{1, "zel3core: an installed zel3core keeps its data in the user's data folder, not in "
                          "the installation " + exe_folder + ": start it with " + session +
                          " (or name a data folder with APP_DATA_PATH or -dataPath)"};
  }

  SetProbeTimeout(options.probe_timeout);
  // When another instance runs, the file is left alone so that it keeps naming that instance's
  // address, and start-up still goes on. The false means that the other instance is not asked to
  // start its client.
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
