// zel3core: the background service.
//
// Start-up runs in three stages: every module initialises once, in a fixed
// order (later modules rely on earlier ones); main initialisation attaches
// the saved settings and starts the application metadata; then the main
// sequence decides what kind of run this is (second instance, automatic
// start while start at login is off, REPL, init only) and otherwise starts
// the long-lived services and serves the front-end API until the listener
// closes.
//
// The interrupt and termination signals run the orderly shut-down once;
// the process ends with status 0 when the main sequence returns, and at the
// latest three seconds after the shut-down began.
//
// Steps whose modules are not part of this build yet are named hooks below:
// each logs at debug level that it has nothing to run.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "central_auth/central_auth.h"
#include "cloud/cloud.h"
#include "cloud/models/account/account_device_watcher/account_device_watcher.h"
#include "cloud/models/account/sync_scheduler.h"
#include "cloud/models/account/synchronizer.h"
#include "config/app_settings.h"
#include "config/config.h"
#include "config/core_properties.h"
#include "db/db.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "db/supported_locale/supported_locale.h"
#include "db_connector/db_connector.h"
#include "device/driver/driver.h"
#include "device/handler.h"
#include "device/support/apps.h"
#include "device/support/registration.h"
#include "device/support/forms.h"
#include "device/support/runtime.h"
#include "game_events/game_events.h"
#include "game_events/levels/levels.h"
#include "logger/logger.h"
#include "logger/setup.h"
#include "models/app_metadata/app_metadata.h"
#include "models/application/application_detector/application_handler.h"
#include "models/binding/binding.h"
#include "models/cloud_sync_info/cloud_sync_info.h"
#include "models/configuration/configuration.h"
#include "models/device/companion_apps.h"
#include "models/device/device.h"
#include "models/device_connector/device_connector.h"
#include "models/macro/macro_model.h"
#include "models/user/user.h"
#include "models/zel_command/zel_command.h"
#include "ostrum/budget.h"
#include "ostrum/interpreter.h"
#include "ostrum/repl.h"
#include "utils/fileencryption/fileencryption.h"
#include "utils/game_integration_endpoints/game_integration_endpoints.h"
#include "utils/clientmanagement/clientmanagement.h"
#include "utils/commandbindings/binding_execution/executor.h"
#include "utils/commandbindings/commandbindings.h"
#include "utils/keyboardregion/region.h"
#include "utils/localization/localization.h"
#include "utils/lisp_primitives.h"
#include "utils/panic.h"
#include "utils/services.h"
#include "utils/shutdown/shutdown.h"
#include "utils/taskbar/taskbar.h"
#include "utils/text_rendering.h"
#include "utils/version/version.h"
#include "device/support/dump.h"
#include "ostrum/log.h"
#ifdef ZEL3CORE_HAVE_FRONTEND
#include "frontend/communication/websocket.h"
#include "frontend/game_routes.h"
#include "frontend/outgoing/outgoing.h"
#include "frontend/routes.h"
#endif
#ifdef ZEL3CORE_HAVE_WEB
#include "web/server.h"
#endif

namespace {

#if !defined(ZEL3CORE_HAVE_FRONTEND)
void NotBuiltYet(const char* what) {
  logger::Debug("{}: not part of this build yet, nothing to run\r\n", what);
}
#endif

// ---- Module initialisation ------------------------------------------------

[[noreturn]] void StopStartup(const config::StartupStop& stop) {
  std::fputs(stop.message.c_str(), stderr);
  if (!stop.message.empty() && stop.message.back() != '\n') std::fputc('\n', stderr);
  utils::shutdown::ExitProcess(stop.exit_status);
}

void InitializeConfig(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto stop = config::Initialize(argc > 0 ? argv[0] : "zel3core", args)) StopStartup(*stop);
  // The screen font's path is the configuration's, so it loads right after
  // it; a missing font is logged and text rendering then answers an error.
  (void)utils::LoadScreenFont(config::Configs().ScreenFontPath());
}

void InitializeDatabase() {
  const config::ConfigI& c = config::Configs();
  db_connector::Options options;
  options.database_path = c.DatabasePath();
  options.db_env = c.DBEnvironment();
  base::Error error = db_connector::Initialize(options);
  if (error.failed()) {
    logger::Error("{}\n", error.message());
    logger::Flush();
    utils::shutdown::ExitProcess(1);
  }
}

