// The native bodies of the declaration forms (registered by
// RegisterLanguage, registration.h). Each takes the argument list (values
// for a primitive, expressions for a special form) and the calling
// environment, and returns a value and an error.
#ifndef ZEL_DEVICE_SUPPORT_FORMS_H_
#define ZEL_DEVICE_SUPPORT_FORMS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace device::support {

using FormResult = base::Result<ostrum::Data*>;
using Env = ostrum::SymbolTableFrame;

// Device level.
FormResult DefDevice(ostrum::Data* args, Env* env);
FormResult DefInclude(ostrum::Data* args, Env* env);
FormResult DefInit(ostrum::Data* args, Env* env);
FormResult DefShutdown(ostrum::Data* args, Env* env);
FormResult DefUsagePage(ostrum::Data* args, Env* env);
FormResult DefUsage(ostrum::Data* args, Env* env);

// Structures.
FormResult DefStruct(ostrum::Data* args, Env* env);
FormResult DefOutgoing(ostrum::Data* args, Env* env);
FormResult DefIncoming(ostrum::Data* args, Env* env);
FormResult DefCommon(ostrum::Data* args, Env* env);
FormResult DefAligned(ostrum::Data* args, Env* env);
FormResult DefUnaligned(ostrum::Data* args, Env* env);
FormResult DefDerivedStruct(ostrum::Data* args, Env* env);
FormResult DefConstantReplacement(ostrum::Data* args, Env* env);
FormResult DefFieldsFromStruct(ostrum::Data* args, Env* env);

// Fields and their options.
FormResult DefField(ostrum::Data* args, Env* env);
FormResult DefConstant(ostrum::Data* args, Env* env);
FormResult DefRange(ostrum::Data* args, Env* env);
FormResult DefExcluding(ostrum::Data* args, Env* env);
FormResult DefValues(ostrum::Data* args, Env* env);
FormResult DefSize(ostrum::Data* args, Env* env);
FormResult DefRepeat(ostrum::Data* args, Env* env);
FormResult DefDeferredValidation(ostrum::Data* args, Env* env);
FormResult DefToJson(ostrum::Data* args, Env* env);
FormResult DefFromJson(ostrum::Data* args, Env* env);

// ---- Shared helpers ----------------------------------------------------------

// Integer and float cells are numeric.
bool IsNumeric(const ostrum::Data* d);
// The low 32 bits of the integer value (a float truncated toward zero).
std::uint32_t Uint32Of(const ostrum::Data* d);
// The failure of a form that acts on the device being declared when there
// is none.
FormResult NoDeviceError(std::string_view form, Env* env);

// ---- Include ---------------------------------------------------------------

// Where `include` finds description files (the device specifications
// folder), and how it opens encrypted ones: given the full path of an
// ".edevice" file, its plain text or an error. Without a decryptor every
// ".edevice" counts as unreadable and the ".device" file is read.
using DeviceFileDecryptor = std::function<base::Result<std::string>(const std::string& path)>;
void SetDeviceSpecificationsPath(std::string path);
std::string DeviceSpecificationsPath();
void SetDeviceFileDecryptor(DeviceFileDecryptor decryptor);
// The decryptor in use (empty when none is installed).
DeviceFileDecryptor GetDeviceFileDecryptor();

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_FORMS_H_
