// End to end: the real zel3core on a prepared database whose last deployed
// configuration of the simulated mouse has an on-deploy command launching a
// helper program. The mouse connects at start, the configuration deploys,
// its command reaches the executor, and the helper runs with its arguments;
// an interrupt shuts the executor down and the process ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/e2e/database.h"
#include "testing/e2e/service.h"

namespace {

using namespace std::chrono_literals;

TEST(ExecutorEndToEndTest, AnOnDeployLaunchRunsTheHelperWithItsArgumentsAndTheShutDownEndsCleanly) {
  testing::e2e::Scratch scratch("zel3core-executor");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  scratch.UseInstallTree();
  scratch.UseScenario();

  // The helper writes each argument it receives on a line of its own.
  const std::filesystem::path helper = scratch.root() / "helper";
  testing::e2e::WriteFile(helper,
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                          "mv \"$0.args.tmp\" \"$0.args\"\n");
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  ASSERT_EQ(testing::e2e::Query(
                scratch.database(),
                "insert into applications (id, name, user_id, last_pid) values (5, 'Helper', 1, 812);"
                "insert into zel_commands (id, user_id, command_type, path, params, linked_application_id) values "
                "('launch-helper', 1, 'launch_application', '" +
                    helper.string() +
                    "', 'a  b pid=$PID', 5);"
                    "insert into configurations (id, device_id, user_id, name, last_deployed, settings, "
                    "on_deploy_zel_command_id) values ('mine', 1, 1, 'Mine', 1, '{}', 'launch-helper');"),
            "");

  auto service = scratch.StartServing({"-enableDebugLog"});
  ASSERT_FALSE(service->address.empty()) << service->process.Err();
  const std::filesystem::path args = helper.string() + ".args";
  for (int i = 0; i < 1000 && !std::filesystem::exists(args); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing::e2e::ReadFile(args), "[a]\n[]\n[b]\n[pid=812]\n");
  EXPECT_EQ(testing::e2e::Query(scratch.database(), "select active from configurations where id = 'mine'"), "1");

  EXPECT_EQ(service->process.Stop(SIGINT), 0);
  EXPECT_NE(testing::e2e::ReadFile(scratch.data() / "Logs" / "debuglog.txt")
                .find("Shutting down command binding executor"),
            std::string::npos);
}

}  // namespace
