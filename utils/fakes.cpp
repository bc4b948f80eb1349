/*
 * Stands in for the command and clipboard services by recording calls and answering with a preset
 * error or output. Each method holds its object's mutex throughout, so code under test may call
 * from other threads while the test reads the record. FakeExec records a call before looking at
 * the error, so refused calls are listed; FakeClipboard keeps nothing when it fails.
 */
#include "utils/fakes.h"

namespace utils {

base::Error FakeExec::ExecuteCommand(const std::string& command, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back({"ExecuteCommand", command, args});
  return error_;
}

base::Result<std::shared_ptr<Process>> FakeExec::ExecuteCommandWithCmdReturned(const std::string& command,
                                                                              const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back({"ExecuteCommandWithCmdReturned", command, args});
  // Fills both halves of the result, as ExecModel does after a failed start.
  if (error_.failed()) return {Process::NotStarted(error_), error_};
  return Process::Exited(0);
}

base::Result<std::string> FakeExec::ExecuteCommandWithOutput(const std::string& command,
                                                             const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back({"ExecuteCommandWithOutput", command, args});
  if (error_.failed()) return error_;
  return output_;
}

base::Error FakeExec::LaunchApplication(const std::string& application, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back({"LaunchApplication", application, args});
  return error_;
}

std::vector<FakeExec::Call> FakeExec::calls() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so later calls cannot change what the test compares.
  return calls_;
}

void FakeExec::SetError(base::Error error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

void FakeExec::SetOutput(std::string output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

base::Error FakeClipboard::SetClipboardText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (error_.failed()) return error_;
  const std::size_t zero = text.find('\0');
  // "ab", a zero byte and "cd" are kept as "ab"; a leading zero byte still records an empty text.
  texts_.emplace_back(zero == std::string_view::npos ? text : text.substr(0, zero));
  return {};
}

std::vector<std::string> FakeClipboard::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

void FakeClipboard::SetError(base::Error error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

}  // namespace utils
