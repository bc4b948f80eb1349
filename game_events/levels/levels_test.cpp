/*
 * Starts the interpreter, binds the level names, then evaluates each name in an environment
 * created below the global one, which shows that lookup climbs to the parent and finds an integer
 * cell with the expected number. The range check is tried on both sides of each edge: -1 and 6
 * fail, 0 and 5 pass.
 */
#include "game_events/levels/levels.h"

#include <gtest/gtest.h>

#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"

namespace game_events::levels {
namespace {

TEST(LevelsTest, TheSixNamesReadAsTheirNumbersBelowTheGlobalEnvironment) {
  ostrum::Initialize();
  Initialize();
  ostrum::SymbolTableFrame* below = ostrum::NewSymbolTableFrameBelow(ostrum::Global, "LEVELS-TEST");
  const std::pair<const char*, const char*> rows[] = {
      {"Hax0rLevel", "0"},        {"UserGameSpecificLevel", "1"}, {"GameSpecificLevel", "2"},
      {"BuiltinGameSpecificLevel", "3"}, {"UserDefaultLevel", "4"},     {"SystemDefaultLevel", "5"},
  };
  for (const auto& [name, number] : rows) {
    base::Result<ostrum::Data*> r = ostrum::ParseAndEvalInEnvironment(name, below);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(ostrum::TagOf(r.value), ostrum::IntegerType) << name;
    EXPECT_EQ(ostrum::String(r.value), number) << name;
  }
  EXPECT_FALSE(IsValidLevel(-1));
  EXPECT_FALSE(IsValidLevel(6));
  EXPECT_TRUE(IsValidLevel(0) && IsValidLevel(5));
}

}  // namespace
}  // namespace game_events::levels
