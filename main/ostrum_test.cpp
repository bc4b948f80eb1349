// Drives the real `ostrum` executable: the way a developer (and the service's
// tooling) uses it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string Binary() {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/bin/ostrum";
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the binary with the arguments (already quoted) and collects its
// output. The shell is the test's own, only to redirect streams.
Outcome RunOstrum(const std::string& arguments) {
  std::string dir = ::testing::TempDir();
  std::string out = dir + "/ostrum_out.txt";
  std::string err = dir + "/ostrum_err.txt";
  std::string command = Binary() + " " + arguments + " >" + out + " 2>" + err + " </dev/null";
  int raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

TEST(OstrumExecutableTest, EvaluatesTextAndPrintsTheLastValue) {
  struct Row {
    const char* text;
    const char* out;
  } rows[] = {
      {"1 2 3", "3\n"},
      {"\"a\\\"b\"", "\"a\\\"b\"\n"},
      {"'(1 2 . 3)", "(1 2 . 3)\n"},
      {"nil", "()\n"},
      {"1.5", "1.5\n"},
      {"[1 2 255]", "[1 2 255]\n"},
  };
  for (const Row& row : rows) {
    Outcome run = RunOstrum("-e " + Quote(row.text));
    EXPECT_EQ(run.status, 0) << row.text << ": " << run.err;
    EXPECT_EQ(run.out, row.out) << row.text;
  }
}

TEST(OstrumExecutableTest, StopsAtTheFirstFailureWithStatusOne) {
  Outcome run = RunOstrum(Quote("-e") + " " + Quote("(1 2)"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("when function or macro expected for 1."), std::string::npos) << run.err;
}

TEST(OstrumExecutableTest, RunsAFile) {
  std::string path = ::testing::TempDir() + "/program.lsp";
  std::ofstream(path) << "(define (square x) (* x x))\n(square 12)\n";
  Outcome run = RunOstrum(Quote(path));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "144\n");

  Outcome missing = RunOstrum(Quote(::testing::TempDir() + "/no-such-file.lsp"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(missing.err.empty());
}

TEST(OstrumExecutableTest, RefusesUnknownArguments) {
  Outcome run = RunOstrum("-x -y");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("usage"), std::string::npos);
}

}  // namespace
