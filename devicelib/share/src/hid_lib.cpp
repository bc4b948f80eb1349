/*
 * Keeps the list of HID records in step with the platform, carries reports to and from them, and
 * tells listeners what came and went. The platform's thread only queues arrivals and removals; the
 * connection thread applies them to the list and then calls the listeners, while Settle lets a
 * caller wait for that to finish. Report calls look up a record by handle, strip a zero report id
 * and run under that record's own lock, which opens the device on first use and spaces commands
 * apart. Where the queue and list locks are both needed, the queue lock is taken first.
 */
#include "devicelib/share/src/hid_lib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devicelib/share/src/device_info.h"
#include "devicelib/share/src/log.h"

namespace devicelib {
namespace {

std::atomic<bool> g_exiting{false};
std::atomic<int> g_exit_registrations{0};

void MarkExiting() { g_exiting.store(true); }

// The report id rule: the first byte is the report id; id 0 is not sent.
struct Addressed {
  uint8_t id;
  uint8_t* data;
  size_t length;
};

// Needs at least one byte, so callers reject length 0 first. With length 3, {0, A, B} becomes id 0
// and the two bytes A, B; {5, A, B} becomes id 5 and all three bytes, the id included. Reads use
// the same rule, so the byte the caller puts in the buffer also decides where the answer lands.
Addressed Address(uint8_t* buffer, size_t length) {
  if (buffer[0] == 0) return {0, buffer + 1, length - 1};
  return {buffer[0], buffer, length};
}

constexpr int64_t kRetryPauseMillis = 100;

}  // namespace

// Relaxed order is enough, because the flag publishes no other data.
bool ProcessExiting() { return g_exiting.load(std::memory_order_relaxed); }

void WatchProcessExit() {
  // Exit handlers run in reverse order of registration; registering again
  // later moves the flag ahead of objects made since. Bounded, since the
  // number of exit handlers is.
  if (g_exit_registrations.fetch_add(1) < 8) std::atexit(MarkExiting);
}

// ---------------------------------------------------------------- HIDInfo

HIDInfo::HIDInfo(std::shared_ptr<hid::Interface> interface, size_t usage_index, Clock& clock)
    : info_(MakeDeviceInfo(interface->props(), usage_index)),
      location_(interface->props().location_id),
      interface_(std::move(interface)),
      clock_(clock),
      input_(interface_->props().max_input, 0) {}

HIDInfo::~HIDInfo() {
  // Joins the reader before the buffer it fills goes.
  connection_.reset();
}

// Opens on the first report operation rather than on arrival, and keeps the connection until the
// record dies. A failed open leaves connection_ null, so the next operation tries again. The
// caller holds io_mutex_.
uint32_t HIDInfo::OpenLocked() {
  if (connection_) return 0;
  connection_ = interface_->Open([this](const uint8_t* report, size_t length) { OnInput(report, length); });
  if (!connection_) return DEVICELIB_ERR_OPEN;
  // Counts the open as a command, so the first report also waits out the gap.
  last_command_micros_ = clock_.NowMicros();
  return 0;
}

void HIDInfo::ThrottleLocked() {
  // The gap runs from the end of one command to the start of the next. With the last end at 10000
  // µs and a gap of 1 ms, the next is due at 11000; at 10400 this sleeps 600 µs.
  int64_t due = last_command_micros_ + static_cast<int64_t>(gap_ms_.load()) * 1000;
  int64_t now = clock_.NowMicros();
  if (now < due) clock_.SleepMicros(due - now);
}

// Runs when the connection delivers a report and takes only input_mutex_, so it can deliver while
// an operation holds io_mutex_ and waits for it.
void HIDInfo::OnInput(const uint8_t* report, size_t length) {
  std::lock_guard<std::mutex> hold(input_mutex_);
  if (input_.empty()) return;
  size_t n = std::min(length, input_.size());
  std::memcpy(input_.data(), report, n);
  // Clears what a longer earlier report left behind: 8 bytes arriving in a 64-byte buffer are
  // followed by 56 zeros. A report longer than the buffer is cut.
  std::fill(input_.begin() + static_cast<std::ptrdiff_t>(n), input_.end(), 0);
  // Counts arrivals although only the newest bytes are kept, so three reports let three waits
  // through, each copying the latest content.
  ++reports_waiting_;
  input_signal_.notify_all();
}

uint32_t HIDInfo::SetReport(hid::ReportType type, uint8_t id, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(io_mutex_);
  if (uint32_t opened = OpenLocked()) return opened;
  ThrottleLocked();
  bool ok = connection_->SetReport(type, id, data, length);
  last_command_micros_ = clock_.NowMicros();
  return ok ? 0 : DEVICELIB_ERR_SET_REPORT;
}

uint32_t HIDInfo::GetReport(hid::ReportType type, uint8_t id, uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(io_mutex_);
  if (uint32_t opened = OpenLocked()) return opened;
  ThrottleLocked();
  // The size received stays here; the caller learns only whether the read succeeded.
  size_t received = length;
  bool ok = connection_->GetReport(type, id, data, &received);
  last_command_micros_ = clock_.NowMicros();
  return ok ? 0 : DEVICELIB_ERR_GET_REPORT;
}

// The caller holds io_mutex_, and input_mutex_ is taken inside it. A device without an input
// buffer fails at once instead of waiting for a report that could not be stored. Bytes of data
// beyond the input buffer's size are left as they were.
uint32_t HIDInfo::WaitLocked(uint8_t* data, size_t length) {
  std::unique_lock<std::mutex> hold(input_mutex_);
  if (input_.empty()) return DEVICELIB_ERR_GET_REPORT;
  if (!clock_.WaitFor(hold, input_signal_, kInputWaitMicros, [this] { return reports_waiting_ > 0; })) {
    return DEVICELIB_ERR_INPUT_TIMEOUT;
  }
  --reports_waiting_;
  std::memcpy(data, input_.data(), std::min(length, input_.size()));
  return 0;
}

uint32_t HIDInfo::WaitForInput(uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(io_mutex_);
  if (uint32_t opened = OpenLocked()) return opened;
  uint32_t result = WaitLocked(data, length);
  last_command_micros_ = clock_.NowMicros();
  return result;
}

uint32_t HIDInfo::SetOutputThenWait(uint8_t id, uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(io_mutex_);
  if (uint32_t opened = OpenLocked()) return opened;
  ThrottleLocked();
  {
    // Only a report that comes after the write answers it.
    std::lock_guard<std::mutex> input_hold(input_mutex_);
    // Cleared before the write, not after it: a quick device may answer before SetReport returns,
    // and clearing then would discard that answer.
    reports_waiting_ = 0;
  }
  bool ok = connection_->SetReport(hid::ReportType::kOutput, id, data, length);
  if (!ok) {
    last_command_micros_ = clock_.NowMicros();
    return DEVICELIB_ERR_SET_REPORT;
  }
  // The same buffer held the command and now takes the reply; zeroing it keeps command bytes from
  // being taken for reply bytes when the reply is shorter.
  std::memset(data, 0, length);
  uint32_t result = WaitLocked(data, length);
  last_command_micros_ = clock_.NowMicros();
  return result;
}

// ---------------------------------------------------------------- HIDLib

HIDLib::HIDLib(hid::Platform& platform, Clock& clock) : platform_(platform), clock_(clock) {}

// The order matters. The report watches go first because their callbacks use this object, then the
// platform stops so that nothing more is queued, and only then is the connection thread told to
// end and joined. After that no thread of this object touches the list.
HIDLib::~HIDLib() {
  SetInputCallback(nullptr);
  SetCmdInterfaceCallback(nullptr);
  bool started;
  {
    std::lock_guard<std::mutex> hold(init_mutex_);
    started = initialized_;
  }
  if (started) platform_.Stop();
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    stopping_ = true;
  }
  queue_signal_.notify_all();
  settled_signal_.notify_all();
  if (connection_thread_.joinable()) connection_thread_.join();
  // Swapped out under the lock but destroyed after it is released, because destroying a record
  // joins its reader thread.
  std::vector<std::shared_ptr<HIDInfo>> records;
  {
    std::lock_guard<std::mutex> hold(list_mutex_);
    records.swap(list_);
  }
}

