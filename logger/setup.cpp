/*
 * Turns a Settings value into named filters, each pairing a level with a writer, and opens the
 * interpreter's log. The order matters: old filters are closed before new ones are added, and the
 * log folder is made before the file writers, which open their files on construction. The closing
 * debug message comes last so that it reaches the new filters.
 */
#include "logger/setup.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "logger/writers.h"

namespace logger {
namespace {

// An empty folder yields the bare file name, so the file then lands in the working directory.
std::string InFolder(const std::string& folder, const char* file) {
  return (std::filesystem::path(folder) / file).string();
}

}  // namespace

void Initialize(const Settings& settings) {
  SetClientErrorFactory(std::make_shared<ClientErrorFactoryStruct>(settings.installation_id));

  CloseAllFilters();

  if (!settings.log_path.empty()) {
    std::error_code ec;
    // A missing path gives false with ec clear; if the path cannot be examined, ec is set and
    // creation is skipped.
    if (!std::filesystem::exists(settings.log_path, ec) && !ec) {
      // A folder that cannot be made only means the files cannot be opened.
      std::filesystem::create_directories(settings.log_path, ec);
      // Creation is subject to the umask, so the mode is set explicitly; a folder that already
      // existed keeps its own.
      if (!ec) ::chmod(settings.log_path.c_str(), 0755);
    }
  }

  if (settings.debug_logging_enabled) {
    AddFilter("stdoutDebug", Level::kDebug, std::make_shared<ConsoleWriter>());
    AddFilter("debugFile", Level::kDebug, std::make_shared<FileWriter>(InFolder(settings.log_path, "debuglog.txt")));
  } else {
    AddFilter("stdout", Level::kError, std::make_shared<ConsoleWriter>());
  }

  if (!settings.admin_apis_enabled) {
    // Without a client (no cloud service configured) a writer could only
    // fail each post, so there is none.
    if (settings.cloud_client != nullptr) {
      AddFilter("cloudError", Level::kError, NewCloudLogWriter(settings.cloud_client));
      AddFilter("cloudCritical", Level::kCritical, NewCloudLogWriter(settings.cloud_client));
    }
    AddFilter("errorFile", Level::kError, std::make_shared<FileWriter>(InFolder(settings.log_path, "errorlog.txt")));
  }

  base::Error opened = TheInterpreterLog().Open(settings.ostrum_log_file_path);
  if (opened.failed()) {
    std::printf("ERR CREATING OSTRUM LOG: %s\n", opened.message().c_str());
    std::fflush(stdout);
  }
  if (settings.attach_interpreter_sink) settings.attach_interpreter_sink(InterpreterLogSinkFunction());

  Debug("Logging initialized\r\n");
}

void Shutdown() {
  FlushLocal(std::chrono::seconds(1));
  TheInterpreterLog().Close();
}

}  // namespace logger
