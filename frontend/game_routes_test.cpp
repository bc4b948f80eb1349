/*
 * Checks how a posted JSON value becomes text and when the limit on game registrations refuses a
 * game. The conversion is tested from a table of inputs. The limit runs on a clock that reads a
 * fixture member, so a test moves time by hand and reaches the window's and the cooldown's edges
 * to the second, without sleeping.
 */
#include "frontend/game_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace frontend {
namespace {

using namespace std::chrono_literals;

// Sorting reaches nested objects too. A string loses only its own quoting: the one holding {"k":1}
// comes out as that text and is not parsed again. The refused inputs, the empty one included,
// share one message.
TEST(ConvertJsonToString, ObjectsSortedStringsAsTheyStandOthersRefused) {
  struct Case {
    std::string json;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"d":2.5,"c":"x"}})", true, R"({"a":{"c":"x","d":2.5},"b":1})"},
      {R"({})", true, "{}"},
      {R"("plain text")", true, "plain text"},
      {R"("")", true, ""},
      {R"("{\"k\":1}")", true, R"({"k":1})"},
      {"[1,2]", false, ""},
      {"42", false, ""},
      {"true", false, ""},
      {"null", false, ""},
      {"", false, ""},  // the member was missing
  };
  for (const Case& c : cases) {
    base::Result<std::string> text = convertJsonToString(c.json);
    EXPECT_EQ(text.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(text.value, c.text) << c.json;
    } else {
      EXPECT_EQ(text.error.message(), "passed value not string or JSON object") << c.json;
    }
  }
}

// The limit's clock captures the fixture and reads now_, which is declared before limit_ and so is
// initialised first. The start of 1000 h keeps test times far from the zero time point that
// cooldownEnd_ starts with.
class RegistrationLimitTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  GameRegistrationLimit limit_{[this] { return now_; }};
};

// Distinct names count against the limit, not calls.
TEST_F(RegistrationLimitTest, OneGameManyEventsIsNeverRefused) {
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("ONE")) << i;
}

TEST_F(RegistrationLimitTest, TheFourthGameWithinAMinuteStartsAFiveMinuteCooldownForEveryGame) {
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("A"));
  now_ += 20s;
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("B"));
  now_ += 20s;
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("C"));
  // A is already in the window, so the count stays at three.
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("A"));
  now_ += 20s;  // A's first record is exactly 60 s old: still inside the window
  EXPECT_TRUE(limit_.haveTooManyGamesBeenRegisteredRecently("D"));
  EXPECT_TRUE(limit_.InCooldown());
  // The cooldown began at 60 s and ends at 360 s; at 359 s even A, accepted before, is refused.
  now_ += 299s;
  EXPECT_TRUE(limit_.haveTooManyGamesBeenRegisteredRecently("A"));
  // At 360 s, the deadline itself, the cooldown is already over.
  now_ += 1s;
  EXPECT_FALSE(limit_.InCooldown());
  // Nothing was recorded during the cooldown, and the old records are out
  // of the window.
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("E"));
}

// At 61 s the records of A, B and C have left the window, so D, E and F fill it afresh and G is
// the fourth.
TEST_F(RegistrationLimitTest, RecordsOlderThanTheWindowNoLongerCount) {
  for (const char* game : {"A", "B", "C"}) EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently(game));
  now_ += 61s;
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("D"));
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("E"));
  EXPECT_FALSE(limit_.haveTooManyGamesBeenRegisteredRecently("F"));
  EXPECT_TRUE(limit_.haveTooManyGamesBeenRegisteredRecently("G"));
}

}  // namespace
}  // namespace frontend