// The forms and constants of the device description language; device files
// are loaded later, in the main sequence.
void InitializeDeviceLanguage() {
  const config::ConfigI& c = config::Configs();
  device::support::RegisterLanguage({c.InstallDirPath(), c.DeviceSpecificationsPath()});
  // The structure dumps print only while debug logging is on.
  device::support::SetDebugLoggingCheck([] { return config::Configs().DebugLoggingEnabled(); });
}

void InitializeLogger() {
  const config::ConfigI& c = config::Configs();
  logger::Settings settings;
  settings.log_path = c.LogPath();
  settings.ostrum_log_file_path = c.OstrumLogFilePath();
  settings.debug_logging_enabled = c.DebugLoggingEnabled();
  settings.admin_apis_enabled = c.AdminApisEnabled();
  settings.installation_id = [] { return utils::version::VersionUtils().GuidInfo(); };
  // Without a configured cloud service the posts could only fail; main
  // initialisation says so once.
  if (!c.AdminApisEnabled() && cloud::CheckConfigured().ok()) settings.cloud_client = cloud::NewLoggerClient();
  // Every interpreter log line also goes to the interpreter's log file.
  settings.attach_interpreter_sink = [](logger::InterpreterLogSink sink) { ostrum::loggers.Append(std::move(sink)); };
  logger::Initialize(settings);
}

// One module's start-up; a module without one is not in this build yet.
struct Module {
  const char* name;
  std::function<void()> initialize;
};

// The start-ups of the modules that only some builds hold (none in the
// others): each makes the module's process-wide object before serving.
#ifdef ZEL3CORE_HAVE_FRONTEND
void InitializeWebsocketServer() { frontend::communication::Server(); }
void InitializeOutgoingModel() { frontend::outgoing::Model(); }
// Its route table is registered when serving starts; the game routes'
// registration record exists from the start.
void InitializeFrontend() { frontend::RegistrationLimit(); }
#else
constexpr std::nullptr_t InitializeWebsocketServer = nullptr;
constexpr std::nullptr_t InitializeOutgoingModel = nullptr;
constexpr std::nullptr_t InitializeFrontend = nullptr;
#endif
#ifdef ZEL3CORE_HAVE_WEB
void InitializeWeb() { web::MainServer(); }
#else
constexpr std::nullptr_t InitializeWeb = nullptr;
#endif

// A size setting in megabytes from the environment: the bytes, or nothing
// when unset; anything but a whole number is reported and keeps the default.
std::optional<std::size_t> MegabytesSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long long megabytes = std::strtoull(text, &end, 10);
  if (*end != '\0' || megabytes > (std::uint64_t{1} << 20)) {
    std::fprintf(stderr, "%s is not a number of megabytes: %s\n", name, text);
    return std::nullopt;
  }
  return static_cast<std::size_t>(megabytes) << 20;
}

// APP_SANDBOX_MEMORY_MB: the memory budget of each restricted evaluation
// (0: unbounded). APP_DEVICE_TEXT_MAX_MB: the most bytes of a decrypted
// device description.
void ApplyLimitSettings() {
  if (std::optional<std::size_t> bytes = MegabytesSetting("APP_SANDBOX_MEMORY_MB")) {
    ostrum::BudgetLimits limits = ostrum::DefaultSandboxLimits();
    limits.memory_bytes = *bytes;
    ostrum::SetDefaultSandboxLimits(limits);
  }
  if (std::optional<std::size_t> bytes = MegabytesSetting("APP_DEVICE_TEXT_MAX_MB")) {
    utils::fileencryption::SetMaxPlainTextBytes(*bytes);
  }
}

