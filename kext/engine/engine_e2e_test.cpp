// End to end: the real zel3core on the development scenario, whose mouse and
// keyboard each have a driver engine instance. The last deployed
// configurations of both deploy at start: the keyboard's binds a command (a
// launch of a helper that writes its arguments) to F and a macro to A, the
// mouse's sets the engine's acceleration and smoothing. Keys pressed and a
// movement injected through the bus's control socket come out of the engine
// as the bus log's dispatched events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/database.h"
#include "testing/e2e/service.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyboard = "0x14200000";
constexpr const char* kMouse = "0x14100000";
constexpr int kKeyboardProduct = 0xF002;
constexpr int kMouseProduct = 0xF001;

// Polls (bounded) until the condition holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class EngineEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    scratch_.UseScenario();
    helper_ = scratch_.root() / "helper";
    testing::e2e::WriteFile(helper_,
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                            "mv \"$0.args.tmp\" \"$0.args\"\n");
    ASSERT_EQ(::chmod(helper_.c_str(), 0755), 0);
    // Trigger keys (page 7): 4 is A, 9 is F; the macro types B (5).
    const std::string press = R"(,"page":7,"type":2,"direction":1})";
    ASSERT_EQ(testing::e2e::Query(
                  scratch_.database(),
                  "insert into zel_commands (id, user_id, command_type, path, params) values "
                  "('run-helper', 1, 'launch_application', '" +
                      helper_.string() +
                      "', 'pressed F');"
                      "insert into macros (id, user_id, name, events) values ('type-b', 1, 'B', "
                      R"('[{"type":2,"page":7,"code":5,"extraData":1,"timestamp":0},)"
                      R"({"type":2,"page":7,"code":5,"extraData":0,"timestamp":10}]');)"
                      "insert into configurations (id, device_id, user_id, name, last_deployed, settings) values "
                      "('keys', 2, 1, 'Keys', 1, '{}'), "
                      R"(('pointer', 1, 1, 'Pointer', 1, '{"acceleration":{"step":50,"threshold":10,)"
                      R"("accelerate":1,"level":10},"smoothing":{"factor":0,"threshold":0}}');)"
                      "insert into bindings (config_id, user_id, trigger_data, type, zel_command_id, macro_id, "
                      "playback_options_data) values "
                      R"(('keys', 1, '{"hidCode":9)" +
                      press + R"(', 'zel_command', 'run-helper', '', '{"type":0}'), )" +
                      R"(('keys', 1, '{"hidCode":4)" + press + R"(', 'macro', '', 'type-b', '{"type":0}');)"),
              "");
  }

  std::string Log() const { return testing::e2e::ReadFile(scratch_.bus_log()); }
  // Whether the bus log holds the dispatched event of the product.
  bool Dispatched(int product, const std::string& event) const {
    return Log().find(R"({"event":")" + event + R"(","op":"event","product":)" + std::to_string(product) + "}") !=
           std::string::npos;
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }
  // The scalars of the product's calls of a selector, one text per call.
  std::vector<std::string> Calls(int product, int selector) const {
    std::vector<std::string> calls;
    std::istringstream in(Log());
    const std::string of = R"({"op":"driver","product":)" + std::to_string(product) + R"(,"scalars":)";
    const std::string with = R"(,"selector":)" + std::to_string(selector) + ",";
    for (std::string line; std::getline(in, line);) {
      const std::size_t end = line.find(with);
      if (line.rfind(of, 0) == 0 && end != std::string::npos) calls.push_back(line.substr(of.size(), end - of.size()));
    }
    return calls;
  }

  // Lines of the console and of errorlog.txt at warning level or above.
  std::vector<std::string> WarningLines(const testing::e2e::Serving& service) const {
    std::vector<std::string> lines;
    for (const std::string& text :
         {service.process.Err(), testing::e2e::ReadFile(scratch_.data() / "Logs" / "errorlog.txt")}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.find("[WARN]") != std::string::npos || line.find("[EROR]") != std::string::npos ||
            line.find("[CRIT]") != std::string::npos) {
          lines.push_back(line);
        }
      }
    }
    return lines;
  }

  testing::e2e::Scratch scratch_{"zel3core-engine"};
  std::filesystem::path helper_;
};

