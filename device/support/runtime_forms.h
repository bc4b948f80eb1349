// The Lisp forms of the running device runtime (registered by
// RegisterLanguage): reads and writes, raw chunk streams, the settings
// cache, sequences, device events and the current declaration's flags.
#ifndef ZEL_DEVICE_SUPPORT_RUNTIME_FORMS_H_
#define ZEL_DEVICE_SUPPORT_RUNTIME_FORMS_H_

#include "device/support/forms.h"

namespace device::support {

FormResult DefWriteToDevice(ostrum::Data* args, Env* env);
FormResult DefRawWriteToDevice(ostrum::Data* args, Env* env);
FormResult DefReadFromDevice(ostrum::Data* args, Env* env);
FormResult DefRawReadFromDevice(ostrum::Data* args, Env* env);
FormResult SetProductId(ostrum::Data* args, Env* env);
FormResult DefOptimize(ostrum::Data* args, Env* env);
FormResult DefRewriteCachedValues(ostrum::Data* args, Env* env);
FormResult DefStopSequence(ostrum::Data* args, Env* env);
FormResult DefResumeSequence(ostrum::Data* args, Env* env);
FormResult DefSerialize(ostrum::Data* args, Env* env);
FormResult DefCached(ostrum::Data* args, Env* env);
FormResult DefFirmwareVersionOf(ostrum::Data* args, Env* env);
FormResult defWriteLogIfDebugLoggingEnabled(ostrum::Data* args, Env* env);
FormResult defBustCache(ostrum::Data* args, Env* env);
FormResult defSupportDirectWrite(ostrum::Data* args, Env* env);
FormResult defSupportKeyBlink(ostrum::Data* args, Env* env);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_RUNTIME_FORMS_H_
