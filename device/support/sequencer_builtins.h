// Sequences: device commands that the device access library's sequencer
// plays by itself, step after step. A description prepares one when it is
// loaded: `template` declares the structure whose packed bytes the template
// command carries, `rewrite-instructions` (or its range form) says which
// bytes of the template stream each step replaces by which bytes of the
// current frame, `force-rewrite-apis` names APIs, and `sequence` serialises
// the template command and joins the pieces in a Sequence record.
//
// The pieces find each other by the template's name T, under which each is
// bound in the global environment: T-template, T-instructions,
// T-rewriteApis and T_sequence (underscore). A later binding of a name
// replaces the earlier one.
//
// Instruction bytes, all unsigned 16-bit little-endian: the tuple size F
// (frame bytes consumed per step), then per rule its template index (a byte
// offset into the template stream, whose first chunk header takes indices 0
// to 7) and its data index (a byte offset into the current frame).
#ifndef ZEL_DEVICE_SUPPORT_SEQUENCER_BUILTINS_H_
#define ZEL_DEVICE_SUPPORT_SEQUENCER_BUILTINS_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/support/declarations.h"
#include "device/support/forms.h"
#include "ostrum/data.h"

namespace device::support {

// The suffixes of the four global names, appended to the template name.
inline constexpr std::string_view kTemplateSuffix = "-template";
inline constexpr std::string_view kInstructionsSuffix = "-instructions";
inline constexpr std::string_view kRewriteApisSuffix = "-rewriteApis";
inline constexpr std::string_view kSequenceSuffix = "_sequence";

// The object type text of a wrapped list of texts.
inline constexpr std::string_view kStringListType = "[]string";

// The largest tuple size of `rewrite-instructions-range`: its instruction
// array (2 + 4 × F bytes) must stay describable in 16 bits.
inline constexpr std::int64_t kMaxRangeTupleSize = 16383;

// A list of texts, as `force-rewrite-apis` binds it.
struct StringList {
  GcVector<const ostrum::Text*> Texts;
};

// One sequence, complete when its form returns. Collected, like the
// records of declarations.h: created by `sequence`, read by the device runtime, which writes
// only Id, possibly while other tasks read the record.
struct Sequence {
  // The sequencer's id of the sequence; 0 until the runtime creates it.
  std::atomic<std::uint32_t> Id{0};
  std::uint32_t Protocol = 0;  // of the template command; every step is sent with it
  const ostrum::Text* TemplateName = nullptr;
  const ostrum::Text* SequenceName = nullptr;
  // The API under which the runtime records whether the sequence runs.
  const ostrum::Text* ApiName = nullptr;
  GcVector<std::uint8_t> TemplateBytes;  // the template command's chunk stream
  // The instruction bytes as 16-bit values: F, then template index and data
  // index of each rule.
  GcVector<std::uint16_t> Instructions;
  GcVector<const ostrum::Text*> RewriteApis;  // carried; nothing reads it

  // "Sequence: <name>\n  Template: <template name>\n" on standard output.
  void Dump() const;
};

// ---- Forms (registered by InitSequencerBuiltins) -----------------------------

FormResult DefTemplate(ostrum::Data* args, Env* env);
FormResult DefInstructions(ostrum::Data* args, Env* env);
FormResult DefInstructionsRange(ostrum::Data* args, Env* env);
FormResult DefSequence(ostrum::Data* args, Env* env);
FormResult DefRewriteApis(ostrum::Data* args, Env* env);

// Registers the five forms in the global environment.
void InitSequencerBuiltins();

// ---- Wrapping -------------------------------------------------------------

ostrum::Data* Wrap(Sequence* sequence);
ostrum::Data* Wrap(StringList* texts);
// The record when the cell wraps one of that kind, else null.
Sequence* UnwrapSequence(const ostrum::Data* d);
StringList* UnwrapStringList(const ostrum::Data* d);

// The instruction bytes read as little-endian 16-bit values; an odd last
// byte is ignored.
GcVector<std::uint16_t> InstructionValues(std::span<const std::uint8_t> bytes);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_SEQUENCER_BUILTINS_H_
