// One keyboard report into an engine instance on Linux, its uinput bytes
// out of a socket and through the decoder: the path of every keystroke.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/linux/uinput_stream.h"
#include "kext/vd_keyboard.h"

namespace {

using namespace kext;

void BM_ReportToUinputBytes(benchmark::State& state) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one read below returns the bytes of one write by
  // the sink.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  linux::UinputSink sink(fds[0]);
  kx::DeferredThreadFactory threads;
  std::span<const std::uint8_t> descriptor = kx::BootKeyboardDescriptor();
  kx::Ref<kx::HidInterface> interface = kx::HidInterface::Create({descriptor.begin(), descriptor.end()});
  auto driver = kx::Ref<VDKeyboard>::Adopt(new VDKeyboard());
  driver->setEventSink(&sink);
  driver->setThreadFactory(&threads);
  driver->init();
  driver->start(interface.get());
  const std::array<std::uint8_t, 8> down = {0, 0, 0x04, 0, 0, 0, 0, 0};
  const std::array<std::uint8_t, 8> up = {};
  std::uint8_t bytes[256];
  std::size_t lines = 0;
  bool pressed = false;
  // Each pass sends the opposite of the previous report, key 0x04 down and then all keys up, so no
  // two neighbouring reports are equal. The read blocks until the sink has written, so the loop
  // relies on every report producing output.
  for (auto _ : state) {
    pressed = !pressed;
    driver->handleInterruptReport(0, pressed ? down : up, kx::ReportType::kInput, 0);
    ssize_t length = ::read(fds[1], bytes, sizeof bytes);
    lines += linux::DecodeInputEvents({bytes, static_cast<std::size_t>(length > 0 ? length : 0)}).size();
  }
  // Using the count keeps the compiler from dropping the decoding as dead work.
  benchmark::DoNotOptimize(lines);
  // The driver holds a pointer to the sink, which writes to fds[0], so its reference is dropped
  // before the sockets close.
  driver = nullptr;
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_ReportToUinputBytes);

}  // namespace
