// The ISP report layer's port to real devices: hidapi over hidraw.
#ifndef ZEL_DEVICELIB_LINUX_HIDAPI_ISP_PORT_H_
#define ZEL_DEVICELIB_LINUX_HIDAPI_ISP_PORT_H_

#include <memory>

#include "devicelib/share/src/hid_function.h"

namespace devicelib::linux {

std::unique_ptr<isp::IspPort> MakeHidapiIspPort();

}  // namespace devicelib::linux

#endif  // ZEL_DEVICELIB_LINUX_HIDAPI_ISP_PORT_H_
