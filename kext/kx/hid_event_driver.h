// The HID event driver that the engine's drivers derive from, and the HID
// interface it drives.
//
// start() parses the interface's report descriptor. Each input report given
// to handleInterruptReport is read field by field by that descriptor, and
// every change becomes a call of one of the three dispatch operations: a
// keyboard event per key (keyboard and consumer pages) that went down or up,
// a relative pointer event when the report moved the pointer or changed the
// buttons (1 to 8), a scroll event when it turned the wheel (or panned). A
// subclass overrides a dispatch operation to filter or change events and
// calls the base class's to pass them on; the base class's hands them to the
// EventSink.
//
// Input is read defensively: a report shorter than its fields reads the
// missing bits as 0, longer reports' extra bytes are ignored, and a report
// whose id the descriptor has no input fields for is ignored. Reading a
// report allocates nothing.
//
// One report at a time: handleInterruptReport is not to be called from two
// threads at once (the system's report path is one thread).
#ifndef ZEL_KEXT_KX_HID_EVENT_DRIVER_H_
#define ZEL_KEXT_KX_HID_EVENT_DRIVER_H_

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kext/kx/clock.h"
#include "kext/kx/event_sink.h"
#include "kext/kx/hid_descriptor.h"
#include "kext/kx/object.h"
#include "kext/kx/status.h"
#include "kext/kx/thread_factory.h"

namespace kext::kx {

// Properties handed to a driver: named integer settings.
using Properties = std::map<std::string, std::int64_t>;

// An HID interface of a device: the provider a driver starts on.
class HidInterface final : public Object {
 public:
  static Ref<HidInterface> Create(std::vector<std::uint8_t> reportDescriptor);
  const std::vector<std::uint8_t>& reportDescriptor() const { return descriptor_; }

 private:
  explicit HidInterface(std::vector<std::uint8_t> descriptor) : descriptor_(std::move(descriptor)) {}
  std::vector<std::uint8_t> descriptor_;
};

class HidEventDriver : public Object {
 public:
  // Prepares the driver; false when it cannot run. The base always succeeds.
  virtual bool init(const Properties* properties = nullptr);
  // Parses the provider's report descriptor; false (and the reason in
  // startError()) when it has none or it is malformed or has no input fields.
  virtual bool start(HidInterface* provider);

  // `report` is the report as the device sent it, with its id byte first
  // when the descriptor uses report ids; `reportId` is that id (0 without
  // ids). Only input reports are read.
  virtual void handleInterruptReport(std::uint64_t timestamp, std::span<const std::uint8_t> report,
                                     ReportType type, std::uint32_t reportId);

  virtual void dispatchKeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                     std::uint32_t value, std::uint32_t options);
  virtual void dispatchRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                            std::uint32_t buttons, std::uint32_t options);
  virtual void dispatchScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                        std::int32_t delta3, std::uint32_t options);

  // Settings from the system; the base keeps them.
  virtual Status setSystemProperties(const Properties& properties);
  const Properties& systemProperties() const { return systemProperties_; }

  // Collaborators, set before init: where events go (none: dropped), the
  // clock (default: the system clock) and how threads start (default: real
  // threads). Not owned; they must outlive the driver.
  void setEventSink(EventSink* sink) { sink_ = sink; }
  void setClock(Clock* clock) { clock_ = clock; }
  void setThreadFactory(ThreadFactory* factory) { threadFactory_ = factory; }
  Clock& clock() const { return *clock_; }
  ThreadFactory& threadFactory() const;

  const ReportDescriptor& reportDescriptor() const { return descriptor_; }
  const base::Error& startError() const { return startError_; }
  HidInterface* provider() const { return provider_.get(); }

  // Reads the id of a report as the device sent it: its first byte when the
  // descriptor uses ids, else 0.
  std::uint32_t ReportIdOf(std::span<const std::uint8_t> report) const;

 protected:
  void free() override;

 private:
  void ReadInputReport(std::uint64_t timestamp, std::uint8_t id, std::span<const std::uint8_t> data);
  void ReadVariableField(std::uint64_t timestamp, const InputField& field, std::uint32_t* state,
                         std::span<const std::uint8_t> data);
  // A variable field of one-bit keys: read 32 keys at a time, looking only
  // at those that changed. Its state holds the keys as packed bits.
  void ReadKeyBitmapField(std::uint64_t timestamp, const InputField& field, std::uint32_t* state,
                          std::span<const std::uint8_t> data);
  void ReadArrayField(std::uint64_t timestamp, const InputField& field, std::uint32_t* state,
                      std::span<const std::uint8_t> data);

  // Per report read: the pointer and wheel values collected from its fields.
  struct Motion {
    bool hasPointer = false;
    std::uint32_t buttons = 0;
    std::int64_t dx = 0;
    std::int64_t dy = 0;
    std::int64_t wheel = 0;
    std::int64_t pan = 0;
  };
  Motion motion_;

  Ref<HidInterface> provider_;
  ReportDescriptor descriptor_;
  base::Error startError_;
  // Last values of each field: for variable fields 0 or 1 per key, for array
  // fields the usage of each place. fieldState_[stateBegin_[i] ...].
  std::vector<std::uint32_t> fieldState_;
  std::vector<std::uint32_t> stateBegin_;
  std::vector<bool> keyBitmap_;
  // Scratch for one array field's places, sized at start.
  std::vector<std::uint32_t> scratch_;
  std::uint32_t lastButtons_ = 0;
  // Report ids whose fields hold buttons or pointer axes.
  std::array<bool, 256> pointerReport_{};

  EventSink* sink_ = nullptr;
  Clock* clock_ = &SystemClock::Instance();
  ThreadFactory* threadFactory_ = nullptr;
  Properties systemProperties_;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_HID_EVENT_DRIVER_H_
