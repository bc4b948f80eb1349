/*
 * Plays named frame sequences to HID devices by patching bytes of a template report and handing it
 * to a write function. A step, from the step thread or Tick, only counts pending work;
 * ProcessPending does the write later, on the sequence's own worker or from Work when threads are
 * off. The flags and step counts pass between threads as atomics, while the frame and pass
 * counters are guarded by the sequence's own mutex_. The slots have a separate lock, which is
 * released before a worker is joined or an end callback runs.
 */
#include "devicelib/share/src/sequencer.h"

#include <cstring>

#include "devicelib/share/src/hid_lib.h"

namespace devicelib {

// ---------------------------------------------------------------- Sequence

Sequence::Sequence(uint32_t id, std::string name, uint32_t handle, uint32_t protocol, uint32_t repeat,
                   std::vector<uint8_t> template_bytes, std::vector<uint16_t> rewrite, std::vector<uint8_t> frames)
    : id_(id),
      name_(std::move(name)),
      handle_(handle),
      protocol_(protocol),
      repeat_(static_cast<uint8_t>(repeat & 0xFF)),
      template_(std::move(template_bytes)),
      rewrite_(std::move(rewrite)),
      frames_(std::move(frames)),
      frame_size_(rewrite_.front()),
      frame_count_(static_cast<uint32_t>(frames_.size() / rewrite_.front())) {}

Sequence::~Sequence() {
  quit_.store(true);
  WakeWorker();
  if (worker_.joinable()) {
    // The worker holds a reference to its sequence, so the last one may go on the worker itself. A
    // thread cannot join itself, hence the detach.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

bool Sequence::Step(uint32_t global) {
  if (!running_.load()) return false;
  pending_.fetch_add(1);
  if (repeat_ != kRepeatForever) return false;
  // Endless sequences take their frame from the shared counter, so those of equal length stay in
  // phase: counter 7 with 5 frames gives frame 2. The result tells the caller that the counter is
  // being followed.
  global_position_.store(global % frame_count_);
  return true;
}

// After the frame size, rewrite_ holds pairs of template offset and offset within the frame. With
// {3, 5, 0, 6, 2} and frame 2, the base is 6, so template byte 5 takes frames_[6] and byte 6 takes
// frames_[8]. An unpaired last value is ignored. Patches stay in the template, so bytes that no
// pair names keep their value.
bool Sequence::PatchLocked(uint32_t frame) {
  if (rewrite_.size() <= 1) return true;
  uint64_t base = static_cast<uint64_t>(frame) * frame_size_;
  for (size_t i = 1; i + 1 < rewrite_.size(); i += 2) {
    uint64_t target = rewrite_[i];
    uint64_t source = base + rewrite_[i + 1];
    if (target >= template_.size() || base >= frames_.size() || source >= frames_.size()) return false;
    template_[target] = frames_[source];
  }
  return true;
}

// Returns true at the end of each pass, not just the last. The write runs under mutex_, so the
// write function must not start this same sequence; the end callback is left to the caller, after
// the lock is released.
bool Sequence::ProcessPending(const SequenceWriter& write) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Cleared even when the sequence is stopped; otherwise Due would stay true and the worker would
  // never go idle.
  uint32_t pending = pending_.exchange(0);
  if (pending == 0 || !running_.load()) return false;
  bool patched = PatchLocked(current_frame_);
  bool ended = false;
  if (repeat_ == kRepeatForever) {
    uint32_t position = global_position_.load();
    if (position < current_frame_) ended = true;  // the global position wrapped
    current_frame_ = position;
  } else {
    // A repeat of 0 plays once, like 1.
    uint32_t passes = repeat_ == 0 ? 1 : repeat_;
    // Steps that piled up are taken in one jump, so a late worker skips frames and keeps the pace.
    // An overshoot at the end is dropped: the next pass starts at frame 0.
    current_frame_ += pending;
    if (current_frame_ >= frame_count_) {
      ++pass_;
      if (pass_ < passes) {
        current_frame_ = 0;
      } else {
        running_.store(false);
      }
      ended = true;
    }
  }
  if (running_.load() && patched) {
    write(handle_, protocol_, template_.data(), static_cast<uint32_t>(template_.size()));
  }
  return ended;
}

// The clock and the callback slot are held by reference, so both must outlive the worker; the
// write function is copied.
void Sequence::StartWorker(std::shared_ptr<Sequence> self, Clock& clock, const SequenceWriter& write,
                           CallbackSlot<SequencerEndCallback>& on_end) {
  // The worker keeps its sequence alive: deleted from its own end callback,
  // the sequence goes when the worker ends.
  worker_ = std::thread([self = std::move(self), &clock, write, &on_end] {
    while (!self->quit_.load()) {
      self->WaitUntilDue(clock);
      // Quit can arrive during either wait, so it is checked after each one before anything is
      // written.
      if (self->quit_.load()) break;
      clock.SleepMillis(kWorkerPollMillis);
      if (self->quit_.load()) break;
      if (self->ProcessPending(write) && !ProcessExiting()) on_end.Call(self->id_);
    }
  });
}

void Sequence::Run() {
  running_.store(true);
  WakeWorker();
}

bool Sequence::Due() const { return quit_.load() || running_.load() || pending_.load() != 0; }

// The flags change without idle_mutex_. Passing through the lock ensures that a waiter has either
// seen the new value or is already waiting for the signal; without it the wake could fall between
// its check and its wait.
void Sequence::WakeWorker() {
  { std::lock_guard<std::mutex> hold(idle_mutex_); }
  idle_signal_.notify_all();
}

void Sequence::WaitUntilDue(Clock& clock) {
  std::unique_lock<std::mutex> lock(idle_mutex_);
  while (!clock.WaitFor(lock, idle_signal_, kIdleWaitMicros, [this] { return Due(); })) {
  }
}

// Called from the sequence's own end callback, this skips the join and the loop ends once the
// callback returns.
void Sequence::Quit() {
  running_.store(false);
  quit_.store(true);
  WakeWorker();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// ---------------------------------------------------------------- Sequencer

Sequencer::Sequencer(Clock& clock, SequenceWriter write, bool threads)
    : clock_(clock), write_(std::move(write)), threads_(threads) {}

// The step thread goes first so that nothing steps the slots any more. They are then emptied under
// the lock but joined outside it, since an end callback may need that lock to finish.
Sequencer::~Sequencer() {
  running_.store(false);
  WakeStepThread();
  if (step_thread_.joinable()) step_thread_.join();
  std::array<std::shared_ptr<Sequence>, kSequenceSlots> slots;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    slots.swap(slots_);
  }
  for (auto& sequence : slots) {
    if (sequence) sequence->Quit();
  }
}

// Without threads no time passes by itself: the caller drives everything through Tick and Work.
// Repeated calls start just one step thread.
void Sequencer::Initialize() {
  running_.store(true);
  if (!threads_) return;
  std::call_once(started_, [this] { step_thread_ = std::thread([this] { StepLoop(); }); });
}

void Sequencer::SetCallback(SequencerEndCallback on_end) { on_end_.Set(on_end); }

uint32_t Sequencer::NewSequence(const char* name, uint32_t handle, uint32_t protocol, uint32_t repeat,
                                const uint8_t* template_bytes, uint32_t template_length, const uint16_t* rewrite,
                                uint32_t rewrite_count, const uint8_t* frames, uint32_t frames_length) {
  // Refused forms create nothing: no frame size, nothing to write, no frame.
  if (name == nullptr || template_bytes == nullptr || template_length == 0 || rewrite == nullptr ||
      rewrite_count == 0 || rewrite[0] == 0 || frames == nullptr || frames_length < rewrite[0]) {
    // The constructor divides by rewrite[0] and Step by the frame count, so neither may be 0.
    return SEQUENCER_ERR_BAD_ARGUMENTS;
  }
  std::shared_ptr<Sequence> sequence;
  std::shared_ptr<Sequence> replaced;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t id = next_id_++;
    sequence = std::make_shared<Sequence>(id, std::string(name), handle, protocol, repeat,
                                          std::vector<uint8_t>(template_bytes, template_bytes + template_length),
                                          std::vector<uint16_t>(rewrite, rewrite + rewrite_count),
                                          std::vector<uint8_t>(frames, frames + frames_length));
    std::shared_ptr<Sequence>* slot = nullptr;
    for (auto& candidate : slots_) {
      // A sequence of the same name is replaced in its slot under a new id, so this works even
      // when all slots are taken.
      if (candidate && candidate->name() == sequence->name()) slot = &candidate;
    }
    if (slot == nullptr) {
      for (auto& candidate : slots_) {
        if (!candidate) {
          slot = &candidate;
          break;
        }
      }
    }
    if (slot == nullptr) return SEQUENCER_ERR_NO_SLOT;
    replaced = std::move(*slot);
    if (replaced) replaced->running_.store(false);
    // Set before the worker starts, so a new sequence plays at once without StartSequence.
    sequence->running_.store(true);
    if (threads_) sequence->StartWorker(sequence, clock_, write_, on_end_);
    *slot = sequence;
  }
  // Joined outside the slot lock: its end callback may be waiting for it.
  if (replaced) replaced->Quit();
  WakeStepThread();
  return sequence->id();
}

uint32_t Sequencer::DeleteSequence(uint32_t id) {
  std::shared_ptr<Sequence> gone;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& slot : slots_) {
      if (slot && slot->id() == id) {
        gone = std::move(slot);
        break;
      }
    }
  }
  if (!gone) return SEQUENCER_ERR_UNKNOWN_ID;
  gone->Quit();
  return 0;
}

