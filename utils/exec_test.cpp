/*
 * Tests planning, running and launching, partly with a recording starter and partly with real
 * child processes, and then the FakeExec double. Planning works on files made in a temporary
 * directory, because the choice between a direct run and the opener depends on what is on disk.
 * The real runs need common Unix tools such as sh, printf, cat and sleep in PATH. xdg-open appears
 * only in plans and in the recording starter's list, so no desktop is needed.
 */
#include "utils/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/fakes.h"
#include "utils/services.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A fresh directory for one test, removed with its contents at the end of the scope, also when a
// failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "zel-exec-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // An empty name gives the directory itself with a trailing slash, which the tests use as a
  // folder to open.
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, so it shows up as a failed comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  // The temporary stream closes the file at the end of this statement. Running a script that is
  // still open for writing can fail with "Text file busy".
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

TEST(PlanLaunch, ProgramsRunDirectlyDocumentsGoToTheOpener) {
  TempDir dir;
  // The space in the name checks that a path is kept as one piece.
  const std::string app = dir / "game launcher";
  WriteScript(app, "exit 0");
  const std::string doc = dir / "notes.txt";
  std::ofstream(doc) << "text";
  // The path of sh differs between systems, so it is looked up rather than written out.
  const std::string sh = LookPath("sh").value;

  struct Row {
    std::string application;
    std::vector<std::string> args;
    // Empty when planning must fail; error then holds the exact message.
    std::optional<LaunchPlan> plan;
    std::string error;
  };
  // The folder row matters because mkdtemp creates directories with mode 0700: the execute bit is
  // set, yet the folder must go to the opener.
  const std::vector<Row> rows = {
      {app, {}, LaunchPlan{app, {}, false}, ""},
      {app, {"x", "y"}, LaunchPlan{app, {"x", "y"}, false}, ""},
      {"sh", {"-c", "true"}, LaunchPlan{sh, {"-c", "true"}, false}, ""},
      {doc, {}, LaunchPlan{"xdg-open", {doc}, true}, ""},
      {dir / "", {}, LaunchPlan{"xdg-open", {dir / ""}, true}, ""},
      {doc, {"x"}, std::nullopt, "cannot pass arguments to " + doc + ": it is not an executable program"},
      {dir / "missing", {}, std::nullopt, "stat " + (dir / "missing") + ": No such file or directory"},
      {"no-such-program-zel", {}, std::nullopt, "exec: \"no-such-program-zel\": executable file not found in $PATH"},
      {"", {}, std::nullopt, "no application to launch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.application);
    auto plan = PlanLaunch(row.application, row.args);
    if (row.plan) {
      ASSERT_TRUE(plan.ok()) << plan.error.message();
      EXPECT_EQ(plan.value.program, row.plan->program);
      EXPECT_EQ(plan.value.args, row.plan->args);
      EXPECT_EQ(plan.value.wait, row.plan->wait);
    } else {
      EXPECT_EQ(plan.error.message(), row.error);
    }
  }
}

// The launcher's argument lists as a recording starter sees them.
TEST(ExecModel, LauncherArgumentListsReachTheStarter) {
  TempDir dir;
  const std::string app = dir / "app";
  WriteScript(app, "exit 0");
  struct Started {
    std::string command;
    std::vector<std::string> args;
    bool new_session;
  };
  std::vector<Started> started;
  ExecModel exec([&](const std::string& c, const std::vector<std::string>& a, const SpawnOptions& o) {
    started.push_back({c, a, o.new_session});
    // A process that has already ended with status 0 lets the opener launch, which waits, return
    // without a real child.
    return base::Result<std::shared_ptr<Process>>(Process::Exited(0));
  });
  ASSERT_TRUE(exec.LaunchApplication(app, {}).ok());
  ASSERT_TRUE(exec.LaunchApplication(app, {"x", "y"}).ok());
  ASSERT_TRUE(exec.LaunchApplication(dir / "", {}).ok());
  // Stops here on a wrong count, since the indexing below would read past the end.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].command, app);
  EXPECT_TRUE(started[0].args.empty());
  EXPECT_TRUE(started[0].new_session);
  EXPECT_EQ(started[1].args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(started[2].command, "xdg-open");
  EXPECT_EQ(started[2].args, (std::vector<std::string>{dir / ""}));
  EXPECT_FALSE(started[2].new_session);
}

TEST(ExecModel, RealCommandsAndTheirFailures) {
  ExecModel exec;
  EXPECT_TRUE(exec.ExecuteCommand("true", {}).ok());
  EXPECT_EQ(exec.ExecuteCommand("false", {}).message(), "exit status 1");
  EXPECT_EQ(exec.ExecuteCommand("sh", {"-c", "exit 7"}).message(), "exit status 7");
  EXPECT_EQ(exec.ExecuteCommand("no-such-program-zel", {}).message(),
            "exec: \"no-such-program-zel\": executable file not found in $PATH");
  EXPECT_EQ(exec.ExecuteCommand("/nonexistent/prog", {}).message(), "fork/exec /nonexistent/prog: No such file or directory");

  auto out = exec.ExecuteCommandWithOutput("printf", {"%s|%s", "a b", "$(id)"});
  ASSERT_TRUE(out.ok()) << out.error.message();
  // Arguments are passed as they are, never read by a shell.
  EXPECT_EQ(out.value, "a b|$(id)");

  // The child succeeds in writing "partial" before it fails, which shows that output is not
  // returned beside an error.
  auto failed = exec.ExecuteCommandWithOutput("sh", {"-c", "echo partial; exit 3"});
  EXPECT_EQ(failed.value, "");
  EXPECT_EQ(failed.error.message(), "exit status 3");

  // The child reads nothing: its standard input is empty.
  auto cat = exec.ExecuteCommandWithOutput("cat", {});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat.value, "");
}

TEST(ExecModel, ReturnedHandleFollowsAndStopsTheChild) {
  ExecModel exec;
  // Thirty seconds is far longer than the test needs, so the child is still running when it is
  // checked and killed.
  auto started = exec.ExecuteCommandWithCmdReturned("sleep", {"30"});
  ASSERT_TRUE(started.ok()) << started.error.message();
  ASSERT_NE(started.value, nullptr);
  EXPECT_GT(started.value->pid(), 0);
  EXPECT_TRUE(started.value->Running());
  ASSERT_TRUE(started.value->Kill().ok());
  EXPECT_EQ(started.value->Wait().message(), "signal: Killed");
  EXPECT_FALSE(started.value->Running());
  EXPECT_TRUE(started.value->Kill().ok());  // ended: nothing to do

  // A failed start still gives a handle: it has process id 0, and waiting on it repeats the start
  // error.
  auto missing = exec.ExecuteCommandWithCmdReturned("no-such-program-zel", {});
  EXPECT_FALSE(missing.ok());
  ASSERT_NE(missing.value, nullptr);  // a handle even when starting failed
  EXPECT_EQ(missing.value->pid(), 0);
  EXPECT_EQ(missing.value->Wait().message(), missing.error.message());
}

TEST(ExecModel, LaunchedApplicationGetsItsArgumentsAndRunsOnItsOwn) {
  TempDir dir;
  const std::string app = dir / "app";
  const std::string seen = dir / "seen";
  // The script writes one bracketed line per argument to a .tmp file and then renames it, so the
  // polling below cannot see a half-written list.
  WriteScript(app, "for a in \"$@\"; do echo \"[$a]\"; done > '" + seen + ".tmp'; mv '" + seen + ".tmp' '" + seen +
                       "'; sleep 2");
  ExecModel exec;
  const auto start = std::chrono::steady_clock::now();
  // A shell reading these would split the first, expand the second and run the third as a command.
  ASSERT_TRUE(exec.LaunchApplication(app, {"one two", "$HOME", ";rm -rf /"}).ok());
  // Launching does not wait for the application to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Polls for about five seconds at most (500 times 10 ms); if the file never appears, the
  // comparison below fails on empty text.
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadText(seen), "[one two]\n[$HOME]\n[;rm -rf /]\n");
}

TEST(FakeExec, RecordsCallsAndAnswersAsTold) {
  FakeExec fake;
  // Exec is shared by the whole test program, so it must be put back before fake is destroyed.
  // Only EXPECT checks stand in between, as a failed ASSERT would return without restoring it.
  IExec* saved = Exec;
  Exec = &fake;
  EXPECT_TRUE(IOUtils->ExecuteCommand("tool", {"a"}).ok());
  fake.SetError(base::Error("refused"));
  EXPECT_EQ(Exec->LaunchApplication("/opt/App", {"--args"}).message(), "refused");
  Exec = saved;
  // The refused launch is in the list too, and the call made through IOUtils arrived at the same
  // fake.
  EXPECT_EQ(fake.calls(), (std::vector<FakeExec::Call>{{"ExecuteCommand", "tool", {"a"}},
                                                      {"LaunchApplication", "/opt/App", {"--args"}}}));
}

}  // namespace
}  // namespace utils
