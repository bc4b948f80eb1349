// zelhid: lists HID interfaces, runs chunk streams and drives a simulated
// bus through the device access library's C interface.
#include <iostream>

#include "devicelib/tool/zelhid.h"

int main(int argc, char** argv) { return devicelib::tool::RunZelhid(argc, argv, std::cout, std::cerr); }