uint32_t HIDLib::Initialize() {
  std::lock_guard<std::mutex> hold(init_mutex_);
  if (initialized_) return 0;
  // The connection thread exists before the platform can report a match.
  connection_thread_ = std::thread([this] { ConnectionLoop(); });
  // Set before the platform starts, so that even after a refused start a second call does not
  // assign over the running std::thread, which would terminate the process. The destructor also
  // goes by this flag when it calls Stop.
  initialized_ = true;
  if (!platform_.Start(this)) {
    Log(LogLevel::kWarning, "the HID facility cannot be used; no device will be found");
    return DEVICELIB_ERR_HID_REFUSED;
  }
  // A caller that lists the devices right after start-up finds those present.
  Settle();
  return 0;
}

// Waits only for entries queued before the call: with queued_ at 5 and processed_ at 3 it returns
// once processed_ reaches 5, however many come later. Listeners run before processed_ advances, so
// a connection listener on the connection thread must not call this; it would wait for itself.
void HIDLib::Settle() {
  std::unique_lock<std::mutex> hold(queue_mutex_);
  uint64_t target = queued_;
  settled_signal_.wait(hold, [&] { return processed_ >= target || stopping_; });
}

// Returns shared ownership, so the record outlives the list lock and stays valid if it is removed
// during the caller's I/O.
std::shared_ptr<HIDInfo> HIDLib::FindByHandle(uint32_t handle) {
  std::lock_guard<std::mutex> hold(list_mutex_);
  for (const auto& record : list_) {
    if (record->handle() == handle) return record;
  }
  return nullptr;
}

