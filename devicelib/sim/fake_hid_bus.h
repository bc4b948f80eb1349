// FakeHidBus: a simulated HID bus behind the platform seam, for tests and
// for running the service without hardware.
//
// A scenario is a JSON object:
//   {"devices": [DEVICE...], "log": PATH, "socket": PATH}
// DEVICE: {"location": N, "product": N, "vendor": N (0x1038), "version": N,
//   "manufacturer": TEXT, "usages": [[PAGE, USAGE]...], "primary": [PAGE,
//   USAGE] (the first pair), "input_size"/"output_size"/"feature_size": N
//   (64), "replies": [{"output": HEX prefix, "input": HEX}...],
//   "refuse_open": BOOL, "fail_set": N, "fail_get": N, "plugged": BOOL,
//   "driver": BOOL (a driver instance serves it; see simulated_driver_port.h),
//   "numbered": BOOL (its input reports begin with a report id), "chip":
//   {...} (a headset audio chip answers its output reports; audio_chips.h)}
// Devices of another vendor are seen only by watches over every maker's
// interfaces (the keyboard and mouse input).
// Numbers may be JSON numbers or texts such as "0x1702". Relative paths are
// taken from the scenario file's folder.
//
// A device may carry the maker's bootloader: "bootloader": {"product": N,
//   "block_size": N, "image_size": N, "start": N, "width": 2 or 4 (size
//   fields of its information reply), "active": BOOL (the device starts in
//   its bootloader), "erase_wait"/"block_wait": N (ms, 16-bit fields after
//   the three size fields of the information reply), faults: "never_appears": BOOL, "refuse_block": N (the
//   Nth block, from 1, is refused), "no_erase_ack": BOOL, "refuse_info": BOOL}.
// The enter command (output 02 00 10) takes the normal interface away and
// plugs the bootloader (usage page 0xFFC0, usage 1, its product id) at the
// same location; the bootloader answers the mode query (22: 10 01), its
// information (21: fields from the fourth input byte), erase (23), address
// (24 00 lo hi) and block writes (feature 25 00 + data) with input reports,
// keeps the image, and on leave (01) gives way to the normal interface
// again, logging the image it holds (whole up to 4 KiB). Image(location)
// tells what it holds.
// "kind": "extended" makes it the extended bootloader (identity "usage" and
// "page" of its interface, "report_size" its report sizes): blocks are
// output reports 25 00 hi lo + 32 bytes answered AA 55 25 DA ("bad_ack":
// AA 55 25 00), leave is 02 00 01. "kind": "generic" makes it the generic
// one (its "product" is 0xB007): mode query (22: 01), slot table (51: the
// "slots" words, three entries of five), begin (40 00 slot), blocks (feature
// 41 00 slot 00 offset size data, answered), finish (42), leave (01).
// "image_size" caps what these two keep.
// A device may instead carry a Holtek ISP bootloader: "holtek": {"product":
//   N, "code_words": N (8192), "boot_words": N (512), "version": N,
//   "signature": TEXT ("iap-"), "active": BOOL, faults: "never_appears",
//   "refuse_block": N (the Nth data report), "busy": N (information reads
//   that show the busy bit after each boot-control write), "stuck_page": N
//   (a page, from 1, that stays not blank), "verify_mismatch": BOOL (once
//   written, every verify finds a difference)}. The
//   enter command plugs it (usage page 0xFF00, usage 0x20); it answers
//   feature report 0 with its information and takes the feature commands
//   1-8 (erase, prepare verify, prepare write, write enable, boot control,
//   download mode, user program) and data in output reports; switching to
//   the user program with boot selection 6 gives way to the normal
//   interface, logging what it holds.
//
// Feature reports are kept per report id; an output report that matches a
// reply rule (its bytes, report id first, begin with the rule's "output")
// is answered at once by the rule's input report. "fail_set" and "fail_get"
// make that many report calls fail, "refuse_open" refuses every open.
//
// The log gets one JSON line per report. The control socket (mode 0600,
// peers of another user refused) takes one command per line and answers
// "ok" or "error: ...": "plug DEVICE", "unplug LOCATION", "input LOCATION HEX",
// "command PRODUCT ID" (the product's driver instances play a command
// binding with that id). Report sizes are at most hid::kMaxReportBytes, and
// the files a device names (a chip's "flash" and "dump") lie inside the
// scenario's folder (for a scenario loaded from a file, and for every device
// plugged through the socket).
//
// Thread-safety: all operations may be called from any thread.
#ifndef ZEL_DEVICELIB_SIM_FAKE_HID_BUS_H_
#define ZEL_DEVICELIB_SIM_FAKE_HID_BUS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devicelib/share/src/hid_platform.h"

