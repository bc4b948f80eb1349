// The HID layer: one record (HIDInfo) per usage pair of every matched HID
// interface, throttled report I/O on them, and the connection listeners.
//
// Thread-safety: every operation may be called from any thread. The list of
// records and each listener list change under their own lock; listeners are
// called from a snapshot, without any lock held. A record's report
// operations are serialised by the record's lock. Records are shared: a
// record removed from the list while another thread still does I/O on it
// lives until that I/O ends, and its reader thread is joined before it goes.
#ifndef ZEL_DEVICELIB_SHARE_SRC_HID_LIB_H_
#define ZEL_DEVICELIB_SHARE_SRC_HID_LIB_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/callback_slot.h"
#include "devicelib/share/src/clock.h"
#include "devicelib/share/src/hid_platform.h"
#include "devicelib/share/src/input_managers.h"

namespace devicelib {

// Report kind of a read or write.
enum ReportKind : uint32_t {
  kReportOutput = 0,       // write: output report; read: wait for the next input report
  kReportFeature = 1,      // feature report
  kReportNow = 2,          // write: output report; read: input report fetched at once
  kReportInputOnly = 3,    // read: wait for the next input report
  kReportFeatureOnly = 4,  // read: feature report
};

struct DeviceConfig {
  uint32_t min_gap_ms = 1;  // minimum milliseconds between two commands
};

// How long a wait for an input report lasts.
inline constexpr int64_t kInputWaitMicros = 500'000;

class HIDInfo {
 public:
  HIDInfo(std::shared_ptr<hid::Interface> interface, size_t usage_index, Clock& clock);
  ~HIDInfo();
  HIDInfo(const HIDInfo&) = delete;
  HIDInfo& operator=(const HIDInfo&) = delete;

  const DeviceInfo& info() const { return info_; }
  uint32_t handle() const { return info_._handle; }
  uint32_t location() const { return location_; }
  void set_gap_ms(uint32_t gap) { gap_ms_.store(gap); }
  uint32_t gap_ms() const { return gap_ms_.load(); }

  // Report operations; `data` and `length` already follow the report id
  // rule (HIDLib applies it). Each answers 0 or its failure code.
  uint32_t SetReport(hid::ReportType type, uint8_t id, const uint8_t* data, size_t length);
  uint32_t GetReport(hid::ReportType type, uint8_t id, uint8_t* data, size_t length);
  // Waits up to 500 ms for an input report that arrived since the previous
  // wait, then copies the latest one.
  uint32_t WaitForInput(uint8_t* data, size_t length);
  // Sets an output report and waits for an input report that arrives after
  // it, under one hold of the record's lock.
  uint32_t SetOutputThenWait(uint8_t id, uint8_t* data, size_t length);

 private:
  uint32_t OpenLocked();
  void ThrottleLocked();
  uint32_t WaitLocked(uint8_t* data, size_t length);
  void OnInput(const uint8_t* report, size_t length);

  const DeviceInfo info_;
  const uint32_t location_;
  const std::shared_ptr<hid::Interface> interface_;
  Clock& clock_;
  std::atomic<uint32_t> gap_ms_{1};

  std::mutex io_mutex_;  // serialises report operations and the throttle
  int64_t last_command_micros_ = 0;

  std::mutex input_mutex_;  // guards the input buffer and the count
  std::condition_variable input_signal_;
  std::vector<uint8_t> input_;  // latest input report (max input size; empty: no buffer)
  uint64_t reports_waiting_ = 0;

  std::unique_ptr<hid::Connection> connection_;  // open once, closed (joined) by the destructor
};

class HIDLib final : public hid::Watcher {
 public:
  HIDLib(hid::Platform& platform, Clock& clock);
  // Stops the platform and the connection thread and releases every record.
  ~HIDLib() override;

  // Starts the connection thread, then the platform, and returns once the
  // interfaces present at the start are in the list. 0, or 0xBEEFBEEF when
  // the platform's HID facility cannot be used. A second call does nothing.
  uint32_t Initialize();

