/*
 * Exercises the parser with texts in memory and with real files. Most cases are rows of text, key
 * path and expected answer; Lookup folds parse errors, lookup errors and values into one string,
 * so a single comparison covers each outcome. The other tests check the nesting and size limits
 * around their boundaries, then the file reader with a good, a missing and an oversized file.
 */
#include "utils/game_integration_endpoints/steam_config_parsing/steam_config_parsing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace utils::game_integration_endpoints::steam_config_parsing {
namespace {

// A lookup's answer: the value, or "error: " and the message.
std::string Lookup(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto parsed = ParseText(text);
  // The separate prefix shows whether a row failed while parsing or only while looking up.
  if (parsed.error.failed()) return "parse error: " + parsed.error.message();
  auto value = parsed.value->Value(keys);
  return value.ok() ? value.value : "error: " + value.error.message();
}

TEST(SteamConfigParsingTest, LookupsByTable) {
  // The value "1" comes before the key "1", so a parser that lost track of whose turn it is, key
  // or value, would give a wrong answer here.
  const std::string libraries = "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1\"\n\t\"1\"\t\"/mnt/Games\"\n}\n";
  // The block name is stored in lower case but looked up as "AppState", and the whole manifest
  // sits on one line with spaces as the only separators.
  const std::string manifest = "\"appstate\" { \"AppID\" \"730\" \"InstallDir\" \"Counter-Strike Global Offensive\" }";
  struct Row {
    std::string text;
    std::vector<std::string> keys;
    std::string expected;
  };
  const Row rows[] = {
      {libraries, {"LibraryFolders", "1"}, "/mnt/Games"},
      {libraries, {"libraryfolders", "1"}, "/mnt/Games"},
      {libraries, {"LIBRARYFOLDERS", "2"}, "error: No final value for key 2"},
      {libraries, {"Other", "1"}, "error: Key other not present"},
      {manifest, {"AppState", "installdir"}, "Counter-Strike Global Offensive"},
      {"\"AppState\" { \"installdir\" \"\" }", {"AppState", "installdir"},
       "error: Value for final key installdir is a subkey"},
      {"\"AppState\" { \"installdir\" { } }", {"AppState", "installdir"},
       "error: Value for final key installdir is a subkey"},
      {"\"AppState\" \"text\"", {"AppState", "installdir"}, "error: Value for key appstate is not a subkey"},
      {"\"AppState\" { \"a\" { \"b\" \"deep\" } }", {"appstate", "A", "B"}, "deep"},
      // Comments: before everything, after top-level entries, inside a block.
      {"// comment\n\"a\" \"1\"", {"a"}, "error: No final value for key a"},
      {"\"a\" \"1\"\n// comment\n\"b\" \"2\"", {"a"}, "1"},
      {"\"a\" \"1\"\n// comment\n\"b\" \"2\"", {"b"}, "error: No final value for key b"},
      {"\"x\" { \"a\" \"1\" // comment\n }", {"x", "a"}, "error: Key x not present"},
      // A backslash before a quotation mark is an ordinary character.
      {"\"a\" \"C:\\\" \"b\" \"2\"", {"a"}, "C:\\"},
      {"\"a\" \"C:\\\"tail\" \"b\" \"2\"", {"b"}, "error: No final value for key b"},
      // A later entry replaces an earlier one; an empty key token leaves the key pending.
      {"\"a\" \"1\" \"A\" \"2\"", {"a"}, "2"},
      {"\"\" \"a\" \"1\"", {"a"}, "1"},
      {"\"a\" \"1\" \"dangling\"", {"dangling"}, "error: No final value for key dangling"},
      {"", {"a"}, "error: No final value for key a"},
      {" \t\r\n", {"a"}, "error: No final value for key a"},
      {"\xC2\xA0\"a\" \"1\"\xE3\x80\x80", {"a"}, "1"},
      // A cut multi-byte character at the end is no space, and no read past the text.
      {"\"a\" \"1\"\xE2", {"a"}, "1"},
      {"\"a\" \"1\" \xE2\x80", {"a"}, "1"},
      {"} \"a\" \"1\"", {"a"}, "parse error: Malformed config file has too many close brackets"},
      {"\"a\" { } }", {"a"}, "parse error: Malformed config file has too many close brackets"},
      {"\"a\" \"unterminated", {"a"}, "parse error: Malformed config file has an unterminated quotation mark"},
      // A block without its closing brace is lost with its content.
      {"\"a\" \"1\" \"b\" { \"c\" \"2\"", {"a"}, "1"},
      {"\"a\" \"1\" \"b\" { \"c\" \"2\"", {"b", "c"}, "error: Key b not present"},
      // A block with no pending key lands under the empty key.
      {"{ \"c\" \"2\" }", {"", "c"}, "2"},
  };
  for (const Row& row : rows) {
    std::string got;
    // Value takes an initializer_list, which cannot be built from a vector of run-time length, so
    // each length is spelled out. A new row needs one to three keys: the default case reads
    // keys[2] and ignores any after it.
    switch (row.keys.size()) {
      case 1: got = Lookup(row.text, {row.keys[0]}); break;
      case 2: got = Lookup(row.text, {row.keys[0], row.keys[1]}); break;
      default: got = Lookup(row.text, {row.keys[0], row.keys[1], row.keys[2]}); break;
    }
    // The rows share this one assertion, so the text is printed to tell which of them failed.
    EXPECT_EQ(got, row.expected) << row.text;
  }
}

TEST(SteamConfigParsingTest, LimitsAreErrorsNotCrashes) {
  std::string deep;
  // Opens 64 blocks and closes none. That still parses, because a missing closing brace is not an
  // error; one more block then crosses the limit.
  for (int i = 0; i < 64; ++i) deep += "\"k\" { ";
  EXPECT_TRUE(ParseText(deep).ok());
  EXPECT_EQ(ParseText(deep + "\"k\" {").error.message(), "Config file nests blocks more than 64 deep");
  // Blanks alone would otherwise parse to an empty table, so the error can come only from the size
  // check.
  std::string big(kMaxConfigFileSize + 1, ' ');
  EXPECT_EQ(ParseText(big).error.message(), "Config file is larger than 1 MiB");
  // Deep nesting far past the limit is refused without recursion.
  std::string deeper;
  // 100000 bytes is well under the 1 MiB size limit, so it is the nesting check that refuses this
  // text.
  for (int i = 0; i < 100000; ++i) deeper += '{';
  EXPECT_FALSE(ParseText(deeper).ok());
}

TEST(SteamConfigParsingTest, ParseReadsFilesAndReportsReadErrors) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("steam-parse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Parse opens it.
  std::ofstream(folder / "appmanifest_570.acf") << "\"AppState\"\n{\n\t\"installdir\"\t\"dota 2 beta\"\n}\n";
  auto parsed = Parse((folder / "appmanifest_570.acf").string());
  // Must be an ASSERT, since the next check dereferences the table, which is null after an error.
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  EXPECT_EQ(parsed.value->Value({"AppState", "installdir"}).value, "dota 2 beta");
  auto missing = Parse((folder / "none.acf").string());
  EXPECT_TRUE(missing.error.failed());
  EXPECT_EQ(missing.value, nullptr);
  // One byte over the limit, so a size check that is off by one would show.
  std::ofstream(folder / "big.vdf") << std::string(kMaxConfigFileSize + 1, ' ');
  EXPECT_EQ(Parse((folder / "big.vdf").string()).error.message(), "Config file is larger than 1 MiB");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace utils::game_integration_endpoints::steam_config_parsing