namespace devicelib::sim {

class SimDevice;

class FakeHidBus final : public hid::Platform {
 public:
  FakeHidBus();
  ~FakeHidBus() override;

  // Loads a scenario text; `base_folder` resolves relative paths. Answers an
  // empty text, or what is wrong. Call before Start.
  std::string Load(std::string_view scenario_json, const std::string& base_folder);
  // Reads and loads a scenario file.
  std::string LoadFile(const std::string& path);

  bool Start(hid::Watcher* watcher) override;
  void Stop() override;
  bool StartMatching(const std::vector<hid::MatchRule>& rules, hid::Watcher* watcher) override;
  void StopMatching(hid::Watcher* watcher) override;

  // Each answers an empty text, or what is wrong.
  std::string Plug(std::string_view device_json);
  std::string Unplug(uint32_t location);
  std::string Input(uint32_t location, const uint8_t* report, size_t length);
  // Runs one control command line (as the socket does) and answers its reply.
  std::string Control(std::string_view line);

  // The image a device's bootloader holds (empty: none, or no bootloader).
  std::vector<uint8_t> Image(uint32_t location);
  // The main memory of the headset audio chip at a location (empty: none);
  // see audio_chips.h for the "chip" key of a device.
  std::vector<uint8_t> ChipMemory(uint32_t location);
  // Takes the device at a location away and plugs its parked twin (the
  // normal interface or its bootloader) there instead.
  void Swap(uint32_t location);

  // The plugged devices a driver instance serves: (location, product id).
  std::vector<std::pair<uint32_t, uint32_t>> DriverInstances();
  // The same devices with all they tell of themselves.
  std::vector<hid::InterfaceProps> DriverDevices();
  // Told of every input report a device sends (after the HID layer got it),
  // on the sender's thread; the driver engine's instances are fed so.
  using InputObserver = std::function<void(uint32_t location, const uint8_t* report, size_t length)>;
  void SetInputObserver(InputObserver observer);
  // Who raises command-binding notifications (the simulated driver port):
  // answers how many registrations were notified.
  using CommandRaiser = std::function<int(uint32_t product_id, uint32_t command_id)>;
  void SetCommandRaiser(CommandRaiser raiser);
  std::string RaiseCommand(uint32_t product_id, uint32_t command_id);

  const std::string& socket_path() const { return socket_path_; }
  const std::string& log_path() const { return log_path_; }

  // One JSON line into the log (when the scenario names one); the latest
  // lines are also kept in memory. The log file is kept below a size (64
  // MiB unless set): past it the file moves to PATH.1 and starts again.
  void LogLine(const std::string& line);
  std::vector<std::string> LogLines();
  void SetMaxLogBytes(uint64_t bytes);
  // How long a control-socket client may go without completing a command
  // (5 s unless set); set before the scenario is loaded.
  void SetClientIdleTime(std::chrono::milliseconds idle);

 private:
  std::string Add(std::shared_ptr<SimDevice> device);
  void ServeSocket();
  void ServeClient(int fd);
  bool OpenSocket();

  std::mutex mutex_;  // guards devices_ and watcher_
  std::map<uint32_t, std::shared_ptr<SimDevice>> devices_;  // plugged, by location
  std::vector<std::shared_ptr<SimDevice>> unplugged_;       // declared with "plugged": false
  std::map<uint32_t, std::shared_ptr<SimDevice>> parked_;   // the other mode of a device with a bootloader
  hid::Watcher* watcher_ = nullptr;
  std::vector<std::pair<std::vector<hid::MatchRule>, hid::Watcher*>> matchers_;
  CommandRaiser raiser_;
  InputObserver input_observer_;

  std::mutex log_mutex_;
  std::string log_path_;
  int log_fd_ = -1;
  uint64_t max_log_bytes_ = uint64_t{64} << 20;
  std::deque<std::string> recent_lines_;

  std::string base_folder_;  // the scenario's folder: where devices' files may be
  std::string socket_path_;
  std::chrono::milliseconds client_idle_{5000};
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread socket_thread_;
};

}  // namespace devicelib::sim

#endif  // ZEL_DEVICELIB_SIM_FAKE_HID_BUS_H_
