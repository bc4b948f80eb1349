/*
 * Keeps macros in a singly linked list with a tail pointer, so appending needs no walk and playing
 * order is insertion order. Removal needs the predecessor, which the caller tracks while walking.
 */
#include "kext/macro_list.h"

#include <algorithm>

namespace kext {

void ZELMacroNode::ResetPlayState() {
  delayElapsed = 0;
  stepIndex = 0;
  repeatCount = 0;
  stopRequested = false;
}

// For example, a claimed count of 300 becomes 256, so an index below the result stays inside the
// steps array.
std::uint32_t UsableStepCount(std::uint32_t stepCount) {
  return std::min<std::uint32_t>(stepCount, macro_record::kMaxSteps);
}

ZELMacroNode* ZELMacroList::AddCopy(const macro_record::ZELMacro& macro) {
  auto* node = new ZELMacroNode{};
  node->macro = macro;
  node->macro.stepCount = UsableStepCount(macro.stepCount);
  if (tail_ == nullptr) {
    // The node is filled in before this store publishes it to a reader that checks the head
    // without the lock.
    head_.store(node, std::memory_order_release);
  } else {
    tail_->next = node;
  }
  tail_ = node;
  return node;
}

ZELMacroNode* ZELMacroList::HasTrigger(const macro_record::MacroEvent* trigger) const {
  if (trigger == nullptr) return nullptr;
  for (ZELMacroNode* node = head(); node != nullptr; node = node->next) {
    if (node->macro.trigger == *trigger && macro_record::PlaybackMode(node->macro.trigger) != macro_record::kPlayPassThrough) {
      return node;
    }
  }
  return nullptr;
}

ZELMacroNode* ZELMacroList::Remove(ZELMacroNode* previous, ZELMacroNode* node) {
  ZELMacroNode* next = node->next;
  if (previous == nullptr) {
    head_.store(next, std::memory_order_release);
  } else {
    previous->next = next;
  }
  // Removing the only node sets the tail to null, which makes the next AddCopy store a new head.
  if (tail_ == node) tail_ = previous;
  delete node;
  return next;
}

void ZELMacroList::Clear() {
  ZELMacroNode* node = head();
  head_.store(nullptr, std::memory_order_release);
  tail_ = nullptr;
  while (node != nullptr) {
    // Read before the delete, since the node is gone afterwards.
    ZELMacroNode* next = node->next;
    delete node;
    node = next;
  }
}

std::size_t ZELMacroList::Size() const {
  std::size_t count = 0;
  for (ZELMacroNode* node = head(); node != nullptr; node = node->next) ++count;
  return count;
}

}  // namespace kext
