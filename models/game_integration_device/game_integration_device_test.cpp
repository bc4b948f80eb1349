/*
 * Runs the name rule over a table of accepted and refused names. Names are std::string, and the
 * one with an embedded NUL is built with length 3, so the check sees the bytes after the NUL.
 */
#include "models/game_integration_device/game_integration_device.h"

#include <gtest/gtest.h>

#include <string>

namespace models::game_integration_device {
namespace {

TEST(NameRule, AcceptsUpperCaseDigitsHyphenAndUnderscoreOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"CSGO", true},        {"STATE-UPDATE", true}, {"GAME_1", true},  {"HEALTH-2", true},
      {"", true},            {"Game", false},        {"A B", false},    {"A.B", false},
      {"\xC3\x84", false},   {"A\nB", false},        {"A/B", false},    {std::string("A\0B", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidEventOrGameName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace models::game_integration_device
