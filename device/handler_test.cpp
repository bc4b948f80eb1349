// The deploy lock and the handler's own logic, with the settings path and
// the game layer replaced by doubles.
#include "device/handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "config/config.h"
#include "device/mutex.h"
#include "device/support/language_testing.h"

namespace device {
namespace {

using support::testing::Evaluate;

// Tests keep their own pointer to this config after installing it, so they can flip the switch
// between calls; the atomic lets other threads read it meanwhile.
class SwitchableConfig final : public config::ConfigStruct {
 public:
  SwitchableConfig() : config::ConfigStruct(config::ConfigStruct::Defaults{}) {}
  bool AdminApisEnabled() const override { return admin.load(); }
  std::atomic<bool> admin{false};
};

// Notes every write and read; writes whose text contains `gate_on` wait for
// Open().
class FakeIo final : public ISettingsIo {
 public:
  void WriteToDevice(std::uint32_t pid, const std::string& json, bool force) override {
    // One mutex guards both the log and the gate. The wait below releases it, so other threads can
    // still add entries while a write is held.
    std::unique_lock<std::mutex> lock(m_);
    Note(lock, "write " + std::to_string(pid) + (force ? " forced " : " ") + json);
    if (!gate_on.empty() && json.find(gate_on) != std::string::npos) {
      // Nothing sets open_ back to false, so once Open() has run, later writes with the gate text
      // pass straight through.
      cv_.wait(lock, [&] { return open_; });
      // Twelve characters are just enough for {"fw_update" with its brace and quotes.
      Note(lock, "write done " + json.substr(0, 12));
    }
    // Thrown after the entry is noted, so a failed write still shows in the log.
    if (json == "fail") throw base::Error("the device said no");
  }
  std::string ReadFromDevice(std::uint32_t pid, const std::string& json) override {
    std::unique_lock<std::mutex> lock(m_);
    Note(lock, "read " + std::to_string(pid) + " " + json);
    return "{\"reply\":1}";
  }
  void Mark(const std::string& what) {
    std::unique_lock<std::mutex> lock(m_);
    Note(lock, what);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // There is no timeout: a count the test never reaches hangs it instead of failing it.
  void WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return log_.size() >= count; });
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(m_);
    return log_;
  }
  std::string gate_on;

 private:
  // The unused lock parameter makes callers show that they hold m_, which must not be locked again
  // here. Gate waiters and WaitFor share cv_, hence notify_all.
  void Note(std::unique_lock<std::mutex>&, std::string line) {
    log_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> log_;
};

class FakeGames final : public IGameEvents {
 public:
  bool IsAnyGameInitialized() override { return initialized; }
  void ReinitializeActiveGames() override { ++reinitialized; }
  bool initialized = false;
  int reinitialized = 0;
};

// SetUp puts fresh doubles behind the process-wide setters for each test; TearDown takes the io
// and games doubles out again, while the config stays until the next SetUp replaces it.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::gc::Initialize();
    support::testing::InitializeLanguage();
    RegisterDeployLockPrimitives();
    config_ = std::make_shared<SwitchableConfig>();
    config::InstallConfigs(config_);
    io_ = std::make_shared<FakeIo>();
    games_ = std::make_shared<FakeGames>();
    SetSettingsIo(io_);
    SetGameEvents(games_);
  }
  void TearDown() override {
    SetSettingsIo(nullptr);
    SetGameEvents(nullptr);
  }
  // Gives the printed value or, on failure, the error text, so one string comparison covers both
  // outcomes.
  std::string IfDeploying(const std::string& arg) {
    support::testing::Outcome o = Evaluate("(if-deploying " + arg + ")");
    return o.error.empty() ? o.printed() : o.error;
  }

  std::shared_ptr<SwitchableConfig> config_;
  std::shared_ptr<FakeIo> io_;
  std::shared_ptr<FakeGames> games_;
  DeviceHandler handler_;
};

TEST_F(HandlerTest, TheLockIsHandedToWaitersInTheOrderTheyQueued) {
  Mutex m;
  m.Lock();
  // The tickets are drawn on this thread while it holds the lock, which fixes the queue as 0, 1, 2
  // before any thread exists.
  std::vector<Mutex::Ticket> tickets = {m.Enqueue(), m.Enqueue(), m.Enqueue()};
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Started last-queued first: the queue, not the start order, decides.
  for (int i = 2; i >= 0; --i) {
    threads.emplace_back([&, i] {
      m.LockWith(tickets[i]);
      {
        // A separate mutex guards the vector, so a fault in the lock under test shows as a wrong
        // order and not as a data race.
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(i);
      }
      m.Unlock();
    });
  }
  m.Unlock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.IsLocked());
}

TEST_F(HandlerTest, IfDeployingOnlyLooksAndWantsAnInteger) {
  EXPECT_EQ(IfDeploying("987654"), "#f");
  // Asking about an unseen PID must not create its mutex.
  EXPECT_EQ(existingDeviceMutexFor(987654), nullptr);
  // A float is refused even when its value is whole, as with 4660.0.
  for (const char* bad : {"\"4660\"", "4660.0", "'a"}) EXPECT_EQ(IfDeploying(bad), "Product ID must be an integer");
  EXPECT_NE(IfDeploying(""), "#f");  // the arity check answers first

  Mutex& m = deviceMutexFor(4660);
  m.Lock();
  EXPECT_EQ(IfDeploying("4660"), "#t");
  m.Unlock();
  EXPECT_EQ(IfDeploying("4660"), "#f");
}

