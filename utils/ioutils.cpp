/*
 * Reads whole files into memory, replaces files through a temporary one, and passes commands on to
 * the shared command service. SaveFile goes through WriteFileAtomically, which prepares the
 * complete new file next to the target and renames it as the last step. Failures come back as
 * errors that name the operation, the path and the system's reason. The order of the steps in the
 * write matters, because an error before the rename leaves the target untouched.
 */
#include "utils/ioutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/services.h"

namespace utils {
namespace {

base::Error SystemError(std::string_view operation, const std::string& path, int error) {
  return base::Error::Format("{} {}: {}", operation, path, std::strerror(error));
}

// A write may take only part of the data: if 65536 of 100000 bytes are accepted, the loop goes on
// with the remaining 34464. On failure errno is left for the caller to report.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

mode_t CurrentUmask() {
  // Read, not set and put back: setting it would race with other tasks
  // creating files.
  mode_t mask = 022;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned value = 0;
      // The value is octal, so a line with 0027 gives 027. If the file cannot be read or has no
      // such line, 022 stays.
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

}  // namespace

base::Error UtilsModel::ExecuteCommand(const std::string& command, const std::vector<std::string>& args) {
  return Exec->ExecuteCommand(command, args);
}

base::Result<std::shared_ptr<Process>> UtilsModel::ExecuteCommandWithCmdReturned(const std::string& command,
                                                                                const std::vector<std::string>& args) {
  return Exec->ExecuteCommandWithCmdReturned(command, args);
}

base::Result<std::string> UtilsModel::ExecuteCommandWithOutput(const std::string& command,
                                                               const std::vector<std::string>& args) {
  return Exec->ExecuteCommandWithOutput(command, args);
}

base::Result<std::vector<std::uint8_t>> UtilsModel::ReadFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::vector<std::uint8_t> bytes;
  // The size is only a hint for reserving memory. The loop reads to the end of the file, so one
  // that reports size 0 or grows meanwhile is still read in full.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may change errno.
      base::Error error = SystemError("read", path, errno);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

base::Result<std::string> UtilsModel::ReadFileAsString(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.error;
  return std::string(bytes.value.begin(), bytes.value.end());
}

base::Error UtilsModel::SaveFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  return WriteFileAtomically(path, bytes);
}

base::Error WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                std::optional<unsigned> wanted_mode) {
  if (path.empty()) return base::Error("open : No such file or directory");
  // Through a link, the file it points at is the one replaced.
  std::string target = path;
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    char resolved[PATH_MAX];
    // Renaming over the link's own path would replace the link and leave the file behind it
    // unchanged.
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  // With a umask of 027 a new file gets 0640.
  mode_t mode = 0644 & ~CurrentUmask();
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    // Found before a temporary file is created, so there is nothing to clean up.
    if (S_ISDIR(existing.st_mode)) return SystemError("open", path, EISDIR);
    mode = existing.st_mode & 07777;
  }
  if (wanted_mode) mode = static_cast<mode_t>(*wanted_mode & 07777);

  // The temporary file shares the target's folder because rename cannot move a file across file
  // systems.
  std::string temporary = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  // The caller passes errno as an argument, so it is saved before close and unlink can overwrite
  // it.
  auto fail = [&](std::string_view operation, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return SystemError(operation, path, error);
  };
  // mkostemp creates the file as 0600, so the wanted mode must be set explicitly; fchmod ignores
  // the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!WriteAll(fd, bytes.data(), bytes.size())) return fail("write", errno);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The descriptor must not be closed a second time after a failed close, so this path does not
  // use fail.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return SystemError("close", path, error);
  }
  // The name now refers to a new file: descriptors already open and other hard links keep the old
  // content.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return SystemError("rename", path, error);
  }
  return {};
}

}  // namespace utils
