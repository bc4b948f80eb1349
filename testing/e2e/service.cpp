/*
 * Prepares a temporary folder for zel3core, starts the service in it and finds out when it
 * answers. The constructor makes the folder and has zel3db fill the data part; the Use calls then
 * add files and variables, and must come before the start, because Env gathers the variables when
 * the launch is built. StartServing joins these steps and polls until the published address
 * replies. A Serving should end before its Scratch, whose destructor removes the folder the
 * process works in.
 */
#include "testing/e2e/service.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "config/core_properties.h"

namespace testing::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Scratch::Scratch(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // Replaces the six X in the string itself, so pattern holds the real path afterwards. On failure
  // root_ stays empty, which the destructor checks.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp: " + std::string(std::strerror(errno));
    return;
  }
  root_ = pattern;
  fs::create_directories(data());
  fs::create_directories(lib());
  // The install tree's folders, empty: no device is declared.
  fs::create_directories(install() / "deviceSpecifications");
  fs::create_directories(install() / "lisp");
  // An installation carries its version; without it the update check logs
  // an error.
  WriteFile(root_ / "version.json", R"({"version":"0.0.0-test"})");
  // Runs to its end here, so the database exists before any service starts. On failure error_
  // holds both output streams.
  Launch launch{Tool("zel3db"), {"data-folder", data().string()}, {}, root_, "zel3db"};
  Outcome outcome = Run(launch);
  if (outcome.status != 0) error_ = "zel3db data-folder: " + outcome.out + outcome.err;
}

Scratch::~Scratch() {
  if (root_.empty()) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Scratch::UseInstallTree() {
  fs::copy(SourceFolder() / "packaging" / "install", install(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void Scratch::UseScenario(std::string scenario_json, bool control_socket) {
  if (scenario_json.empty()) scenario_json = ReadFile(SourceFolder() / "packaging" / "sim_scenario.json");
  std::string members = "\"log\":\"" + bus_log().string() + "\",";
  if (control_socket) members += "\"socket\":\"" + this->control_socket().string() + "\",";
  // The members go right behind the first brace, each with a trailing comma, so the scenario needs
  // at least one member of its own: {"a":1} becomes {"log":"...","socket":"...","a":1}.
  scenario_json.insert(scenario_json.find('{') + 1, members);
  WriteFile(root_ / "scenario.json", scenario_json);
  env_["ZEL_HID_SCENARIO"] = (root_ / "scenario.json").string();
}

std::string Scratch::Control(const std::string& command) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(address.sun_path, control_socket().c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::string reply = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return reply;
  }
  // The line feed ends the command, and the reply is read up to its own line feed or the end of
  // the stream. Each command uses a new connection.
  std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return "write failed";
  }
  std::string reply;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

// emplace keeps an entry that is already there, so the order sets the priority: the caller's
// values first, then the folder's paths, then what the Use calls stored.
std::map<std::string, std::string> Scratch::Env(std::map<std::string, std::string> extra) const {
  extra.emplace("APP_DATA_PATH", data().string());
  extra.emplace("APP_INSTALL_PATH", install().string());
  extra.emplace("APP_LIB_PATH", lib().string());
  // Never the developer's own Steam installation: the service writes
  // game-state files into it at start.
  extra.emplace("ZEL_STEAM_ROOT", (root_ / "no-steam").string());
  for (const auto& [name, value] : env_) extra.emplace(name, value);
  return extra;
}

Launch Scratch::ServiceLaunch(std::vector<std::string> args, std::map<std::string, std::string> extra_env,
                              const std::string& name) const {
  return Launch{Tool("zel3core"), std::move(args), Env(std::move(extra_env)), root_, name};
}

std::unique_ptr<Serving> Scratch::StartServing(std::vector<std::string> args,
                                               std::map<std::string, std::string> extra_env,
                                               const std::string& name) const {
  auto serving = std::make_unique<Serving>(ServiceLaunch(std::move(args), std::move(extra_env), name));
  serving->address = WaitUntilServing(serving->process);
  if (!serving->address.empty()) serving->port = std::stoi(serving->address.substr(serving->address.rfind(':') + 1));
  return serving;
}

std::string Scratch::WaitUntilServing(Process& process, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // A wait of zero only asks whether the process has ended, in which case further polling is
    // pointless.
    if (process.Wait(std::chrono::milliseconds(0))) break;
    auto address = config::ReadCorePropertiesAddress(props().string());
    // A published address alone is not enough: it counts once a GET on it succeeds within 500 ms.
    // Otherwise the file is read afresh in the next round, so a changed address is picked up.
    if (address.ok() && !address.value.empty() &&
        config::HttpRequestStatus(address.value, "GET", "/", "", std::chrono::milliseconds(500)).ok()) {
      return address.value;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

}  // namespace testing::e2e
