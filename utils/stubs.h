// Services that only other platforms have: named pipes, the Windows
// registry, a single-instance lock. Here they answer fixed values so that
// callers need no platform tests of their own.
#ifndef ZEL_UTILS_STUBS_H_
#define ZEL_UTILS_STUBS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace utils {

class IPipeCmd {
 public:
  virtual ~IPipeCmd() = default;
  virtual base::Error Write(const std::string& pipe_name, const std::vector<std::uint8_t>& command) = 0;
  virtual base::Result<std::vector<std::uint8_t>> WriteWithOutput(const std::string& pipe_name,
                                                                  const std::vector<std::uint8_t>& command) = 0;
};

class IRegistry {
 public:
  virtual ~IRegistry() = default;
  virtual bool CheckRegistryHKLM(const std::string& key) = 0;
  virtual base::Result<std::string> GetStringValueHKCU(const std::string& key, const std::string& value_name) = 0;
  virtual base::Result<std::string> GetStringValueHKLM(const std::string& key, const std::string& value_name) = 0;
};

class ISingleInstance {
 public:
  virtual ~ISingleInstance() = default;
  virtual bool IsSingleInstance(bool development_environment) = 0;
};

// "PipeCmd.Write not implemented on Darwin" and
// "PipeCmd.WriteWithOutput not implemented on Darwin".
class PipeStubModel : public IPipeCmd {
 public:
  base::Error Write(const std::string& pipe_name, const std::vector<std::uint8_t>& command) override;
  base::Result<std::vector<std::uint8_t>> WriteWithOutput(const std::string& pipe_name,
                                                          const std::vector<std::uint8_t>& command) override;
};

// No key is there; reads fail with "Windows Registry functions not
// supported on Darwin".
class RegistryStubModel : public IRegistry {
 public:
  bool CheckRegistryHKLM(const std::string& key) override;
  base::Result<std::string> GetStringValueHKCU(const std::string& key, const std::string& value_name) override;
  base::Result<std::string> GetStringValueHKLM(const std::string& key, const std::string& value_name) override;
};

// Always the only instance; the duplicate-instance probe over the core
// properties file decides on its own.
class SingleInstanceStubModel : public ISingleInstance {
 public:
  bool IsSingleInstance(bool development_environment) override;
};

}  // namespace utils

#endif  // ZEL_UTILS_STUBS_H_
