// Registration of the device description language in the interpreter's
// global environment: its forms and primitives with their arity texts and
// restricted flags, and its constants (protocols, chunk types, platform,
// device-event flags, installation folder).
#ifndef ZEL_DEVICE_SUPPORT_REGISTRATION_H_
#define ZEL_DEVICE_SUPPORT_REGISTRATION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrum/primitive.h"

namespace device::support {

struct LanguageOptions {
  // Bound as APP_INSTALL_PATH.
  std::string install_dir_path;
  // Where `include` opens description files.
  std::string device_specifications_path;
};

// Registers everything, in this order: the sequence forms, APP_INSTALL_PATH,
// the device built-ins, the protocol constants, the chunk-type constants,
// __PLATFORM__, the device-event flags. Call once at start-up, after
// ostrum::Initialize(); a later call binds everything again.
void RegisterLanguage(const LanguageOptions& options);

enum class FormKind { kSpecialForm, kPrimitive };

struct FormSpec {
  std::string_view name;
  FormKind kind;
  std::string_view arity;
  bool restricted;
  ostrum::PrimitiveBody body;
};

// The five sequence forms, then the device built-ins, in registration order.
std::span<const FormSpec> SequenceForms();
std::span<const FormSpec> DeviceBuiltins();

struct IntegerConstant {
  std::string_view name;
  std::int64_t value;
};
std::span<const IntegerConstant> ProtocolConstants();
std::span<const IntegerConstant> ChunkTypeConstants();
std::span<const IntegerConstant> DeviceEventFlags();

// The value of __PLATFORM__. The platform layer of this build stands in for
// the platform the descriptions were written for, so it keeps that name.
inline constexpr std::string_view kPlatformName = "MACOS";

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_REGISTRATION_H_
