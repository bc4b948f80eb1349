/*
 * Runs one zelhid command per process and turns its outcome into an exit status. RunZelhid picks
 * the command; listing, watching and sending go through the library's C interface, while control
 * talks directly to a Unix socket. The library reports back through plain function callbacks,
 * which find their output stream in shared state. That state must be set before the callback is
 * registered and cleared once the command is done with it.
 */
#include "devicelib/tool/zelhid.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/device_info.h"
#include "devicelib/share/src/hex.h"

namespace devicelib::tool {
namespace {

constexpr const char* kUsage =
    "usage: zelhid list\n"
    "       zelhid watch COUNT [SECONDS]\n"
    "       zelhid send HANDLE PROTOCOL read|write|command HEX...\n"
    "       zelhid control SOCKET COMMAND...\n";

// Listing and watching share this text, so an interface reads the same in both.
std::string Describe(const DeviceInfo& record) {
  return fmt::format(
      "handle=0x{:08x} vid=0x{:04x} pid=0x{:04x} usage_page=0x{:x} usage=0x{:x} version=0x{:x} input={} output={} "
      "feature={} name=\"{}\"",
      record._handle, record._vid, record._pid, record._usagePage, record._usage, record._versionNumber,
      record._inputReportSize, record._outputReportSize, record._featureReportSize, NameToUtf8(record));
}

// Connection reports arrive on the library's threads.
struct Reports {
  std::mutex mutex;
  std::condition_variable signal;
  // Null means that nobody is watching, and reports are then dropped. Both this and `count` are
  // guarded by `mutex`.
  std::ostream* out = nullptr;
  int count = 0;
};

// The object is deliberately never destroyed, so a report arriving on a library thread while the
// process exits still finds a live mutex.
Reports& TheReports() {
  static Reports* reports = new Reports();
  return *reports;
}

// The lock comes before the null checks because Watch changes `out` from another thread.
// Appearances and removals both raise `count`, and each line is flushed so that a reader on a pipe
// sees it at once.
void OnConnection(DeviceInfo* record, void* flag) {
  Reports& reports = TheReports();
  std::lock_guard<std::mutex> hold(reports.mutex);
  if (record == nullptr || flag == nullptr || reports.out == nullptr) return;
  uint32_t connected = *static_cast<uint32_t*>(flag);
  *reports.out << (connected == 1 ? "appeared " : "removed ") << Describe(*record) << std::endl;
  ++reports.count;
  reports.signal.notify_all();
}

// Firmware-status reports arrive on the thread that runs the chunk, before
// the stream's own status is printed.
std::ostream* g_firmware_out = nullptr;

// Takes no lock, since these reports arrive on the same thread that is inside Send's library call.
void OnFirmwareStatus(DeviceInfo* record, void* context) {
  if (record == nullptr || context == nullptr || g_firmware_out == nullptr) return;
  auto* status = static_cast<FirmwareFlashingContext*>(context);
  *g_firmware_out << fmt::format("firmware handle=0x{:08x} status {} data 0x{:08x}\n", record->_handle, status->status,
                                 status->data);
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "10" is 10 and "010" is 8. On failure
// `value` is left alone, which lets Watch keep its default.
bool ParseU32(const char* text, uint32_t& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  unsigned long long n = std::strtoull(text, &end, 0);
  // "12x" fails because the scan stops at the x, and "4294967296" because it is one more than 32
  // bits hold.
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFULL) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

// Why a real bus may look empty: hidraw nodes are there, but none opens
// (the udev rule that grants access to the maker's devices is missing).
std::string EmptyBusHint() {
  // With a scenario set the bus is simulated, and access to real nodes says nothing about why it
  // is empty.
  const char* scenario = std::getenv("ZEL_HID_SCENARIO");
  if (scenario != nullptr && *scenario != '\0') return {};
  bool nodes = false;
  std::error_code ignored;
  // With the error code argument, failing to open /dev gives an empty range instead of an
  // exception, and so no hint.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ignored)) {
    if (entry.path().filename().string().rfind("hidraw", 0) != 0) continue;
    nodes = true;
    int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    // One node that opens is enough to rule out the missing access rule as the cause.
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
  }
  if (!nodes) return {};
  return " (hidraw nodes exist, but none can be opened: the udev rule 70-zel-hid.rules is not installed; "
         "see the README)";
}

int List(std::ostream& out) {
  DeviceLib_Initialize();
  // Setting a callback makes the library report every present interface;
  // the list below names each once, so those reports are not printed.
  DeviceLib_SetCallback(0, OnConnection);
  // This command never sets `out` in the shared reports, which is why OnConnection returns before
  // printing the reports set off above.
  DeviceLib_SetCallback(0, nullptr);
  DeviceInfo* list = nullptr;
  DeviceLib_GetDevices(&list);
  int count = 0;
  // A second pointer walks the chain so that `list` keeps the head, which the free call below
  // needs.
  for (DeviceInfo* record = list; record != nullptr; record = record->_next) {
    out << "interface " << Describe(*record) << "\n";
    ++count;
  }
  DeviceLib_FreeDevices(list);
  if (count == 0) out << "no devices found" << EmptyBusHint() << "\n";
  return 0;
}

int Watch(std::ostream& out, std::ostream& err, int argc, char** argv) {
  uint32_t count = 0;
  uint32_t seconds = 10;
  if (argc < 3 || !ParseU32(argv[2], count) || (argc > 3 && !ParseU32(argv[3], seconds))) {
    err << kUsage;
    return 2;
  }
  DeviceLib_Initialize();
  Reports& reports = TheReports();
  {
    // The stream must be in place before the callback is set, because setting it already brings
    // reports. The inner block then releases the mutex, which OnConnection needs in order to
    // deliver them.
    std::lock_guard<std::mutex> hold(reports.mutex);
    reports.out = &out;
  }
  DeviceLib_SetCallback(0, OnConnection);
  std::unique_lock<std::mutex> hold(reports.mutex);
  out << "ready" << std::endl;
  // The condition is tested before any waiting, so reports that came before "ready" count, and a
  // COUNT of 0 succeeds at once. The mutex is released while waiting.
  bool done = reports.signal.wait_for(hold, std::chrono::seconds(seconds),
                                      [&] { return reports.count >= static_cast<int>(count); });
  // The wait returns with the mutex held, so no report can be halfway through using `out` here,
  // and later ones are dropped.
  reports.out = nullptr;
  if (!done) err << "zelhid: " << reports.count << " of " << count << " reports in " << seconds << " s\n";
  return done ? 0 : 1;
}

int Send(std::ostream& out, std::ostream& err, int argc, char** argv) {
  uint32_t handle = 0;
  uint32_t protocol = 0;
  if (argc < 6 || !ParseU32(argv[2], handle) || !ParseU32(argv[3], protocol)) {
    err << kUsage;
    return 2;
  }
  std::string mode = argv[4];
  std::string text;
  // The arguments are joined with spaces, so the stream may be split into any number of words on
  // the command line.
  for (int i = 5; i < argc; ++i) (text += argv[i]) += ' ';
  auto bytes = ParseHex(text);
  if (!bytes || (mode != "read" && mode != "write" && mode != "command")) {
    // If the bytes were parsed, the mode must be the wrong part, and the usage text is the answer
    // that helps.
    err << (bytes ? kUsage : "zelhid: the stream must be pairs of hex digits\n");
    return 2;
  }
  DeviceLib_Initialize();
  g_firmware_out = &out;
  DeviceLib_SetCallback(1, OnFirmwareStatus);
  uint32_t length = static_cast<uint32_t>(bytes->size());
  uint32_t status = mode == "read"    ? DeviceLib_Read(handle, protocol, bytes->data(), length)
                    : mode == "write" ? DeviceLib_Write(handle, protocol, bytes->data(), length)
                                      : DeviceLib_SendCommand(handle, protocol, bytes->data(), length);
  DeviceLib_SetCallback(1, nullptr);
  g_firmware_out = nullptr;
  // The reply is printed from the buffer that was passed in, since the library writes its answer
  // over the stream.
  out << fmt::format("status 0x{:08x}\nreply {}\n", status, ToHex(*bytes));
  return status == 0 ? 0 : 1;
}

int Control(std::ostream& out, std::ostream& err, int argc, char** argv) {
  if (argc < 4) {
    err << kUsage;
    return 2;
  }
  std::string path = argv[2];
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  line += "\n";
  sockaddr_un address{};
  // At least one byte must stay free for the terminating zero, which the copy below includes.
  if (path.size() >= sizeof(address.sun_path)) {
    err << "zelhid: the socket path is too long\n";
    return 1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // The message is built before close, which could overwrite errno.
    err << "zelhid: cannot connect to " << path << ": " << std::strerror(errno) << "\n";
    if (fd >= 0) close(fd);
    return 1;
  }
  std::string answer;
  // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a fatal SIGPIPE. A failed or
  // partial send skips the reading, so the answer stays empty and the command returns 1.
  bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  char c;
  while (sent && read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  out << answer << "\n";
  return answer == "ok" ? 0 : 1;
}

}  // namespace

// "list" takes no arguments, so extra words fall through to the usage text; the other commands
// check their own counts.
int RunZelhid(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "list" && argc == 2) return List(out);
  if (command == "watch") return Watch(out, err, argc, argv);
  if (command == "send") return Send(out, err, argc, argv);
  if (command == "control") return Control(out, err, argc, argv);
  err << kUsage;
  return 2;
}

}  // namespace devicelib::tool
