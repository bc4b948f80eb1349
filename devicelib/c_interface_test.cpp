// The C interface end to end in process, on a simulated bus chosen through
// DeviceLibSim_UseScenario. The library is process-wide, so one test walks
// the whole life: before initialisation, start, reports, changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/testing_chunks.h"

namespace {

using devicelib::testing::Bytes;
using devicelib::testing::MakeChunk;

// Connection reports gathered by OnConnection. The mutex guards the list and the signal wakes
// WaitForReports, because reports may arrive while the test thread is waiting.
struct Seen {
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<std::pair<uint32_t, uint32_t>> reports;  // (usage, flag)
};
Seen g_seen;

// Copies the two values out during the call, so nothing here relies on the record or the flag
// staying valid afterwards.
void OnConnection(DeviceInfo* record, void* flag) {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  g_seen.reports.emplace_back(record->_usage, *static_cast<uint32_t*>(flag));
  g_seen.signal.notify_all();
}

// Returns the actual count even after the ten seconds run out, so a caller's comparison shows how
// many reports came instead of hanging.
size_t WaitForReports(size_t count) {
  std::unique_lock<std::mutex> hold(g_seen.mutex);
  g_seen.signal.wait_for(hold, std::chrono::seconds(10), [&] { return g_seen.reports.size() >= count; });
  return g_seen.reports.size();
}

struct SequenceEnds {
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<uint32_t> ids;
} g_ends;

void OnSequenceEnd(uint32_t id) {
  std::lock_guard<std::mutex> hold(g_ends.mutex);
  g_ends.ids.push_back(id);
  g_ends.signal.notify_all();
}

struct Commands {
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // (product id or 0, command id)
} g_commands;

// A null record is stored as product id 0, so a command without a device is still recorded.
void OnCommand(DeviceInfo* record, void* id) {
  std::lock_guard<std::mutex> hold(g_commands.mutex);
  g_commands.seen.emplace_back(record ? record->_pid : 0, *static_cast<uint32_t*>(id));
  g_commands.signal.notify_all();
}

// Counts without waiting, which lets the test prove that reports had already arrived at that
// moment.
size_t ReportCount() {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  return g_seen.reports.size();
}

TEST(CInterface, LifeOnTheSimulatedBus) {
  unsetenv("ZEL_HID_SCENARIO");
  Bytes write = MakeChunk(0, {0, 1, 2});

  // Before initialisation there is no HID library.
  EXPECT_EQ(DeviceLib_SetCallback(0, OnConnection), DEVICELIB_ERR_NO_HID_LIBRARY);
  // The handle is the product id times 65536 plus usage page plus usage: 0xffc0 + 1 gives the low
  // half 0xFFC1 under product 0x1702.
  EXPECT_EQ(DeviceLib_Write(0x1702FFC1, 0, write.data(), write.size()), DEVICELIB_ERR_NO_HID_LIBRARY);
  EXPECT_EQ(DeviceLibSim_Unplug(1), DEVICELIB_ERR_NO_HID_LIBRARY);
  DeviceInfo* list = nullptr;
  EXPECT_EQ(DeviceLib_GetDevices(&list), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(DeviceLib_FreeDevices(nullptr), 0u);

  // The call only stores the text, so even broken JSON is accepted. The next call replaces it
  // before anything is loaded.
  EXPECT_EQ(DeviceLibSim_UseScenario("{"), 0u);  // checked when the library starts
  EXPECT_EQ(DeviceLibSim_UseScenario(
                R"({"devices":[{"location":1,"product":"0x1702","usages":[["0xffc0",1],[1,2],[1,6]]}]})"),
            0u);
  EXPECT_EQ(DeviceLib_Initialize(), 0u);
  // A repeated start returns 0 early and keeps the platform already chosen.
  EXPECT_EQ(DeviceLib_Initialize(), 0u);
  EXPECT_EQ(DeviceLibSim_UseScenario("{}"), DEVICELIB_ERR_HID_REFUSED);  // too late

  EXPECT_EQ(DeviceLib_SetCallback(0, OnConnection), 0u);
  // One report for each of the three usages of the device in the scenario.
  EXPECT_EQ(ReportCount(), 3u);  // before SetCallback returned
  EXPECT_EQ(DeviceLib_Write(0x1702FFC1, 0, write.data(), write.size()), 0u);
  EXPECT_EQ(DeviceLib_Write(0x1702FFC1, 0, nullptr, 0), 0u);

  const uint8_t report[] = {1, 2};
  EXPECT_EQ(DeviceLibSim_Input(1, report, sizeof(report)), 0u);
  // No device was placed at location 9, so the bus reports a problem and the call is refused.
  EXPECT_EQ(DeviceLibSim_Input(9, report, sizeof(report)), DEVICELIB_ERR_HID_REFUSED);
  EXPECT_EQ(DeviceLibSim_Unplug(1), 0u);
  // Waiting here before the next plug keeps the removal ahead of the new arrival in the list.
  EXPECT_EQ(WaitForReports(4), 4u);
  EXPECT_EQ(DeviceLibSim_Plug(R"({"location":2,"product":"0x1703","usages":[[1,2]],"driver":true})"), 0u);
  EXPECT_EQ(WaitForReports(5), 5u);
  EXPECT_EQ(DeviceLibSim_Plug("not json"), DEVICELIB_ERR_HID_REFUSED);
  {
    // The block limits the lock. OnConnection takes the same mutex, so holding it across library
    // calls that run the callback could deadlock.
    std::lock_guard<std::mutex> hold(g_seen.mutex);
    // Flag 1 marks an arrival and 0 a removal. Unplugging the device with three usages yields a
    // single removal report, for usage 1, which is why four reports were awaited and not six.
    EXPECT_THAT(g_seen.reports, ::testing::ElementsAre(std::pair(1u, 1u), std::pair(2u, 1u), std::pair(6u, 1u),
                                                       std::pair(1u, 0u), std::pair(2u, 1u)));
  }
  ASSERT_EQ(DeviceLib_GetDevices(&list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->_handle, 0x1703u * 65536 + 2 + 1);
  EXPECT_EQ(list->_next, nullptr);
  EXPECT_EQ(DeviceLib_FreeDevices(list), 0u);
  EXPECT_EQ(DeviceLib_SetCallback(0, nullptr), 0u);

  // A command binding on the simulated driver fires back through kind 5.
  EXPECT_EQ(DeviceLib_SetCallback(5, OnCommand), 0u);
  // The last four bytes hold 42, low byte first, the same command id that is raised below and
  // expected in the callback.
  Bytes binding = MakeChunk(18, {2, 0, 0, 4, 0, 0, 0, 0, 42, 0, 0, 0});
  EXPECT_EQ(DeviceLib_Write(0x1703u * 65536 + 3, 2, binding.data(), binding.size()), 0u);
  EXPECT_EQ(DeviceLibSim_Command(0x1703, 42), 0u);
  EXPECT_EQ(DeviceLibSim_Command(0x1702, 1), DEVICELIB_ERR_HID_REFUSED);  // nothing registered for it
  {
    std::unique_lock<std::mutex> hold(g_commands.mutex);
    // The predicate is tested before sleeping, so a command delivered ahead of this wait is not
    // missed.
    ASSERT_TRUE(g_commands.signal.wait_for(hold, std::chrono::seconds(10), [] { return !g_commands.seen.empty(); }));
    EXPECT_THAT(g_commands.seen, ::testing::ElementsAre(std::pair(0x1703u, 42u)));
  }

  // A one-pass sequence of two frames on the simulated device plays and ends.
  EXPECT_EQ(Sequencer_Initialize(OnSequenceEnd), 0u);
  Bytes templ = MakeChunk(0, {0, 0});
  const uint16_t rewrite[] = {1, 9, 0};
  const uint8_t frames[] = {0x10, 0x20};
  // A rewrite count of 0 is refused, although the same arguments with a count of 3 are accepted
  // next.
  EXPECT_EQ(Sequencer_NewSequence("glow", 0x1703u * 65536 + 3, 0, 1, templ.data(), templ.size(), rewrite, 0, frames,
                                  2),
            SEQUENCER_ERR_BAD_ARGUMENTS);
  uint32_t id = Sequencer_NewSequence("glow", 0x1703u * 65536 + 3, 0, 1, templ.data(), templ.size(), rewrite, 3,
                                      frames, 2);
  // The refused attempt used up no id, so the first accepted sequence gets 1.
  EXPECT_EQ(id, 1u);
  {
    std::unique_lock<std::mutex> hold(g_ends.mutex);
    ASSERT_TRUE(g_ends.signal.wait_for(hold, std::chrono::seconds(20), [] { return !g_ends.ids.empty(); }));
    EXPECT_EQ(g_ends.ids.front(), id);
  }
  // The sequence has already ended by itself, so there is nothing to stop, yet its id stays known
  // until it is deleted.
  EXPECT_EQ(Sequencer_StopSequence(id), SEQUENCER_ERR_NOT_RUNNING);
  EXPECT_EQ(Sequencer_DeleteSequence(id), 0u);
  EXPECT_EQ(Sequencer_DeleteSequence(id), SEQUENCER_ERR_UNKNOWN_ID);
  // Stopping a device succeeds even when no sequence is left on it.
  EXPECT_EQ(Sequencer_StopDevice(0x1703u * 65536 + 3), 0u);
}

}  // namespace

namespace {

// The library links the driver engine and still needs only what a device
// library needs: udev, hidapi, fmt and the C++ runtime (and a sanitizer's
// runtime in a sanitizer build).
TEST(CInterface, SharedLibraryNeedsOnlyItsOwnDependencies) {
  // Without the variable the path is relative, so the test must then run from the directory that
  // holds build.
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  std::string command = "readelf -d " + std::string(dir != nullptr ? dir : "build") + "/lib/libZELdevice.so";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> needed;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = line;
    size_t open = text.find("Shared library: [");
    // The searched text is 17 characters long, so the name starts right after the bracket: "Shared
    // library: [libm.so.6]" yields libm.so.6.
    if (open != std::string::npos) needed.push_back(text.substr(open + 17, text.find(']') - open - 17));
  }
  ASSERT_EQ(pclose(pipe), 0);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(needed.empty());
  for (const std::string& library : needed) {
    bool allowed = false;
    for (const char* prefix : {"libudev.", "libhidapi-hidraw.", "libfmt.", "libstdc++.", "libm.", "libgcc_s.", "libc.",
                               "ld-linux", "libasan.", "libubsan.", "libtsan."}) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The dot in "libm." keeps it from accepting a longer name such as libmount.so.
      allowed = allowed || library.rfind(prefix, 0) == 0;
    }
    EXPECT_TRUE(allowed) << library;
  }
}

}  // namespace
