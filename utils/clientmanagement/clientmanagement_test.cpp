/*
 * Checks that the free functions for the client manager and the task bar reach the installed
 * object, and do nothing when none is installed. Both are global to the process, so each test sets
 * the state it needs first and removes its fake at the end.
 */
#include "utils/clientmanagement/clientmanagement.h"

#include <gtest/gtest.h>

#include "utils/taskbar/taskbar.h"

namespace utils::clientmanagement {
namespace {

class FakeManager : public ClientManager {
 public:
  int starts = 0;
  base::Result<std::uint32_t> FindClientPrimaryThreadID() override { return 7u; }
  std::shared_ptr<utils::Process> StartClient() override {
    ++starts;
    // An already ended process is enough, as the test only asks for a non-null answer.
    return utils::Process::Exited(0);
  }
};

TEST(ClientManagementTest, WithoutAManagerNothingStarts) {
  InstallClientManager(nullptr);
  EXPECT_EQ(StartClient(), nullptr);
}

TEST(ClientManagementTest, TheInstalledManagerStartsTheClient) {
  auto manager = std::make_shared<FakeManager>();
  InstallClientManager(manager);
  EXPECT_NE(StartClient(), nullptr);
  EXPECT_EQ(manager->starts, 1);
  InstallClientManager(nullptr);
}

class FakeTaskBar : public taskbar::TaskBar {
 public:
  std::vector<std::string> calls;
  void Clear() override { calls.push_back("Clear"); }
  void DisplayNotification(const std::string& t, const std::string& b) override {
    calls.push_back("Notify " + t + "/" + b);
  }
  void SetDownloadUrl(const std::string& url) override { calls.push_back("Url " + url); }
  // Runs the action at once, so the test can see through a flag whether it arrived.
  void SetShutdownAction(std::function<void()> f) override {
    calls.push_back("Action");
    f();
  }
  void SetTaskBarStatus(taskbar::TaskBarStatus s) override {
    calls.push_back("Status " + std::to_string(s));
  }
};

TEST(TaskBarTest, CallsReachTheInstalledItemAndNothingOtherwise) {
  // With no item installed the action must be neither run nor kept: ran is still false after both
  // calls.
  taskbar::InstallTaskBar(nullptr);
  bool ran = false;
  taskbar::SetShutdownAction([&] { ran = true; });
  taskbar::Clear();
  EXPECT_FALSE(ran);

  // The test holds its own reference, so the recorded calls can be read after the item is removed.
  auto item = std::make_shared<FakeTaskBar>();
  taskbar::InstallTaskBar(item);
  taskbar::SetShutdownAction([&] { ran = true; });
  taskbar::SetTaskBarStatus(0);
  taskbar::DisplayNotification("Update", "3.2 is out");
  taskbar::SetDownloadUrl("https://example.test/x");
  taskbar::Clear();
  taskbar::InstallTaskBar(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(item->calls, (std::vector<std::string>{"Action", "Status 0", "Notify Update/3.2 is out",
                                                   "Url https://example.test/x", "Clear"}));
}

}  // namespace
}  // namespace utils::clientmanagement