std::shared_ptr<Sequence> Sequencer::Find(uint32_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& slot : slots_) {
    if (slot && slot->id() == id) return slot;
  }
  return nullptr;
}

uint32_t Sequencer::StartSequence(uint32_t id) {
  std::shared_ptr<Sequence> sequence = Find(id);
  if (!sequence) return SEQUENCER_ERR_UNKNOWN_ID;
  {
    // Keeps the two resets from mixing with a ProcessPending that is under way.
    std::lock_guard<std::mutex> hold(sequence->mutex_);
    if (sequence->running_.load()) return SEQUENCER_ERR_RUNNING;
    sequence->current_frame_ = 0;
    sequence->pass_ = 0;
    sequence->Run();
  }
  WakeStepThread();
  return 0;
}

uint32_t Sequencer::ResumeSequence(uint32_t id) {
  std::shared_ptr<Sequence> sequence = Find(id);
  if (!sequence) return SEQUENCER_ERR_UNKNOWN_ID;
  // Unlike StartSequence, this leaves the frame and pass counters alone, so a finite sequence goes
  // on where it stopped.
  if (sequence->running_.exchange(true)) return SEQUENCER_ERR_RUNNING;
  sequence->WakeWorker();
  WakeStepThread();
  return 0;
}

uint32_t Sequencer::StopSequence(uint32_t id) {
  std::shared_ptr<Sequence> sequence = Find(id);
  if (!sequence) return SEQUENCER_ERR_UNKNOWN_ID;
  if (!sequence->running_.exchange(false)) return SEQUENCER_ERR_NOT_RUNNING;
  return 0;
}