// The records of one interface share its location, one per usage pair; the first in list order
// stands for them.
std::shared_ptr<HIDInfo> HIDLib::FindByLocation(uint32_t location) {
  std::lock_guard<std::mutex> hold(list_mutex_);
  for (const auto& record : list_) {
    if (record->location() == location) return record;
  }
  return nullptr;
}

uint32_t HIDLib::Read(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length) {
  std::shared_ptr<HIDInfo> record = FindByHandle(handle);
  if (!record) return 0;
  if (length == 0) return DEVICELIB_ERR_GET_REPORT;
  Addressed at = Address(buffer, length);
  switch (kind) {
    case kReportFeature:
    case kReportFeatureOnly:
      return record->GetReport(hid::ReportType::kFeature, at.id, at.data, at.length);
    case kReportNow:
      return record->GetReport(hid::ReportType::kInput, at.id, at.data, at.length);
    // kReportOutput, kReportInputOnly and unlisted values all wait for the next input report.
    default:
      return record->WaitForInput(at.data, at.length);
  }
}

uint32_t HIDLib::Write(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length) {
  std::shared_ptr<HIDInfo> record = FindByHandle(handle);
  if (!record) return 0;
  if (length == 0) return DEVICELIB_ERR_SET_REPORT;
  Addressed at = Address(buffer, length);
  // Only kReportFeature selects a feature report; any other kind goes out as an output report.
  hid::ReportType type = kind == kReportFeature ? hid::ReportType::kFeature : hid::ReportType::kOutput;
  return record->SetReport(type, at.id, at.data, at.length);
}

uint32_t HIDLib::AtomicWriteRead(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length) {
  std::shared_ptr<HIDInfo> record = FindByHandle(handle);
  if (!record) return 0;
  // Only an output report can be paired with an input report as its answer. The buffer carries the
  // command in and the reply out.
  if (kind != kReportOutput) return DEVICELIB_ERR_HID_REFUSED;
  if (length == 0) return DEVICELIB_ERR_SET_REPORT;
  Addressed at = Address(buffer, length);
  return record->SetOutputThenWait(at.id, at.data, at.length);
}

// The first retry follows the failure at once, and each retry is followed by the pause, even one
// that succeeds. With retries = 2 and two failures before a success, op runs three times and 200
// ms are slept. Zero or negative retries mean a single attempt.
template <typename Op>
uint32_t HIDLib::Retrying(int retries, Op op) {
  uint32_t result = op();
  for (int made = 0; result != 0 && made < retries; ++made) {
    result = op();
    clock_.SleepMillis(kRetryPauseMillis);
  }
  return result;
}

uint32_t HIDLib::Read(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length, int retries) {
  return Retrying(retries, [&] { return Read(handle, kind, buffer, length); });
}

uint32_t HIDLib::Write(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length, int retries) {
  return Retrying(retries, [&] { return Write(handle, kind, buffer, length); });
}

uint32_t HIDLib::AtomicWriteRead(uint32_t handle, uint32_t kind, uint8_t* buffer, size_t length, int retries) {
  return Retrying(retries, [&] { return AtomicWriteRead(handle, kind, buffer, length); });
}

// Unlike the report calls, an unknown handle is an error here. The gap belongs to the one record
// found, not to others on the same interface; it is atomic, so a change does not wait for running
// I/O, and 0 turns the spacing off.
uint32_t HIDLib::ConfigureDevice(uint32_t handle, const DeviceConfig* config) {
  if (config == nullptr) return DEVICELIB_ERR_HID_REFUSED;
  std::shared_ptr<HIDInfo> record = FindByHandle(handle);
  if (!record) return DEVICELIB_ERR_HID_REFUSED;
  record->set_gap_ms(config->min_gap_ms);
  return 0;
}

uint32_t HIDLib::RestartDevice(uint32_t) { return DEVICELIB_ERR_HID_REFUSED; }