  // Read, write and atomic write-read: the first record with the handle
  // (none: 0, nothing done). The first buffer byte is the report id (0 is
  // dropped). An empty buffer fails with the operation's code, no I/O.
  uint32_t Read(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length);
  uint32_t Write(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length);
  uint32_t AtomicWriteRead(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length);
  // One attempt; while it fails and fewer than `retries` retries were made,
  // another attempt followed by a 100 ms pause. The last result.
  uint32_t Read(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length, int retries);
  uint32_t Write(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length, int retries);
  uint32_t AtomicWriteRead(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length, int retries);

  uint32_t ConfigureDevice(uint32_t handle, const DeviceConfig* config);
  uint32_t RestartDevice(uint32_t handle);

  // A fresh list of copies in list order (null when empty), and its release.
  DeviceInfo* GetDevices();
  static void FreeDevices(DeviceInfo* list);
  std::optional<DeviceInfo> GetDeviceInfo(uint32_t handle);
  std::shared_ptr<HIDInfo> FindByHandle(uint32_t handle);
  std::shared_ptr<HIDInfo> FindByLocation(uint32_t location);

  // A listed callback is not added twice; a new one at once receives every
  // present record with flag 1 (on the calling thread).
  void RegisterConnectionCallback(DeviceLibCallback callback);
  void UnregisterConnectionCallback(DeviceLibCallback callback);
  void NotifyConnectionListeners(const DeviceInfo& record, uint32_t flag);
  void NotifyConnectionListenerAboutAllDevices(DeviceLibCallback callback);

  // Set: the listener is stored and, unless running, the input (or
  // command-interface) manager starts. Null: the manager stops (its readers
  // joined, the previous reports discarded) and the listener is cleared; it
  // is not called after this returns.
  void SetInputCallback(DeviceLibCallback callback);
  void SetCmdInterfaceCallback(DeviceLibCallback callback);

  // hid::Watcher, on the platform's thread.
  void Matched(std::shared_ptr<hid::Interface> interface) override;
  void Removed(std::shared_ptr<hid::Interface> interface) override;

  Clock& clock() { return clock_; }

  // Waits until every arrival and removal reported so far has joined or
  // left the list and been reported to the listeners.
  void Settle();

 private:
  struct QueueEntry {
    std::vector<std::shared_ptr<HIDInfo>> records;  // connected: one per usage pair
    uint32_t location = 0;                          // gone: the location that went away
    bool connected = false;
  };

  void ConnectionLoop();
  void OnCommandReport(const hid::InterfaceProps& props, const uint8_t* report, size_t length);
  template <typename Op>
  uint32_t Retrying(int retries, Op op);

  hid::Platform& platform_;
  Clock& clock_;
  bool initialized_ = false;
  std::mutex init_mutex_;

  std::mutex list_mutex_;
  std::vector<std::shared_ptr<HIDInfo>> list_;

  std::mutex listeners_mutex_;
  std::vector<DeviceLibCallback> connection_listeners_;

  std::mutex queue_mutex_;
  std::condition_variable queue_signal_;
  std::deque<QueueEntry> queue_;
  uint64_t queued_ = 0;     // entries ever queued
  uint64_t processed_ = 0;  // entries ever processed and reported
  std::condition_variable settled_signal_;
  bool stopping_ = false;
  std::thread connection_thread_;

  std::mutex managers_mutex_;
  CallbackSlot<DeviceLibCallback> input_listener_;
  CallbackSlot<DeviceLibCallback> command_listener_;
  std::unique_ptr<InputDecoder> input_decoder_;
  std::unique_ptr<ReportWatch> input_watch_;
  std::unique_ptr<ReportWatch> command_watch_;
};

// Set once the process has begun to exit: no callback is made after that.
bool ProcessExiting();
// Registers (a bounded number of times) the handler that sets it, so that it
// runs before the exit handlers of objects made before the latest call.
void WatchProcessExit();

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_HID_LIB_H_
