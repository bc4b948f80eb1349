// The byte and text conversion primitives of the description language:
// numbers, texts, lists of byte values, bytearrays, association lists and
// JSON text. Each body serves a "-to-" name and its "->" alias
// (registration.cpp).
#ifndef ZEL_DEVICE_SUPPORT_CONVERSION_PRIMS_H_
#define ZEL_DEVICE_SUPPORT_CONVERSION_PRIMS_H_

#include <cstdint>

#include "device/support/forms.h"

namespace device::support {

// The longest buffer bytes-to-string and string-to-bytes make; a length
// outside 0 to this is refused rather than allocated.
inline constexpr std::int64_t kMaxConversionLength = 1 << 20;

FormResult PrimBytesToString(ostrum::Data* args, Env* env);
FormResult PrimStringToBytes(ostrum::Data* args, Env* env);
FormResult PrimAlistToJson(ostrum::Data* args, Env* env);
FormResult PrimJsonToAlist(ostrum::Data* args, Env* env);
FormResult PrimUint32ToBytes(ostrum::Data* args, Env* env);
FormResult PrimUint32ToUint8Bytes(ostrum::Data* args, Env* env);
FormResult PrimUint32ToUint16Bytes(ostrum::Data* args, Env* env);
FormResult PrimUint16FromBytes(ostrum::Data* args, Env* env);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_CONVERSION_PRIMS_H_
