// Setting up the configured writers (the logger's module initialisation,
// which runs last among the modules) and the shut-down of the interpreter's
// log file.
#ifndef ZEL_LOGGER_SETUP_H_
#define ZEL_LOGGER_SETUP_H_

#include <functional>
#include <memory>
#include <string>

#include "logger/cloud_log_writer.h"
#include "logger/interpreter_log.h"

namespace logger {

// What the set-up reads of the configuration and the neighbouring modules.
struct Settings {
  std::string log_path;              // LogPath(): the logs folder
  std::string ostrum_log_file_path;  // OstrumLogFilePath(): "ostrum-log.txt" in the logs folder
  bool debug_logging_enabled = false;
  bool admin_apis_enabled = false;
  // The cloud client the two forwarding writers post through; without one
  // (no cloud service configured) those writers are left out.
  std::shared_ptr<ICloudClient> cloud_client;
  // Reads the installation identifier for the reports.
  InstallationIdReader installation_id;
  // Appends a sink to the interpreter's list of log sinks; without it the
  // interpreter's log file is opened but nothing writes to it.
  std::function<void(InterpreterLogSink)> attach_interpreter_sink;
};

// Replaces the current writers with the configured ones:
//   "stdoutDebug" (debug, console) and "debugFile" (debug, "debuglog.txt")
//     when debug logging is on, else "stdout" (error, console);
//   "cloudError" (error) and "cloudCritical" (critical), each a cloud
//     writer (when there is a client), and "errorFile" (error,
//     "errorlog.txt") when the admin interfaces are off;
// then opens the interpreter's log file and logs "Logging initialized\r\n".
void Initialize(const Settings& settings);

// Flushes the interpreter's log file to disk and closes it. Records still
// queued in the console and file writers are written out first (waiting a
// short while at most); the cloud writers are not waited for.
void Shutdown();

}  // namespace logger

#endif  // ZEL_LOGGER_SETUP_H_