void InitializeModules(int argc, char** argv) {
  // The logging library's default console writer needs no set-up.
  const std::vector<Module> modules = {
      {"ostrum", [] {
         ostrum::Initialize();
         ApplyLimitSettings();
       }},
      {"utils", [] {
         utils::Initialize();
         utils::RegisterHostPrimitives();
       }},
      {"config", [&] { InitializeConfig(argc, argv); }},
      {"db_connector", InitializeDatabase},
      {"game_events/levels", [] { game_events::levels::Initialize(); }},
      {"db", [] { db::Initialize(); }},
      {"central_auth", [] { central_auth::CentralAuthInstance(); }},
      {"frontend/communication", InitializeWebsocketServer},
      {"frontend/outgoing", InitializeOutgoingModel},
      {"models/user", [] { models::user::InitializeModule(); }},
      {"device/driver", [] { device::driver::DeviceDriver(); }},
      // The passphrase is read from the deployment settings at each decryption.
      {"utils/fileencryption", [] {}},
      {"utils/commandbindings", [] { utils::commandbindings::CommandBindingReceivedChannel(); }},
      {"device/support", InitializeDeviceLanguage},
      {"game_events", [] { game_events::InitializeModule(); }},
      {"device", [] { device::InitializeModule(); }},
      {"utils/version", [] { utils::version::Initialize(); }},
      {"models/device", [] {
         models::device::InitializeModule();
         // The application information lists the current user's devices.
         models::app_metadata::SetDeviceMetadataSource(
             []() -> base::Result<std::vector<domains::DeviceMetadata>> {
               base::Result<models::user::User> user = models::user::Current();
               if (!user.ok()) return user.error;
               return models::device::GetDeviceMetadata(user.value.Id);
             });
       }},
      {"cloud", [] { cloud::InitializeModule(); }},
      {"models/macro", [] { models::macro::InitializeModule(); }},
      {"models/configuration", [] {
         models::configuration::InitializeModule();
         cloud::models::account::SetConfigurationSteps(
             cloud::models::account::MakeConfigurationModelSteps(models::configuration::Model()));
       }},
      {"cloud/models/account", [] { cloud::models::account::InitializeModule(); }},
      {"models/device_connector", [] { models::device_connector::InitializeModule(); }},
      {"utils/game_integration_endpoints", [] { utils::game_integration_endpoints::Initialize(); }},
      {"models/application/application_detector", [] {
         models::application::application_detector::InitializeModule();
         // A recorded macro is named after the window it was recorded in.
         utils::commandbindings::binding_execution::SetWindowTitleSource(
             models::application::application_detector::CurrentWindowTitle);
       }},
      {"models/application", [] {}},  // no state of its own
      {"models/cloud_sync_info", [] { models::cloud_sync_info::Model(); }},
      {"web", InitializeWeb},
      {"utils/localization", [] { utils::localization::Initialize(); }},
      {"db/supported_locale", [] {
         db::supported_locale::SetLocalizer(
             [](std::string_view key) { return utils::localization::LocaleUtils().GetLocalizedText(key); });
       }},
      {"utils/keyboardregion", [] { utils::keyboardregion::KeyboardRegion(); }},
      {"models/binding", [] { models::binding::Model(); }},
      {"models/zel_command", [] { models::zel_command::Model(); }},
      {"frontend", InitializeFrontend},
      {"utils/commandbindings/binding_execution", [] { utils::commandbindings::binding_execution::InitializeModule(); }},
      {"logger", InitializeLogger},
  };
  std::string missing;
  for (const Module& module : modules) {
    if (module.initialize) {
      module.initialize();
    } else {
      missing += missing.empty() ? module.name : std::string(", ") + module.name;
    }
  }
  if (!missing.empty()) logger::Debug("Modules not part of this build yet: {}\r\n", missing);
}

// ---- Hooks of the modules later work fills in ------------------------------