// The caller owns the returned copies and releases them with FreeDevices. If memory runs out, the
// list ends early but is still properly terminated.
DeviceInfo* HIDLib::GetDevices() {
  std::lock_guard<std::mutex> hold(list_mutex_);
  DeviceInfo* head = nullptr;
  DeviceInfo** tail = &head;
  for (const auto& record : list_) {
    auto* copy = new (std::nothrow) DeviceInfo(record->info());
    if (copy == nullptr) break;
    // The record's own link must not leak into the copy; the list is chained through tail.
    copy->_next = nullptr;
    *tail = copy;
    tail = &copy->_next;
  }
  return head;
}

void HIDLib::FreeDevices(DeviceInfo* list) {
  while (list != nullptr) {
    DeviceInfo* next = list->_next;
    delete list;
    list = next;
  }
}

std::optional<DeviceInfo> HIDLib::GetDeviceInfo(uint32_t handle) {
  std::shared_ptr<HIDInfo> record = FindByHandle(handle);
  if (!record) return std::nullopt;
  return record->info();
}

// The callback is listed before the present devices are read, so a device arriving in between is
// not missed but may be reported twice with flag 1. The lock is dropped before the calls, so a
// listener may register or unregister from inside one.
void HIDLib::RegisterConnectionCallback(DeviceLibCallback callback) {
  if (callback == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(listeners_mutex_);
    if (std::find(connection_listeners_.begin(), connection_listeners_.end(), callback) !=
        connection_listeners_.end()) {
      return;
    }
    connection_listeners_.push_back(callback);
  }
  NotifyConnectionListenerAboutAllDevices(callback);
}

// A notification round that has already taken its snapshot can still call the callback after this
// returns.
void HIDLib::UnregisterConnectionCallback(DeviceLibCallback callback) {
  std::lock_guard<std::mutex> hold(listeners_mutex_);
  std::erase(connection_listeners_, callback);
}

void HIDLib::NotifyConnectionListeners(const DeviceInfo& record, uint32_t flag) {
  std::vector<DeviceLibCallback> listeners;
  {
    std::lock_guard<std::mutex> hold(listeners_mutex_);
    listeners = connection_listeners_;
  }
  for (DeviceLibCallback listener : listeners) {
    if (ProcessExiting()) return;
    DeviceInfo copy = record;  // the callee may scribble on its copy
    copy._next = nullptr;
    // Passed by pointer, so each listener gets its own flag and cannot change what the next one
    // sees.
    uint32_t connected = flag;
    listener(&copy, &connected);
  }
}

void HIDLib::NotifyConnectionListenerAboutAllDevices(DeviceLibCallback callback) {
  DeviceInfo* list = GetDevices();
  for (DeviceInfo* record = list; record != nullptr; record = record->_next) {
    if (ProcessExiting()) break;
    DeviceInfo copy = *record;
    copy._next = nullptr;
    uint32_t connected = 1;
    callback(&copy, &connected);
  }
  FreeDevices(list);
}

// A new callback while the watch runs only replaces the listener; decoder and watch carry on. On
// the first set, the listener and decoder exist before the watch starts, since a report may arrive
// at once.
void HIDLib::SetInputCallback(DeviceLibCallback callback) {
  std::lock_guard<std::mutex> hold(managers_mutex_);
  if (callback != nullptr) {
    input_listener_.Set(callback);
    if (input_watch_) return;
    input_decoder_ = std::make_unique<InputDecoder>(clock_, input_listener_);
    InputDecoder* decoder = input_decoder_.get();
    input_watch_ = std::make_unique<ReportWatch>(
        platform_, InputMatching(),
        [decoder](const hid::InterfaceProps& props, const uint8_t* report, size_t length) {
          decoder->OnReport(props, report, length);
        });
    input_watch_->Start();  // a platform that cannot watch leaves the listener stored
    return;
  }
  input_listener_.Set(nullptr);
  // The watch goes before the decoder, because its callback holds a raw pointer to the decoder.
  input_watch_.reset();
  input_decoder_.reset();  // the previous reports go with it
}

void HIDLib::SetCmdInterfaceCallback(DeviceLibCallback callback) {
  std::lock_guard<std::mutex> hold(managers_mutex_);
  if (callback != nullptr) {
    command_listener_.Set(callback);
    if (command_watch_) return;
    command_watch_ = std::make_unique<ReportWatch>(
        platform_, CommandInterfaceMatching(),
        [this](const hid::InterfaceProps& props, const uint8_t* report, size_t length) {
          OnCommandReport(props, report, length);
        });
    command_watch_->Start();
    return;
  }
  command_listener_.Set(nullptr);
  command_watch_.reset();
}

