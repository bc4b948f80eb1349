#include "utils/stubs.h"

#include "logger/logger.h"

namespace utils {

base::Error PipeStubModel::Write(const std::string&, const std::vector<std::uint8_t>&) {
  return base::Error("PipeCmd.Write not implemented on Darwin");
}

base::Result<std::vector<std::uint8_t>> PipeStubModel::WriteWithOutput(const std::string&,
                                                                       const std::vector<std::uint8_t>&) {
  return {std::vector<std::uint8_t>{}, base::Error("PipeCmd.WriteWithOutput not implemented on Darwin")};
}

bool RegistryStubModel::CheckRegistryHKLM(const std::string&) { return false; }

base::Result<std::string> RegistryStubModel::GetStringValueHKCU(const std::string&, const std::string&) {
  return {std::string(), base::Error("Windows Registry functions not supported on Darwin")};
}

base::Result<std::string> RegistryStubModel::GetStringValueHKLM(const std::string&, const std::string&) {
  return {std::string(), base::Error("Windows Registry functions not supported on Darwin")};
}

bool SingleInstanceStubModel::IsSingleInstance(bool) {
  // A stand-in with nothing to report: below the debug level, so that the
  // console of a start (everything from debug up until logging is set up)
  // does not show it.
  logger::Fine("IsSingleInstance is not yet implemented on Mac\n");
  return true;
}

}  // namespace utils
