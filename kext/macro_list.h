// The driver's macro lists: installed macros waiting for their trigger, and
// macros now playing. Each node owns its own copy of the 2060-byte record
// and the play state of that copy.
//
// A list is changed only under the driver's state lock. The head alone may
// be read without it (Empty()), so that the playback thread can tell an idle
// tick without taking the lock.
#ifndef ZEL_KEXT_MACRO_LIST_H_
#define ZEL_KEXT_MACRO_LIST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kext/macro_record/macro_record.h"

namespace kext {

struct ZELMacroNode {
  macro_record::ZELMacro macro;
  std::uint32_t delayElapsed = 0;  // milliseconds spent in the current delay step
  std::uint32_t stepIndex = 0;     // next step to run
  std::uint32_t repeatCount = 0;
  bool stopRequested = false;
  ZELMacroNode* next = nullptr;

  void ResetPlayState();
};

// A record's step count as the player uses it: never past the record's
// steps, whatever the record claims.
std::uint32_t UsableStepCount(std::uint32_t stepCount);

class ZELMacroList {
 public:
  ZELMacroList() = default;
  ZELMacroList(const ZELMacroList&) = delete;
  ZELMacroList& operator=(const ZELMacroList&) = delete;
  ~ZELMacroList() { Clear(); }

  // Appends a copy with zero play state and its step count held to the
  // record's steps.
  ZELMacroNode* AddCopy(const macro_record::ZELMacro& macro);
  // The first node whose 8 trigger bytes equal the given ones and that is
  // not a pass-through macro; none for a null trigger.
  ZELMacroNode* HasTrigger(const macro_record::MacroEvent* trigger) const;
  // Unlinks `node`, whose predecessor is `previous` (null at the head), and
  // frees it; returns the node that followed it.
  ZELMacroNode* Remove(ZELMacroNode* previous, ZELMacroNode* node);
  void Clear();

  ZELMacroNode* head() const { return head_.load(std::memory_order_relaxed); }
  // Safe without the state lock.
  bool Empty() const { return head_.load(std::memory_order_acquire) == nullptr; }
  std::size_t Size() const;

 private:
  std::atomic<ZELMacroNode*> head_{nullptr};
  ZELMacroNode* tail_ = nullptr;
};

}  // namespace kext

#endif  // ZEL_KEXT_MACRO_LIST_H_