void initConfig() {
  // A locale saved from the front end must be one the installation offers.
  if (config::ConfigStruct* record = config::Record()) {
    record->Locale.SetAppSettingValidator(utils::localization::CheckLocale);
  }
  config::InitializeDatabaseSettings(std::make_shared<db::keyvalue_datastore::KeyValueTableInteractor>(
      db::keyvalue_datastore::Table::kApplicationSettings));
}
void initAppMetaData() {
  // With the admin interfaces on nothing is sent to the cloud service at
  // all, so there is nothing to say about it either.
  if (!config::Configs().AdminApisEnabled()) {
    base::Error configured = cloud::CheckConfigured();
    if (configured.ok()) {
      cloud::InstallAppMetadataClient();
    } else {
      logger::Info("Cloud service not configured: {}. No client-error reports, update checks or installation "
                   "info are sent\r\n",
                   configured.message());
    }
  }
  models::app_metadata::InitializeAppMetaData();
}
// A description file that fails to load ends start-up.
// The device model and connector see the companion applications the
// description files declare through this view of the registry.
class DeclaredCompanionApps final : public models::device::ICompanionApps {
 public:
  bool IsAppDeclared(std::int64_t id) override {
    return device::support::GetAppWithID(static_cast<std::uint32_t>(id)) != nullptr;
  }
  models::device::AppStatus GetAppStatus(std::int64_t id) override {
    device::support::AppStatus s = device::support::GetAppStatus(id);
    return {s.connected, s.update_url, s.device_card};
  }
  std::vector<std::int64_t> GetAppsWithDevicePID(std::int64_t pid) override {
    std::vector<std::int64_t> ids;
    for (std::uint32_t id : device::support::GetAppsWithDevicePID(static_cast<std::uint32_t>(pid))) ids.push_back(id);
    return ids;
  }
  std::vector<std::int64_t> GetNewInstalledApps() override {
    std::vector<std::int64_t> ids;
    for (device::support::AppDeclaration* app : device::support::GetNewInstalledApps()) ids.push_back(app->ID);
    return ids;
  }
};

void InitializeDeviceConnector() {
  device::support::SetDeviceFileDecryptor(utils::fileencryption::DecryptDeviceFile);
  models::device::SetCompanionApps(std::make_shared<DeclaredCompanionApps>());
  try {
    models::device_connector::Initialize();
  } catch (const base::Error& error) {
    logger::Error("Could not open the device runtime: {}\r\n", error.message());
    std::fprintf(stderr, "%s\n", error.message().c_str());
    const config::ConfigI& c = config::Configs();
    std::fprintf(stderr,
                 "The installation folder %s (APP_INSTALL_PATH) holds the device descriptions in %s and the "
                 "Lisp support files in %s; both folders must be there.\n",
                 c.InstallDirPath().c_str(), c.DeviceSpecificationsPath().c_str(), c.SupportLispPath().c_str());
    logger::Flush();
    utils::shutdown::ExitProcess(1);
  }
}
// The interactive loop ends the process when its input ends or `(quit)` is
// evaluated. A panic is reported and the loop reads on: returning would
// start the service behind the back of whoever is typing (or piping).
void RunRepl() {
  // The loop ends the process with exit(0) while background tasks (the
  // application metadata, the log writers) may still run: static objects
  // must not be destroyed under them, so the process ends at once instead,
  // like every other way out of the service.
  ostrum::SetExitFunction([](int status) {
    logger::Flush();
    utils::shutdown::ExitProcess(status);
  });
  ostrum::Repl(ostrum::AfterPanic::kContinue);
}
void syncAccount() {
  cloud::models::account::account_device_watcher::Start();
  cloud::models::account::SyncScheduler().Start();
}
void StartApplicationDetection() { models::application::application_detector::StartApplicationDetection(); }
void StartCommandExecutor() { utils::commandbindings::binding_execution::Start(); }
void SetupEndpoints() {
  const config::ConfigI& c = config::Configs();
  utils::game_integration_endpoints::SetSettings({c.DataPath(), c.ServerAddress()});
  utils::game_integration_endpoints::SetupEndpoints();
}

// Unless this run was started automatically at login, ask the platform to
// show the front-end client (this platform has no client manager).
void launchClient() {
  if (config::Configs().IsAutoStartup()) return;
  if (!utils::clientmanagement::StartClient()) {
    logger::Debug("No front-end client was started by this service\r\n");
  }
}

utils::shutdown::Steps ShutdownSteps() {
  utils::shutdown::Steps steps;
  steps.ShutdownDevices = [] { device::support::ShutdownDevices(); };
  steps.StopCommandExecutor = [] { utils::commandbindings::binding_execution::Shutdown(); };
  steps.CleanupEndpoints = [] { utils::game_integration_endpoints::CleanupEndpoints(); };
  steps.ClearTaskBar = [] { utils::taskbar::Clear(); };
  steps.ShutdownLogger = [] { logger::Shutdown(); };
#if defined(ZEL3CORE_HAVE_FRONTEND)
  steps.CloseListener = [] { frontend::Shutdown(); };
#elif defined(ZEL3CORE_HAVE_WEB)
  steps.CloseListener = [] { web::MainServer().Close(); };
#endif
  return steps;
}