uint32_t Sequencer::StopDevice(uint32_t handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& slot : slots_) {
    if (slot && slot->handle() == handle) slot->running_.store(false);
  }
  return 0;
}

size_t Sequencer::SequenceCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t count = 0;
  for (auto& slot : slots_) count += slot ? 1 : 0;
  return count;
}

// One step without sleeping. The counter falls back to 0 once no endless sequence runs, so the
// next one to start begins at its first frame.
void Sequencer::Tick() {
  bool follows = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t global = global_.load();
    for (auto& slot : slots_) {
      if (slot && slot->Step(global)) follows = true;
    }
  }
  global_.store(follows ? global_.load() + 1 : 0);
}

void Sequencer::Work() {
  // Copies of the pointers let the callbacks add or delete sequences without a deadlock or a
  // dangling slot.
  std::vector<std::shared_ptr<Sequence>> present;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& slot : slots_) {
      if (slot) present.push_back(slot);
    }
  }
  for (auto& sequence : present) {
    if (sequence->ProcessPending(write_)) on_end_.Call(sequence->id());
  }
}

bool Sequencer::AnyRunning() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& slot : slots_) {
    if (slot && slot->running()) return true;
  }
  return false;
}

void Sequencer::WakeStepThread() {
  { std::lock_guard<std::mutex> hold(idle_mutex_); }
  idle_signal_.notify_all();
}

void Sequencer::StepLoop() {
  while (running_.load()) {
    {
      // No sequence runs: every step would be empty and the counter stays
      // at 0, so sleep until one starts.
      std::unique_lock<std::mutex> lock(idle_mutex_);
      // AnyRunning takes mutex_ while idle_mutex_ is held. WakeStepThread must therefore be called
      // only after mutex_ is released, or the two threads could block each other.
      while (!clock_.WaitFor(lock, idle_signal_, kIdleWaitMicros, [this] { return !running_.load() || AnyRunning(); })) {
      }
    }
    if (!running_.load()) break;
    bool follows = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      uint32_t global = global_.load();
      for (auto& slot : slots_) {
        if (slot && slot->Step(global)) follows = true;
      }
    }
    // The counter moves after the sleep, so each value lasts for one full step.
    clock_.SleepMillis(kGlobalStepMillis);
    global_.store(follows ? global_.load() + 1 : 0);
  }
}

}  // namespace devicelib
