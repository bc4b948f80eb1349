/*
 * Checks the flag parser through its public calls: the values that land in the bound variables,
 * the flags counted as given, the leftovers, and the exact error and usage texts. The tests share
 * the Flags fixture, which declares its flags in its constructor and binds them to its own
 * members. A fresh fixture is built for each test and each table row, so nothing carries over.
 */
#include "config/types/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config::types {
namespace {

// The set holds pointers to the members beside it, so a fixture is used where it was built; a
// copy's set would still write into the first object.
struct Flags {
  FlagSet set{"zel3core"};
  std::string path;
  std::string env;
  bool debug = false;
  bool on_by_default = true;
  // Declaring already stores the defaults, so path is "/opt/x" before any parse. That is why the
  // rows that fail on their first argument expect the defaults.
  Flags() {
    EXPECT_TRUE(set.String("dataPath", "/opt/x", "The data folder", &path).ok());
    EXPECT_TRUE(set.String("dbEnv", "production", "Which database", &env).ok());
    EXPECT_TRUE(set.Bool("enableDebugLog", false, "Debug logging", &debug).ok());
    EXPECT_TRUE(set.Bool("on", true, "On by default", &on_by_default).ok());
  }
};

// Flattens a list for comparison and for failure messages. The comma depends on the text so far,
// so {"-dataPath", ""} becomes "-dataPath," while a leading empty element leaves no trace.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(FlagSetTest, ParsesTheUsualForms) {
  struct Row {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
    std::string path;
    std::string env;
    bool debug;
    std::string given;
    std::string rest;
  };
  using O = FlagSet::Outcome;
  const Row rows[] = {
      {{}, O::kOk, "", "/opt/x", "production", false, "", ""},
      {{"-dataPath", "/d"}, O::kOk, "", "/d", "production", false, "dataPath", ""},
      {{"--dataPath", "/d"}, O::kOk, "", "/d", "production", false, "dataPath", ""},
      {{"-dataPath=/d=e"}, O::kOk, "", "/d=e", "production", false, "dataPath", ""},
      {{"--dbEnv=test", "-enableDebugLog"}, O::kOk, "", "/opt/x", "test", true, "dbEnv,enableDebugLog", ""},
      {{"-dataPath="}, O::kOk, "", "", "production", false, "dataPath", ""},
      {{"-dataPath", ""}, O::kOk, "", "", "production", false, "dataPath", ""},
      // A boolean takes no separate value: "false" ends the flags.
      {{"-enableDebugLog", "false", "-dbEnv", "x"}, O::kOk, "", "/opt/x", "production", true, "enableDebugLog", "false,-dbEnv,x"},
      {{"-enableDebugLog=F"}, O::kOk, "", "/opt/x", "production", false, "enableDebugLog", ""},
      {{"-enableDebugLog=1"}, O::kOk, "", "/opt/x", "production", true, "enableDebugLog", ""},
      // A value that starts with a dash is still the value.
      {{"-dbEnv", "-x"}, O::kOk, "", "/opt/x", "-x", false, "dbEnv", ""},
      {{"--", "-dbEnv", "x"}, O::kOk, "", "/opt/x", "production", false, "", "-dbEnv,x"},
      {{"file", "-dbEnv", "x"}, O::kOk, "", "/opt/x", "production", false, "", "file,-dbEnv,x"},
      {{"-", "-dbEnv", "x"}, O::kOk, "", "/opt/x", "production", false, "", "-,-dbEnv,x"},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope", "/opt/x", "production", false, "", ""},
      {{"--nope=1"}, O::kError, "flag provided but not defined: -nope", "/opt/x", "production", false, "", ""},
      {{"-dbEnv"}, O::kError, "flag needs an argument: -dbEnv", "/opt/x", "production", false, "", ""},
      {{"-enableDebugLog=yes"}, O::kError, "invalid boolean value \"yes\" for -enableDebugLog: parse error", "/opt/x", "production", false, "", ""},
      {{"---dbEnv", "x"}, O::kError, "bad flag syntax: ---dbEnv", "/opt/x", "production", false, "", ""},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", "/opt/x", "production", false, "", ""},
      {{"-h"}, O::kHelp, "", "/opt/x", "production", false, "", ""},
      {{"--help"}, O::kHelp, "", "/opt/x", "production", false, "", ""},
  };
  for (const Row& row : rows) {
    // Given names pile up over repeated parses of one set, so sharing a set between rows would mix
    // their results.
    Flags f;
    auto result = f.set.Parse(row.args);
    std::string where = "args: " + Join(row.args);
    EXPECT_EQ(result.outcome, row.outcome) << where;
    EXPECT_EQ(result.message, row.message) << where;
    EXPECT_EQ(f.path, row.path) << where;
    EXPECT_EQ(f.env, row.env) << where;
    EXPECT_EQ(f.debug, row.debug) << where;
    EXPECT_EQ(Join(f.set.Given()), row.given) << where;
    // After a failure the leftovers depend on where parsing stopped: "---dbEnv" is refused before
    // the index moves and stays in the list, while "-nope" is already passed.
    if (row.outcome == O::kOk) {
      EXPECT_EQ(Join(f.set.Args()), row.rest) << where;
    }
  }
}

TEST(FlagSetTest, RedefinitionIsRefused) {
  Flags f;
  std::string other;
  EXPECT_TRUE(f.set.String("dbEnv", "x", "again", &other).failed());
  // env is the target of the first declaration, and it keeps that declaration's default.
  EXPECT_EQ(f.env, "production");
}

TEST(FlagSetTest, UsageListsEveryFlagByNameWithDefaults) {
  Flags f;
  // Covers both boolean cases: a default of false is not printed, a default of true is. "  -on" is
  // five characters, one too many for help on the same line.
  EXPECT_EQ(f.set.Usage(),
            "Usage of zel3core:\n"
            "  -dataPath string\n"
            "    \tThe data folder (default \"/opt/x\")\n"
            "  -dbEnv string\n"
            "    \tWhich database (default \"production\")\n"
            "  -enableDebugLog\n"
            "    \tDebug logging\n"
            "  -on\n"
            "    \tOn by default (default true)\n");
}

}  // namespace
}  // namespace config::types