void HIDLib::OnCommandReport(const hid::InterfaceProps& props, const uint8_t* report, size_t length) {
  if (ProcessExiting() || command_listener_.Get() == nullptr) return;
  // A report from an interface that has not joined the list yet, or has already left it, is
  // dropped.
  std::shared_ptr<HIDInfo> record = FindByLocation(props.location_id);
  if (!record) return;
  // The report id first, then the report as received.
  std::vector<uint8_t> bytes(length + 1);
  // A numbered report already starts with its id, which therefore appears twice: {7, A} becomes
  // {7, 7, A}. An unnumbered {A, B} becomes {0, A, B}.
  bytes[0] = props.numbered_reports && length > 0 ? report[0] : 0;
  if (length > 0) std::memcpy(bytes.data() + 1, report, length);
  // The event points into the local bytes, so it is valid only during the call; a listener that
  // needs the data later must copy it.
  CommandInterfaceEvent event{static_cast<int32_t>(bytes.size()), bytes.data()};
  // The library's own record, held for the call.
  command_listener_.Call(const_cast<DeviceInfo*>(&record->info()), static_cast<void*>(&event));
}

// Builds one record per usage pair, all sharing the interface, before the queue lock is taken.
// They are not visible to lookups until the connection thread lists them.
void HIDLib::Matched(std::shared_ptr<hid::Interface> interface) {
  const hid::InterfaceProps& props = interface->props();
  if (props.usage_pairs.empty()) return;  // nothing to address
  QueueEntry entry;
  entry.connected = true;
  for (size_t i = 0; i < props.usage_pairs.size(); ++i) {
    entry.records.push_back(std::make_shared<HIDInfo>(interface, i, clock_));
  }
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    queue_.push_back(std::move(entry));
    ++queued_;
  }
  queue_signal_.notify_all();
}

// Queues only the location; the connection thread finds the matching records when the entry's turn
// comes.
void HIDLib::Removed(std::shared_ptr<hid::Interface> interface) {
  QueueEntry entry;
  entry.location = interface->props().location_id;
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    queue_.push_back(std::move(entry));
    ++queued_;
  }
  queue_signal_.notify_all();
}

// Each round takes the whole queue, updates the list, and then reports with no lock held, so
// listeners may call back into the library. Within a round all arrivals are reported before all
// removals.
void HIDLib::ConnectionLoop() {
  for (;;) {
    uint64_t taken = 0;
    std::vector<DeviceInfo> appeared;
    std::vector<DeviceInfo> gone;
    std::vector<std::shared_ptr<HIDInfo>> released;  // destroyed after the reports, without locks
    {
      std::unique_lock<std::mutex> hold(queue_mutex_);
      queue_signal_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      // Entries still queued at shutdown are dropped unreported; Settle also gives up on
      // stopping_, so no caller is left waiting for them.
      if (stopping_) return;
      // A removal is resolved here, in queue order, so a removal that
      // follows a match still waiting in the queue finds its records.
      for (QueueEntry& entry : queue_) {
        std::lock_guard<std::mutex> list_hold(list_mutex_);
        if (entry.connected) {
          for (auto& record : entry.records) {
            appeared.push_back(record->info());
            list_.push_back(std::move(record));
          }
          continue;
        }
        auto first = std::find_if(list_.begin(), list_.end(),
                                  [&](const auto& record) { return record->location() == entry.location; });
        if (first == list_.end()) continue;
        // A removal is reported once per location, with the first record's information, while
        // arrivals are reported per usage pair: an interface with three pairs gives three calls
        // with flag 1 and one with flag 0.
        gone.push_back((*first)->info());
        for (auto it = list_.begin(); it != list_.end();) {
          if ((*it)->location() == entry.location) {
            released.push_back(std::move(*it));
            it = list_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Read under the same lock as the loop above, so it counts exactly the entries handled;
      // those queued during the callbacks wait for the next round.
      taken = queue_.size();
      queue_.clear();
    }
    for (const DeviceInfo& record : appeared) NotifyConnectionListeners(record, 1);
    for (const DeviceInfo& record : gone) NotifyConnectionListeners(record, 0);
    released.clear();
    {
      std::lock_guard<std::mutex> hold(queue_mutex_);
      // Advanced only after the listeners have run and the loop has let go of removed records,
      // which is what Settle promises its callers.
      processed_ += taken;
    }
    settled_signal_.notify_all();
  }
}

}  // namespace devicelib
