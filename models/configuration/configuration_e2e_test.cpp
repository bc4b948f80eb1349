// End to end: the real zel3core on a fresh default database with the
// simulated mouse and keyboard of the development scenario. The first start
// gives each device its factory set and writes the mouse's Default to the
// bus; a second start creates nothing; neither logs an error.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/database.h"
#include "testing/e2e/service.h"

namespace {

using testing::e2e::Query;

class ConfigurationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    scratch_.UseScenario();
    // The mouse's factory settings: a logo colour and brightness.
    ASSERT_EQ(Query(scratch_.database(),
                    R"(update devices set settings = '{"logo":{"color":255,"brightness":50}}' where id = 1)"),
              "");
  }

  std::string Db(const std::string& sql) { return Query(scratch_.database(), sql); }

  // Lines of the console and of errorlog.txt at error level or above.
  std::vector<std::string> ErrorLines(const testing::e2e::Serving& service) {
    std::vector<std::string> lines;
    for (const std::string& text :
         {service.process.Err(), testing::e2e::ReadFile(scratch_.data() / "Logs" / "errorlog.txt")}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.find("[EROR]") != std::string::npos || line.find("[CRIT]") != std::string::npos ||
            line.find("Internal error") != std::string::npos) {
          lines.push_back(line);
        }
      }
    }
    return lines;
  }

  testing::e2e::Scratch scratch_{"zel3core-configuration"};
};

TEST_F(ConfigurationEndToEndTest, AFreshDatabaseGetsEachDevicesFactorySetOnceAndTheDefaultReachesTheBus) {
  auto first = scratch_.StartServing({}, {}, "first");
  ASSERT_FALSE(first->address.empty()) << first->process.Err();
  // Both devices were set up before the server answered.
  EXPECT_EQ(Db("select device_id || ' ' || name || ' mutable=' || mutable || ' active=' || active || ' last=' || "
               "last_deployed from configurations where user_id = 1 order by device_id, name"),
            "1 Default mutable=1 active=1 last=1\n"
            "1 Factory Default mutable=0 active=0 last=0\n"
            "1 Gaming mutable=1 active=0 last=0\n"
            "1 Office mutable=1 active=0 last=0\n"
            "2 Default mutable=1 active=1 last=1\n"
            "2 Factory Default mutable=0 active=0 last=0\n"
            "2 Typing mutable=1 active=0 last=0");
  EXPECT_EQ(Db("select id from configurations where device_id = 1 and name = 'Factory Default'"),
            "8f0e2c4a-3b6d-4e1f-9a7c-5d2b1e0f6a31");
  EXPECT_EQ(Db("select settings from configurations where device_id = 1 and name = 'Default'"),
            R"({"logo":{"color":255,"brightness":50}})");
  // The placeholders of the factory commands now name the new ids.
  const std::string params = R"({"configIds":[")" + Db("select id from configurations where name = 'Gaming'") +
                             R"(",")" + Db("select id from configurations where name = 'Office'") + R"(",")" +
                             Db("select id from configurations where device_id = 1 and name = 'Default'") + R"("]})";
  EXPECT_EQ(Db("select count(*) from zel_commands where params = '" + params + "'"), "2");
  EXPECT_EQ(Db("select count(*) from zel_commands where params like '%#%'"), "0");
  // The Default's logo report (id 18: 0x0000FF, 50 %) reached the mouse.
  EXPECT_NE(testing::e2e::ReadFile(scratch_.bus_log()).find(R"("data":"12ff000032","id":18)"), std::string::npos);
  EXPECT_EQ(ErrorLines(*first), std::vector<std::string>{});
  EXPECT_EQ(first->process.Stop(SIGINT), 0);

  const std::string before = Db("select group_concat(id || user_id, ',') from configurations");
  const std::string commands = Db("select count(*) from zel_commands");
  auto second = scratch_.StartServing({}, {}, "second");
  ASSERT_FALSE(second->address.empty()) << second->process.Err();
  EXPECT_EQ(Db("select group_concat(id || user_id, ',') from configurations"), before);
  EXPECT_EQ(Db("select count(*) from zel_commands"), commands);
  EXPECT_EQ(ErrorLines(*second), std::vector<std::string>{});
  EXPECT_EQ(second->process.Stop(SIGINT), 0);
}

}  // namespace
