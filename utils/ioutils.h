// The file service: whole-file reads and writes, and the command methods of
// the command service for callers that hold only this one.
#ifndef ZEL_UTILS_IOUTILS_H_
#define ZEL_UTILS_IOUTILS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "utils/process.h"

namespace utils {

class IUtils {
 public:
  virtual ~IUtils() = default;
  virtual base::Error ExecuteCommand(const std::string& command, const std::vector<std::string>& args) = 0;
  virtual base::Result<std::shared_ptr<Process>> ExecuteCommandWithCmdReturned(const std::string& command,
                                                                               const std::vector<std::string>& args) = 0;
  virtual base::Result<std::string> ExecuteCommandWithOutput(const std::string& command,
                                                             const std::vector<std::string>& args) = 0;
  // The whole file. A path that cannot be queried gives that error
  // ("stat <path>: No such file or directory") and no bytes.
  virtual base::Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) = 0;
  // ReadFile as text; empty on failure.
  virtual base::Result<std::string> ReadFileAsString(const std::string& path) = 0;
  // Replaces the file's content with bytes. The content is written to a
  // temporary file beside it and renamed over it, so a crash leaves either
  // the old or the new content, never a truncated file. A new file gets
  // permissions 0644 (less the umask); an existing one keeps its own.
  virtual base::Error SaveFile(const std::string& path, std::span<const std::uint8_t> bytes) = 0;

  base::Error SaveFile(const std::string& path, std::string_view text) {
    return SaveFile(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// Replaces the file at path (or the file a link there points at) with
// bytes, through a temporary file renamed over it, so that readers see the
// old or the new content and never a part. The file gets exactly `mode`
// (not reduced by the umask); without one, a new file gets 0644 less the
// umask and an existing one keeps its own.
base::Error WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                std::optional<unsigned> mode = std::nullopt);
inline base::Error WriteFileAtomically(const std::string& path, std::string_view text,
                                       std::optional<unsigned> mode = std::nullopt) {
  return WriteFileAtomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

// Forwards the command methods to the process-wide command service.
class UtilsModel : public IUtils {
 public:
  using IUtils::SaveFile;
  base::Error ExecuteCommand(const std::string& command, const std::vector<std::string>& args) override;
  base::Result<std::shared_ptr<Process>> ExecuteCommandWithCmdReturned(const std::string& command,
                                                                       const std::vector<std::string>& args) override;
  base::Result<std::string> ExecuteCommandWithOutput(const std::string& command,
                                                     const std::vector<std::string>& args) override;
  base::Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) override;
  base::Result<std::string> ReadFileAsString(const std::string& path) override;
  base::Error SaveFile(const std::string& path, std::span<const std::uint8_t> bytes) override;
};

}  // namespace utils

#endif  // ZEL_UTILS_IOUTILS_H_
