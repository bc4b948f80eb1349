/* The records of the C interface, checked as a C compiler lays them out:
 * the service reads them field by field. */
#include <stddef.h>

#include "devicelib/share/inc/ZELdevice.h"

_Static_assert(sizeof(wchar_t) == 4, "names are 32-bit wide characters");
_Static_assert(offsetof(DeviceInfo, _handle) == 512, "DeviceInfo layout");
_Static_assert(offsetof(DeviceInfo, _versionNumber) == 544, "DeviceInfo layout");
_Static_assert(offsetof(DeviceInfo, _next) == 552, "DeviceInfo layout");
_Static_assert(sizeof(DeviceEvent) == 12, "DeviceEvent layout");
_Static_assert(offsetof(DeviceEvent, _timestamp) == 8, "DeviceEvent layout");
_Static_assert(sizeof(FirmwareFlashingContext) == 8, "FirmwareFlashingContext layout");
