/*
 * Decodes each raw report into a set of keys for the macro layer, then passes the untouched report
 * to the base class for parsing.
 */
#include "kext/vd_keyboard.h"

namespace kext {

namespace rf = report_forms;

void VDKeyboard::handleInterruptReport(std::uint64_t timestamp, std::span<const std::uint8_t> report,
                                       kx::ReportType type, std::uint32_t reportId) {
  if (driverReady()) {
    // The id byte would otherwise be read as the modifier byte.
    std::span<const std::uint8_t> keys = report;
    if (reportId != 0 && !keys.empty()) keys = keys.subspan(1);
    rf::ExtKeyboardReport current;
    if (keys.size() == sizeof(rf::ExtKeyboardReport)) {
      current = rf::ExtKeyboardReportFromBytes(keys.first<sizeof(rf::ExtKeyboardReport)>());
    } else {
      current = rf::ConvertKeyboardReportToExtKeyboardReport(rf::KeyboardReportFromBytes(keys));
    }
    // This comes before the base call, so trigger recognition has already filtered the keys when
    // the report's events are dispatched.
    KeyboardReportArrived(current);
  }
  ZELHIDEventDriver::handleInterruptReport(timestamp, report, type, reportId);
}

}  // namespace kext