// Registers the front-end routes and serves on the configured address until
// the listener is closed. False when the server could not serve (the
// address could not be bound, say) before any shut-down asked it to stop.
bool ServeFrontend() {
  const std::string address = config::Configs().ServerAddress();
#if defined(ZEL3CORE_HAVE_FRONTEND)
  frontend::Routes();
#elif defined(ZEL3CORE_HAVE_WEB)
  NotBuiltYet("front-end routes (frontend.Routes)");
  web::MainServer().Run(address);
#else
  NotBuiltYet("web server");
  while (!utils::shutdown::Started()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
  if (utils::shutdown::Started()) return true;
  logger::Error("The web server stopped serving on {} without being asked to\r\n", address);
  return false;
}

// ---- Main initialisation and the main sequence -----------------------------

// A server address the user configured on another host is honoured, but the
// API then answers the network, not only this machine: say so at start.
void WarnIfReachableFromNetwork() {
  const std::string address = config::Configs().ServerAddress();
  if (!config::IsLoopbackAddress(address)) {
    logger::Warn("The server address {} is not a loopback address: the API is reachable from "
                 "the network\r\n",
                 address);
  }
}

void MainInitialization() {
  utils::CallWithPanicProtection(
      [] {
        initConfig();
        initAppMetaData();
      },
      "main initialization", true);
}

// The one line a start prints when nothing is wrong (on standard output
// unless the interactive loop owns it): how many devices are bound, and on
// which bus.
void ReportBoundDevices(bool print) {
  const std::size_t n = device::support::ConnectedDeviceIds().size();
  const char* scenario = std::getenv("ZEL_HID_SCENARIO");
  const char* bus = scenario != nullptr && *scenario != '\0' ? "simulated bus" : "hidraw";
  const std::string line = fmt::format("{} device{} bound ({})", n, n == 1 ? "" : "s", bus);
  logger::Info("{}\r\n", line);
  if (print) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

void Announce(const char* message) {
  logger::Debug("{}", message);
  std::printf("%s\n", message);
  std::fflush(stdout);
}

// Returns the exit status of the process.
int MainSequence() {
  const config::ConfigI& c = config::Configs();
  if (config::IsDuplicateInstance(true)) {
    Announce("Duplicate instance detected.  It should have started a front end, so it's shutting "
             "down");
    utils::shutdown::ShutdownOptionallyKillClient(false);
    return 0;
  }
  if (c.ShouldShutdown()) {
    Announce("Automatic start but should not auto start, shutting down");
    utils::shutdown::Shutdown();
    return 0;
  }
  InitializeDeviceConnector();
  ReportBoundDevices(!c.StartRepl());
  if (c.StartRepl()) RunRepl();
  if (c.InitOnly()) {
    utils::shutdown::Shutdown();
    return 0;
  }
  syncAccount();
  StartApplicationDetection();
  utils::taskbar::SetShutdownAction(utils::shutdown::Shutdown);
  utils::taskbar::SetTaskBarStatus(0);
  StartCommandExecutor();
  SetupEndpoints();
  launchClient();
  return ServeFrontend() ? 0 : 1;
}

// Takes the first interrupt or termination signal and runs the orderly
// shut-down. The signals stay blocked in every task, so later ones are
// ignored.
void StartSignalWaiter(sigset_t signals) {
  base::gc::StartThread([signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    logger::Debug("Received signal {}\r\n", received);
    utils::shutdown::Shutdown();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any task exists so every task inherits the mask and only
  // the waiter takes the signals; one arriving during start-up waits for it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  base::gc::Initialize();
  InitializeModules(argc, argv);
  utils::shutdown::SetSteps(ShutdownSteps());
  WarnIfReachableFromNetwork();
  MainInitialization();

  StartSignalWaiter(signals);
  int status = 0;
  utils::CallWithPanicProtection([&] { status = MainSequence(); }, "main", true);
  logger::Flush();
  utils::shutdown::ExitProcess(status);
}
