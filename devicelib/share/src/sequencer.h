// The sequencer: timed output sequences written to devices without the
// service's involvement. A sequence is a template chunk stream and a table
// of frames; on every global step (100 ms) one frame's bytes are patched
// into the template and the template is written. Up to 10 sequences.
//
// Time comes from the clock seam. With threads (the library's use) a step
// thread ticks every 100 ms and every sequence has a worker that looks for
// pending steps every 10 ms, but only while some sequence runs: with none
// running the step thread and the workers sleep until one starts, so an
// idle service does not wake ten times a second. Without threads (tests)
// nothing runs by itself:
// Tick() performs one global step and Work() one pass of every worker, so
// frame orders are exact.
//
// Thread-safety: all operations may be called from any thread. The end
// callback runs on the sequence's worker after the sequence's lock is
// released, so it may delete or replace its own sequence.
#ifndef ZEL_DEVICELIB_SHARE_SRC_SEQUENCER_H_
#define ZEL_DEVICELIB_SHARE_SRC_SEQUENCER_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/callback_slot.h"
#include "devicelib/share/src/clock.h"

namespace devicelib {

// Writes a template: (handle, protocol, bytes, length) -> status.
using SequenceWriter = std::function<uint32_t(uint32_t, uint32_t, uint8_t*, uint32_t)>;

inline constexpr size_t kSequenceSlots = 10;
inline constexpr int64_t kGlobalStepMillis = 100;
inline constexpr int64_t kWorkerPollMillis = 10;
inline constexpr uint8_t kRepeatForever = 255;
// How long an idle step thread or worker sleeps before it looks again by
// itself (a start wakes it at once).
inline constexpr int64_t kIdleWaitMicros = int64_t{3600} * 1000 * 1000;

class Sequencer;

class Sequence {
 public:
  Sequence(uint32_t id, std::string name, uint32_t handle, uint32_t protocol, uint32_t repeat,
           std::vector<uint8_t> template_bytes, std::vector<uint16_t> rewrite, std::vector<uint8_t> frames);
  ~Sequence();

  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  uint32_t handle() const { return handle_; }
  bool running() const { return running_.load(); }

 private:
  friend class Sequencer;

  // Called by the global step (without the sequence's lock).
  bool Step(uint32_t global);
  // One pass of the worker: processes pending steps; answers whether the
  // end callback is due (to be called once the lock is released).
  bool ProcessPending(const SequenceWriter& write);
  bool PatchLocked(uint32_t frame);
  void StartWorker(std::shared_ptr<Sequence> self, Clock& clock, const SequenceWriter& write,
                   CallbackSlot<SequencerEndCallback>& on_end);
  // Stops running and ends the worker: joined, or, when called on the worker
  // itself (from its end callback), left to finish on its own.
  void Quit();
  // Sets the running flag and wakes an idle worker.
  void Run();
  // Whether the worker has something to do (a step pending, running, quit).
  bool Due() const;
  void WakeWorker();
  void WaitUntilDue(Clock& clock);

  const uint32_t id_;
  const std::string name_;
  const uint32_t handle_;
  const uint32_t protocol_;
  const uint8_t repeat_;
  std::vector<uint8_t> template_;
  const std::vector<uint16_t> rewrite_;
  const std::vector<uint8_t> frames_;
  const uint32_t frame_size_;
  const uint32_t frame_count_;

  std::mutex mutex_;
  uint32_t current_frame_ = 0;
  uint8_t pass_ = 0;
  std::atomic<uint32_t> global_position_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::atomic<uint32_t> pending_{0};
  // An idle worker waits here; whoever sets running or quit takes the lock
  // before notifying, so no wake-up falls between test and wait.
  std::mutex idle_mutex_;
  std::condition_variable idle_signal_;
  std::thread worker_;
};

class Sequencer {
 public:
  // `threads` false: no step thread and no workers; Tick() and Work() drive.
  Sequencer(Clock& clock, SequenceWriter write, bool threads);
  // Clears the running flag, joins the step thread, destroys the sequences.
  ~Sequencer();

  // Sets the running flag and starts the step thread (once).
  void Initialize();
  void SetCallback(SequencerEndCallback on_end);

  // The new id; 0xFFFFFFFE when all slots are taken; 0xFFFFFFFD for a null
  // name, an empty template or rewrite list, a frame size of 0, or frames
  // holding no whole frame (nothing is created then).
  uint32_t NewSequence(const char* name, uint32_t handle, uint32_t protocol, uint32_t repeat,
                       const uint8_t* template_bytes, uint32_t template_length, const uint16_t* rewrite,
                       uint32_t rewrite_count, const uint8_t* frames, uint32_t frames_length);
  uint32_t DeleteSequence(uint32_t id);
  uint32_t StartSequence(uint32_t id);
  uint32_t ResumeSequence(uint32_t id);
  uint32_t StopSequence(uint32_t id);
  uint32_t StopDevice(uint32_t handle);
  size_t SequenceCount();

  // Without threads: one global step, and one pass of every worker (end
  // callbacks included).
  void Tick();
  void Work();
  uint32_t global_step() const { return global_.load(); }

 private:
  std::shared_ptr<Sequence> Find(uint32_t id);
  void StepLoop();
  bool AnyRunning();
  // Never called with the slots' lock held: the idle step thread takes the
  // slots' lock under its own.
  void WakeStepThread();

  Clock& clock_;
  SequenceWriter write_;
  const bool threads_;
  CallbackSlot<SequencerEndCallback> on_end_;

  std::mutex mutex_;  // the slots
  std::array<std::shared_ptr<Sequence>, kSequenceSlots> slots_;
  uint32_t next_id_ = 1;

  std::atomic<bool> running_{false};
  std::atomic<uint32_t> global_{0};
  std::once_flag started_;
  std::mutex idle_mutex_;
  std::condition_variable idle_signal_;
  std::thread step_thread_;
};

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_SEQUENCER_H_
