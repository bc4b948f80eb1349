// Arbitrary descriptors and reports into the descriptor parser and the
// report reader: none may crash, read out of bounds or loop without end.
// Input: a 16-bit little-endian descriptor length, the descriptor, then
// reports, each a length byte and its bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kext/kx/event_sink.h"
#include "kext/kx/hid_event_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kext::kx;
  if (size < 2) return 0;
  std::size_t length = data[0] | (std::size_t{data[1]} << 8);
  data += 2;
  size -= 2;
  if (length > size) length = size;
  auto interface = HidInterface::Create(std::vector<std::uint8_t>(data, data + length));
  data += length;
  size -= length;

  CountingSink sink;
  auto driver = Ref<HidEventDriver>::Adopt(new HidEventDriver());
  driver->setEventSink(&sink);
  if (!driver->init() || !driver->start(interface.get())) return 0;
  while (size > 0) {
    std::size_t reportLength = data[0];
    ++data;
    --size;
    if (reportLength > size) reportLength = size;
    std::span<const std::uint8_t> report(data, reportLength);
    driver->handleInterruptReport(0, report, ReportType::kInput, driver->ReportIdOf(report));
    data += reportLength;
    size -= reportLength;
  }
  return 0;
}
