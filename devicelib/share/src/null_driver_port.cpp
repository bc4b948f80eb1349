/*
 * Holds the process-wide driver port factory, null until one is set, and implements the lookup
 * that finds no services.
 */
#include "devicelib/share/src/null_driver_port.h"

#include <atomic>

#include "devicelib/share/src/log.h"

namespace devicelib::driver {
namespace {

std::atomic<DriverPortFactory> g_factory{nullptr};

}  // namespace

void SetDriverPortFactory(DriverPortFactory factory) { g_factory.store(factory); }
DriverPortFactory GetDriverPortFactory() { return g_factory.load(); }

bool NullDriverPort::Lookup(const std::string&, std::optional<uint32_t>, std::vector<ServiceId>& services) {
  services.clear();
  // The exchange lets exactly one caller log, even when several threads look up at once.
  if (!warned_.exchange(true)) {
    Log(LogLevel::kWarning, "Driver engine not available: macros, command bindings and mouse settings have no effect");
  }
  return false;
}

}  // namespace devicelib::driver
