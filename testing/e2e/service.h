// The one shared way end-to-end tests start zel3core: a scratch data folder
// (with the default database), library folder and install tree in a
// temporary folder, optionally the repository's device descriptions and the
// simulated bus with its log and control socket; a start that waits until
// the address in coreProps.json answers, and an end.
//
//   testing::e2e::Scratch scratch("zel3core-e2e");
//   scratch.UseInstallTree();
//   scratch.UseScenario();  // the development scenario, logged
//   auto service = scratch.StartServing();
//   ... service->address ... scratch.Control("plug 0x14200000") ...
//   EXPECT_EQ(service->process.Stop(SIGTERM), 0);
//
// Thread-safety: belongs to the test thread that made it.
#ifndef ZEL_TESTING_E2E_SERVICE_H_
#define ZEL_TESTING_E2E_SERVICE_H_

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/e2e/process.h"

namespace testing::e2e {

// A service that answers on its published address.
struct Serving {
  explicit Serving(Launch launch) : process(std::move(launch)) {}
  Process process;
  std::string address;  // "127.0.0.1:PORT"; empty when it never answered
  int port = 0;
};

class Scratch {
 public:
  // A fresh temporary folder named after the prefix: data/ prepared by
  // zel3db (dbconf.yml and the default database), lib/, and the folder itself
  // as install folder, with a version.json.
  explicit Scratch(const std::string& prefix);
  ~Scratch();  // removes the folder
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // False (with the reason) when the data folder could not be prepared.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path lib() const { return root_ / "lib"; }
  std::filesystem::path install() const { return root_; }
  std::filesystem::path props() const { return data() / "coreProps.json"; }
  std::filesystem::path database() const { return data() / "db" / "zel3core.sqlite"; }

  // Copies the repository's development install tree (device descriptions,
  // Lisp support files) into the install folder.
  void UseInstallTree();
  // Writes the scenario (the repository's development scenario when empty)
  // with a bus log (bus.log) and, when asked, a control socket
  // (control.sock) in the folder, and points ZEL_HID_SCENARIO at it.
  void UseScenario(std::string scenario_json = {}, bool control_socket = true);
  std::filesystem::path bus_log() const { return root_ / "bus.log"; }
  std::filesystem::path control_socket() const { return root_ / "control.sock"; }
  // One command line to the bus's control socket; its reply line ("ok", or
  // "error: ..."; "connect: ..." when the socket does not answer).
  std::string Control(const std::string& command) const;

  // The service's variables for this folder, with the extra ones over them.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const;
  // A launch of zel3core in the folder with these arguments.
  Launch ServiceLaunch(std::vector<std::string> args = {}, std::map<std::string, std::string> extra_env = {},
                       const std::string& name = "run") const;

  // Starts zel3core and waits (bounded) until the address of coreProps.json
  // answers HTTP; the address stays empty when it does not (the process
  // ended, or the wait ran out).
  std::unique_ptr<Serving> StartServing(std::vector<std::string> args = {},
                                        std::map<std::string, std::string> extra_env = {},
                                        const std::string& name = "run") const;
  // The same wait for a service started otherwise.
  std::string WaitUntilServing(Process& process, std::chrono::milliseconds timeout = kEndsWithin) const;

 private:
  std::filesystem::path root_;
  std::string error_;
  std::map<std::string, std::string> env_;  // set by the Use… calls
};

}  // namespace testing::e2e

#endif  // ZEL_TESTING_E2E_SERVICE_H_