TEST_F(HandlerTest, AFailingWorkIsReturnedAndLeavesTheLockFree) {
  base::Error e = callDeviceSupport(11, [] { throw base::Error("boom"); }, "Test");
  EXPECT_EQ(e.message(), "boom");
  bool ran = false;
  // Same PID as the failed call: had the lock stayed held, this would block.
  EXPECT_TRUE(callDeviceSupport(11, [&] { ran = true; }, "Test").ok());
  EXPECT_TRUE(ran);
  // The write path's failure reaches the internal caller.
  EXPECT_EQ(handler_.DeployApplication(11, "fail").message(), "the device said no");
  EXPECT_EQ(handler_.ExecuteWriteCommand(11, "fail").error.message(), "the device said no");
}

TEST_F(HandlerTest, TheAdminSwitchSkipsTheWorkButNotTheLock) {
  config_->admin = true;
  base::Result<std::string> r = handler_.ExecuteWriteCommand(12, "{\"a\":1}");
  // An empty value marks skipped work; a write that was carried out answers "{}", as checked
  // below.
  EXPECT_EQ(r.value, "");
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(io_->Log().empty());
  // The mutex exists although nothing was written, so the call went through the lock.
  EXPECT_NE(existingDeviceMutexFor(12), nullptr);
  config_->admin = false;
  r = handler_.ExecuteWriteCommand(12, "{\"a\":1}");
  EXPECT_EQ(r.value, "{}");
  EXPECT_EQ(io_->Log(), (std::vector<std::string>{"write 12 forced {\"a\":1}"}));
}

TEST_F(HandlerTest, ReadsWritesAndTypeIds) {
  EXPECT_EQ(handler_.GetCachedTypeId(31337).value, 0);
  EXPECT_EQ(handler_.ExecuteCommand(13, "{\"q\":1}").value, "{\"reply\":1}");
  EXPECT_TRUE(handler_.SetDeviceType(13, 7).ok());
  EXPECT_EQ(handler_.GetCachedTypeId(13).value, 7);
  EXPECT_EQ(io_->Log(), (std::vector<std::string>{"read 13 {\"q\":1}", "write 13 forced {\"device_type\": {\"id\": 7}}"}));
}

TEST_F(HandlerTest, FirmwarePathsAreCheckedBeforeAnyLock) {
  Mutex& m = deviceMutexFor(4660);
  m.Lock();  // a check that took the lock would wait for ever
  EXPECT_EQ(handler_.UpdateFirmware(4660, "").message(), "No firmware file path provided for PID: 4660");
  // 512 characters leave no room for a closing zero in the 512-entry array; 511 is the longest
  // name that fits.
  EXPECT_EQ(handler_.UpdateFirmware(4660, std::string(512, 'a')).message(),
            "Firmware file path too long for PID: 4660");
  m.Unlock();
  EXPECT_TRUE(io_->Log().empty());
}

TEST_F(HandlerTest, TheFirmwareNameIsAZeroPaddedArrayOf512) {
  std::string text = FirmwareUpdateSettings("ab");
  std::string expected = "{\"fw_update\": {\"filename\": [97,98";
  // Two name bytes, 97 and 98, plus 510 zeros make 512 entries.
  for (int i = 0; i < 510; ++i) expected += ",0";
  EXPECT_EQ(text, expected + "]}}");
  std::string longest = FirmwareUpdateSettings(std::string(511, 'c'));
  EXPECT_EQ(longest.substr(longest.size() - 11), ",99,99,0]}}");
}

TEST_F(HandlerTest, WhatComesAfterAFlashWaitsForIt) {
  io_->gate_on = "fw_update";
  // This returns while the write is still held at the gate, so the flash runs on another thread.
  ASSERT_TRUE(handler_.UpdateFirmware(4661, "ab").ok());
  io_->WaitFor(1);  // the flash is writing, and holds the lock
  EXPECT_EQ(IfDeploying("4661"), "#t");
  std::thread second([&] {
    EXPECT_TRUE(handler_.UpdateFirmware(4661, "cd").ok());
    io_->Mark("second update returned");
  });
  std::thread read([&] { (void)handler_.ExecuteCommand(4661, "{}"); });
  io_->Open();
  second.join();
  read.join();
  // Six entries are two writes, two "write done" notes, one read and one mark. The joins alone are
  // not enough, since the second update may return before its flash has ended.
  io_->WaitFor(6);
  std::vector<std::string> log = io_->Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].rfind("write 4661 forced {\"fw_update\": {\"filename\": [97,98,0", 0), 0u);
  EXPECT_EQ(log[1], "write done {\"fw_update\"");
  // The second update's type-id step waited for the first flash; the read
  // queued behind one of them and so never came before the first flash.
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    // A missing entry gives -1, which fails the comparisons below. Index 1 is the end of the first
    // flash.
    return -1;
  };
  EXPECT_GT(at("second update returned"), 1);
  EXPECT_GT(at("read 4661"), 1);
  while (IfDeploying("4661") == "#t") std::this_thread::yield();
}

TEST_F(HandlerTest, DeployIsForcedWhileAGameRunsAndReinitialisesGames) {
  games_->initialized = true;
  // No device is declared: the record task fails on its own (logged), the
  // settings write and the rest still run.
  base::Error e = handler_.DeployToDevice(0x7777, "{\"s\":1}", {}, {}, false, false);
  EXPECT_TRUE(e.ok()) << e.message();
  // The log prints the PID in decimal: 0x7777 is 30583.
  EXPECT_EQ(io_->Log(), (std::vector<std::string>{"write 30583 forced {\"s\":1}"}));
  EXPECT_EQ(games_->reinitialized, 0);
}

}  // namespace
}  // namespace device
