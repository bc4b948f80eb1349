/*
 * Checks the simulator's script runner from the outside: driver classes are registered by name,
 * lines go in through a Harness, and the printed text is compared as a whole. A small user client
 * that answers from within the call makes the order of asynchronous result and status visible. The
 * refusal tests need failed parses to come back as errors, while blank lines and comments succeed.
 */
#include "kext/sim/harness.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"

namespace kext::sim {
namespace {

// A user client whose one method (selector 0, one 2060-byte structure)
// answers asynchronously with the record's step count.
class EchoClient final : public kx::UserClient {
 public:
  kx::Status externalMethod(std::uint32_t selector, kx::ExternalMethodArguments* arguments,
                            const kx::ExternalMethodDispatch*, kx::Object*, void*) override {
    // The row allows no scalars and exactly one record, so Echo can read the step count without
    // checking the size itself.
    static const kx::ExternalMethodDispatch kEcho = {&EchoClient::Echo, 0, macro_record::kRecordSize, 0, 0};
    if (selector != 0) return kx::kStatusBadArgument;
    return UserClient::externalMethod(selector, arguments, &kEcho, this, nullptr);
  }

 private:
  static kx::Status Echo(kx::Object* target, void*, kx::ExternalMethodArguments* arguments) {
    auto* self = kx::SafeMetaCast<EchoClient>(target);
    const auto* bytes = static_cast<const std::uint8_t*>(arguments->structureInput);
    std::uint64_t count = bytes[macro_record::kStepCountOffset];
    self->sendAsyncResult64(arguments->asyncReference, kx::kStatusSuccess, &count, 1);
    return kx::kStatusSuccess;
  }
};

std::vector<std::uint8_t> Boot() {
  std::span<const std::uint8_t> d = kx::BootKeyboardDescriptor();
  return {d.begin(), d.end()};
}

TEST(HarnessTest, DriverClassesBringTheirClientAndTick) {
  int ticks = 0;
  RegisterDriverClass("echo", [&ticks](const Environment& environment) -> base::Result<Instance> {
    Instance instance;
    instance.driver = kx::Ref<kx::HidEventDriver>::Adopt(new kx::HidEventDriver());
    instance.driver->setEventSink(environment.sink);
    if (!instance.driver->start(environment.interface)) return instance.driver->startError();
    instance.client = kx::Ref<kx::UserClient>::Adopt(new EchoClient());
    instance.tick = [&ticks, environment] {
      ++ticks;
      // The playback would dispatch here; time is the simulator's.
      environment.sink->KeyboardEvent(environment.clock->AbsoluteTime(), 7, 4, ticks % 2, 0);
    };
    return instance;
  });
  std::ostringstream out;
  base::Result<std::unique_ptr<Harness>> harness = Harness::Create("echo", Boot(), out);
  ASSERT_TRUE(harness.ok()) << harness.error.message();
  std::istringstream script(
      "call 0 - macro key 7 4 1; delay 5; key 7 4 0\n"
      "call 0 1\n"
      "advance 2\n");
  base::Error error = harness.value->RunScript(script);
  ASSERT_TRUE(error.ok()) << error.message();
  // The macro has three steps (key down, delay, key up), hence "async 0x0 3", and Echo sends it
  // before returning, so it precedes its status. The second call passes a scalar where the row
  // allows none and gets only a status. The two ticks dispatch 1 % 2 = 1 and 2 % 2 = 0, a press
  // and then a release.
  EXPECT_EQ(out.str(), "async 0x0 3\nstatus 0x0\nstatus 0xe00002c7\nkey 7 4 1\nkey 7 4 0\n");
  EXPECT_EQ(ticks, 2);
  // Two steps of one millisecond each.
  EXPECT_EQ(harness.value->clock().NowMicroseconds(), 2000u);
}

TEST(HarnessTest, RefusesUnknownClassesCommandsAndBadNumbers) {
  std::ostringstream out;
  EXPECT_TRUE(Harness::Create("nonesuch", Boot(), out).error.failed());
  base::Result<std::unique_ptr<Harness>> harness = Harness::Create("hid", Boot(), out);
  ASSERT_TRUE(harness.ok());
  // The lines fail for different reasons, such as half a byte, a digit that is not hexadecimal, a
  // missing field and an unknown macro step.
  for (const char* line : {"jump", "report 0", "report zz", "advance x", "call", "call 1", "call x -",
                           "call 1 1,y", "call 1 - 0g", "call 1 - macro dance"}) {
    EXPECT_TRUE(harness.value->RunLine(line).failed()) << line;
  }
  EXPECT_TRUE(harness.value->RunLine("   ").ok());
  EXPECT_TRUE(harness.value->RunLine("# a comment").ok());
}

TEST(HarnessTest, HexAllowsSpacesOnly) {
  EXPECT_EQ(ParseHex("0a 0B\tff").value, (std::vector<std::uint8_t>{0x0A, 0x0B, 0xFF}));
  EXPECT_TRUE(ParseHex("0a0").error.failed());
  // The "0x" prefix is refused because x is no hexadecimal digit.
  EXPECT_TRUE(ParseHex("0x0a").error.failed());
  EXPECT_TRUE(ParseHex("").value.empty());
}

}  // namespace
}  // namespace kext::sim
