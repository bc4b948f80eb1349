// Test doubles of the platform services, for the tests of code that uses
// them: point the service variable (services.h) at one before the test.
#ifndef ZEL_UTILS_FAKES_H_
#define ZEL_UTILS_FAKES_H_

#include <mutex>
#include <string>
#include <vector>

#include "utils/clipboard.h"
#include "utils/exec.h"

namespace utils {

// Records every call with its argument lists and answers with the errors
// and output set beforehand; starts nothing.
class FakeExec : public IExec {
 public:
  struct Call {
    std::string method;  // "ExecuteCommand", "ExecuteCommandWithCmdReturned", ...
    std::string command;
    std::vector<std::string> args;

    friend bool operator==(const Call&, const Call&) = default;
  };

  base::Error ExecuteCommand(const std::string& command, const std::vector<std::string>& args) override;
  base::Result<std::shared_ptr<Process>> ExecuteCommandWithCmdReturned(const std::string& command,
                                                                       const std::vector<std::string>& args) override;
  base::Result<std::string> ExecuteCommandWithOutput(const std::string& command,
                                                     const std::vector<std::string>& args) override;
  base::Error LaunchApplication(const std::string& application, const std::vector<std::string>& args) override;

  std::vector<Call> calls() const;
  void SetError(base::Error error);
  void SetOutput(std::string output);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  base::Error error_;
  std::string output_;
};

// Keeps the texts it is given (cut at a zero byte, as the real one does).
class FakeClipboard : public IClipboard {
 public:
  base::Error SetClipboardText(std::string_view text) override;
  std::vector<std::string> texts() const;
  void SetError(base::Error error);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  base::Error error_;
};

}  // namespace utils

#endif  // ZEL_UTILS_FAKES_H_
