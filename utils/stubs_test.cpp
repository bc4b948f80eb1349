/*
 * Pins down what the global service pointers answer: the pipe and registry stubs give empty values
 * with fixed error texts, the single-instance stub says yes and logs, and Initialize puts concrete
 * models behind the pointers. The calls go through the same globals that other code uses, so the
 * tests share process-wide state.
 */
#include "utils/stubs.h"

#include <gtest/gtest.h>

#include <set>

#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "utils/services.h"

namespace utils {
namespace {

TEST(Stubs, FixedAnswers) {
  auto pipe = PipeCmd->Write("\\\\.\\pipe\\x", {1, 2});
  EXPECT_EQ(pipe.message(), "PipeCmd.Write not implemented on Darwin");
  auto output = PipeCmd->WriteWithOutput("p", {1});
  EXPECT_TRUE(output.value.empty());
  EXPECT_EQ(output.error.message(), "PipeCmd.WriteWithOutput not implemented on Darwin");

  EXPECT_FALSE(Registry->CheckRegistryHKLM("SOFTWARE\\Vendor"));
  // The braced list needs one element type, so both getters must keep the same signature.
  for (auto read : {&IRegistry::GetStringValueHKCU, &IRegistry::GetStringValueHKLM}) {
    auto value = (Registry->*read)("SOFTWARE\\Vendor", "Path");
    EXPECT_EQ(value.value, "");
    EXPECT_EQ(value.error.message(), "Windows Registry functions not supported on Darwin");
  }
}

TEST(Stubs, SingleInstanceSaysYesAndLogsBelowDebug) {
  auto recording = std::make_shared<logger::RecordingWriter>();
  // Filters are process-wide: closing them first keeps other writers out, and closing them again
  // below detaches the recorder, which the test's own pointer keeps readable.
  logger::CloseAllFilters();
  logger::AddFilter("rec", logger::Level::kFinest, recording);
  EXPECT_TRUE(SingleInstance->IsSingleInstance(true));
  EXPECT_TRUE(SingleInstance->IsSingleInstance(false));
  logger::CloseAllFilters();
  ASSERT_EQ(recording->records().size(), 2u);
  EXPECT_EQ(recording->records()[0].level, logger::Level::kFine);
  EXPECT_EQ(recording->records()[0].message, "IsSingleInstance is not yet implemented on Mac\n");
}

TEST(Services, InitializeInstallsThePlatformServicesAndSeedsTheGenerator) {
  Initialize();
  EXPECT_NE(dynamic_cast<LinuxClipboardModel*>(Clipboard), nullptr);
  EXPECT_NE(dynamic_cast<ExecModel*>(Exec), nullptr);
  EXPECT_NE(dynamic_cast<UtilsModel*>(IOUtils), nullptr);
  EXPECT_NE(dynamic_cast<SchedulerModel*>(Scheduler), nullptr);
  EXPECT_NE(dynamic_cast<TimeUtilsModel*>(TimeUtils), nullptr);
  std::set<std::int64_t> seen;
  // With an even generator, a given value is missed in 1000 draws with probability 0.9^1000, so
  // expecting all ten is stable.
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t v = RandIntn(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(RandIntn(0), 0);
  EXPECT_EQ(RandIntn(-3), 0);
}

}  // namespace
}  // namespace utils