TEST_F(EngineEndToEndTest, DeployedBindingsAndMouseSettingsWorkInTheSimulatedDevicesEngineInstances) {
  auto service = scratch_.StartServing();
  ASSERT_FALSE(service->address.empty()) << service->process.Err();
  ASSERT_TRUE(Eventually([&] {
    return testing::e2e::Query(scratch_.database(), "select count(*) from configurations where active = 1 and id in "
                                                    "('keys', 'pointer')") == "2";
  }));
  // Both bindings reached the keyboard's instance (the command binding
  // with its notification switched on), the settings the mouse's.
  ASSERT_TRUE(Eventually([&] {
    return Logged(R"({"async":true,"op":"driver","product":)" + std::to_string(kKeyboardProduct) +
                  R"(,"selector":11})");
  })) << Log();
  ASSERT_TRUE(Eventually([&] { return Calls(kKeyboardProduct, 1).size() >= 2; })) << Log();
  EXPECT_EQ(Calls(kMouseProduct, 5), std::vector<std::string>{"[1,50,1000,2000,3000,4000,5000,6000,7000,8000,9000,10000]"})
      << Log();
  EXPECT_EQ(Calls(kMouseProduct, 3), std::vector<std::string>{"[0]"});
  EXPECT_EQ(Calls(kMouseProduct, 4), std::vector<std::string>{"[0]"});

  // The macro binding: A types B; A's press never reaches the system.
  EXPECT_EQ(scratch_.Control(std::string("input ") + kKeyboard + " 0000040000000000"), "ok");
  EXPECT_EQ(scratch_.Control(std::string("input ") + kKeyboard + " 0000000000000000"), "ok");
  EXPECT_TRUE(Eventually([&] {
    return Dispatched(kKeyboardProduct, "key 7 5 1") && Dispatched(kKeyboardProduct, "key 7 5 0");
  })) << Log();
  EXPECT_TRUE(Dispatched(kKeyboardProduct, "key 7 4 0"));
  EXPECT_FALSE(Dispatched(kKeyboardProduct, "key 7 4 1"));

  // The command binding: F runs the helper through the executor, and F's
  // press is not dispatched either.
  const std::filesystem::path args = helper_.string() + ".args";
  EXPECT_EQ(scratch_.Control(std::string("input ") + kKeyboard + " 0000090000000000"), "ok");
  EXPECT_EQ(scratch_.Control(std::string("input ") + kKeyboard + " 0000000000000000"), "ok");
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(args); })) << service->process.Err();
  EXPECT_EQ(testing::e2e::ReadFile(args), "[pressed]\n[F]\n");
  EXPECT_TRUE(Dispatched(kKeyboardProduct, "key 7 9 0"));
  EXPECT_FALSE(Dispatched(kKeyboardProduct, "key 7 9 1"));
  // Keys without a binding pass as they are.
  EXPECT_EQ(scratch_.Control(std::string("input ") + kKeyboard + " 0000060000000000"), "ok");
  EXPECT_TRUE(Eventually([&] { return Dispatched(kKeyboardProduct, "key 7 6 1"); })) << Log();

  // Ten counts to the right, the first movement (no earlier one: the
  // fastest band, 150 %), come out as 15.
  EXPECT_EQ(scratch_.Control(std::string("input ") + kMouse + " 000a000000000000"), "ok");
  EXPECT_TRUE(Eventually([&] { return Dispatched(kMouseProduct, "pointer 15 0 0"); })) << Log();

  EXPECT_EQ(WarningLines(*service), std::vector<std::string>{});
  EXPECT_EQ(service->process.Stop(SIGINT), 0);
}

}  // namespace
