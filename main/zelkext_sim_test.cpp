// Drives the real zelkext-sim executable on scripts, as a developer does.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the simulator with the arguments on a script given on standard input.
// The shell only redirects streams; every argument here is the test's own.
Outcome RunSim(const std::string& arguments, const std::string& script) {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  std::string binary = std::string(dir != nullptr ? dir : "build") + "/bin/zelkext-sim";
  std::string stem = ::testing::TempDir() + "/zelkext-sim-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  {
    std::ofstream(stem + ".in") << script;
  }
  std::string command = binary + " " + arguments + " <" + stem + ".in >" + stem + ".out 2>" + stem + ".err";
  int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(stem + ".out"), Slurp(stem + ".err")};
  for (const char* suffix : {".in", ".out", ".err"}) std::remove((stem + suffix).c_str());
  return outcome;
}

TEST(ZelkextSim, BootKeyboardPressAndReleaseOfA) {
  Outcome run = RunSim("--descriptor boot-keyboard",
                       "# A down, then nothing down\n"
                       "report 00 00 04 00 00 00 00 00\n"
                       "report 0000000000000000\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "key 7 4 1\nkey 7 4 0\n");
}

TEST(ZelkextSim, MouseMovementIsOnePointerLineAndAWheelStepOneScrollLine) {
  Outcome run = RunSim("--descriptor mouse",
                       "report 00 05 00 fd ff 00 00 00\n"
                       "report 00 00 00 00 00 00 00 01\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pointer 5 -3 0\nscroll 1 0 0\n");
}

TEST(ZelkextSim, BitmapKeyboardAndHexDescriptor) {
  // The 32-byte bitmap keyboard: bit 4 of byte 0 is usage 4, bit 1 of byte 28
  // usage 225 (left shift).
  Outcome bitmap = RunSim("--descriptor bitmap-keyboard",
                          "report 10000000 00000000 00000000 00000000 00000000 00000000 00000000 02000000\n");
  EXPECT_EQ(bitmap.status, 0) << bitmap.err;
  EXPECT_EQ(bitmap.out, "key 7 4 1\nkey 7 225 1\n");

  // A consumer-control descriptor given in hex: one 16-bit array place.
  Outcome consumer = RunSim("--descriptor 050c0901a101150026ff0319002aff03750a95018100c0",
                            "report e900\nreport 0000\n");
  EXPECT_EQ(consumer.status, 0) << consumer.err;
  EXPECT_EQ(consumer.out, "key 12 233 1\nkey 12 233 0\n");
}

TEST(ZelkextSim, CallsPrintTheirStatusAndTimePasses) {
  // The plain driver has no methods of its own: every selector is refused.
  Outcome run = RunSim("", "call 0 1\nadvance 5\ncall 1 - macro trigger key 4 press mode 0; key 7 5 1\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status 0xe00002c7\nstatus 0xe00002c7\n");
}

TEST(ZelkextSim, BadInputIsReportedWithItsLine) {
  Outcome script = RunSim("", "report 00\nreport 0g\n");
  EXPECT_EQ(script.status, 1);
  EXPECT_NE(script.err.find("line 2"), std::string::npos) << script.err;

  Outcome descriptor = RunSim("--descriptor c0", "");
  EXPECT_EQ(descriptor.status, 1);
  EXPECT_NE(descriptor.err.find("end of collection"), std::string::npos) << descriptor.err;

  Outcome usage = RunSim("--bogus", "");
  EXPECT_EQ(usage.status, 2);
}

// The keyboard class: a macro triggered by A (usage 4, on press) with B down,
// a 50 ms delay and B up. "call 0 1" (a ping) marks the time in the output.
TEST(ZelkextSim, KeyboardMacroPlaysOnItsTicksAndHidesItsTrigger) {
  const std::string a = "report 00 00 04 00 00 00 00 00\n";
  const std::string none = "report 00 00 00 00 00 00 00 00\n";
  Outcome run = RunSim("--driver keyboard",
                       "call 1 - macro trigger key 4 press mode 0; key 7 5 1; delay 50; key 7 5 0\n" + a +
                           "call 0 1\nadvance 1\ncall 0 1\nadvance 50\ncall 0 1\nadvance 1\ncall 0 1\n" + none);
  EXPECT_EQ(run.status, 0) << run.err;
  // A's press never shows; B goes down at the first tick; the delay counts
  // the milliseconds between ticks (0 at the first, then 1 each), so it is
  // over at the 51st tick and B goes up at the 52nd; A's release passes.
  EXPECT_EQ(run.out,
            "status 0x0\nstatus 0x0\nkey 7 5 1\nstatus 0x0\nstatus 0x0\nkey 7 5 0\nstatus 0x0\nkey 7 4 0\n");
}

TEST(ZelkextSim, KeyboardToggleStopsARepeatingMacroAtItsRepeatStep) {
  const std::string a = "report 00 00 04 00 00 00 00 00\n";
  const std::string none = "report 00 00 00 00 00 00 00 00\n";
  Outcome run = RunSim("--driver keyboard",
                       "call 1 - macro trigger key 4 press mode 10; key 7 5 1; key 7 5 0; repeat 0\n" + a + none +
                           "advance 4\n" + a + "call 0 1\nadvance 10\n" + none);
  EXPECT_EQ(run.status, 0) << run.err;
  // Ticks 1-4: B down, B up, back to the start, B down. The second press asks
  // the copy to stop: B up, then the repeat step ends it.
  EXPECT_EQ(run.out,
            "status 0x0\nkey 7 4 0\nkey 7 5 1\nkey 7 5 0\nkey 7 5 1\nstatus 0x0\nkey 7 5 0\nkey 7 4 0\n");
}

TEST(ZelkextSim, KeyboardRemapHoldsBUntilAIsReleased) {
  Outcome run = RunSim("--driver keyboard",
                       "call 1 - macro trigger key 4 press; key-remap 1 5\n"
                       "report 00 00 04 00 00 00 00 00\nadvance 5\nreport 00 00 04 00 00 00 00 00\nadvance 5\n"
                       "call 0 1\nreport 00 00 00 00 00 00 00 00\nadvance 5\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status 0x0\nkey 7 5 1\nstatus 0x0\nkey 7 4 0\nkey 7 5 0\n");
}

TEST(ZelkextSim, KeyboardCommandBindingPrintsItsAsyncLineOnce) {
  Outcome run = RunSim("--driver keyboard",
                       "call 11 -\ncall 1 - macro trigger key 4 press; command 7\n"
                       "report 00 00 04 00 00 00 00 00\nadvance 10\nreport 00 00 00 00 00 00 00 00\nadvance 10\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status 0x0\nstatus 0x0\nasync 0x0 7\nkey 7 4 0\n");
}

TEST(ZelkextSim, KeyboardAnswersMouseSelectorsWithoutEffectAndRefusesUnknownOnes) {
  Outcome run = RunSim("--driver keyboard", "call 3 1\ncall 14 -\ncall 2 -\ncall 9 -\ncall 12 -\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status 0x0\nstatus 0xe00002c7\nstatus 0x0\nstatus 0x0\nstatus 0x0\n");
}

TEST(ZelkextSim, MouseAcceleratesAMovementAndKeepsItsExtraButtonsOutOfTriggers) {
  // CPI level 1 = 1000, acceleration step 50 over thresholds 1000 to 10000.
  // 10 counts 4 ms after the previous event: hand speed 2500, factor 110.
  Outcome run = RunSim("--driver mouse --descriptor mouse",
                       "call 7 65536000\ncall 5 1,50,1000,2000,3000,4000,5000,6000,7000,8000,9000,10000\n"
                       "advance 1000\nreport 00 0a 00 00 00 00 00 00\nadvance 4\nreport 00 0a 00 00 00 00 00 00\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // The announcement of the keyboard and consumer pages, then the first
  // event (no previous one: the fastest band, 150 %), then 110 %.
  EXPECT_EQ(run.out, "key 7 0 0\nkey 12 0 0\nstatus 0x0\nstatus 0x0\npointer 15 0 0\npointer 11 0 0\n");
}
}  // namespace
