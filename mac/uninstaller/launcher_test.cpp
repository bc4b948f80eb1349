// The uninstaller program: which scripts it runs, and that it becomes the
// shell running the script beside it, with its arguments and exit status.
#include "mac/uninstaller/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mac/uninstaller/uninstaller_testing.h"

namespace mac::uninstaller {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::WriteFile;

// The tests that use this text never run it; CheckScript looks at type, owner and mode, not at
// content.
constexpr const char* kScriptText = "#!/bin/sh\nexit 0\n";

TEST(LauncherTest, ChecksTheScriptAndItsFolder) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& script)> setup;
    ScriptCheck expected;
  };
  const std::vector<Row> rows = {
      {"regular file of the user", [](const fs::path&, const fs::path& s) { WriteFile(s, kScriptText, 0755); },
       ScriptCheck::kSafe},
      {"missing", [](const fs::path&, const fs::path&) {}, ScriptCheck::kMissing},
      {"symbolic link to a good script",
       [](const fs::path& f, const fs::path& s) {
         // The target would pass the check by itself, so the refusal can only come from the link.
         WriteFile(f / "real.sh", kScriptText, 0755);
         fs::create_symlink(f / "real.sh", s);
       },
       ScriptCheck::kUnsafe},
      {"dangling symbolic link", [](const fs::path& f, const fs::path& s) { fs::create_symlink(f / "gone.sh", s); },
       ScriptCheck::kUnsafe},
      {"a folder", [](const fs::path&, const fs::path& s) { fs::create_directory(s); }, ScriptCheck::kUnsafe},
      {"group-writable", [](const fs::path&, const fs::path& s) { WriteFile(s, kScriptText, 0775); },
       ScriptCheck::kUnsafe},
      {"writable by others", [](const fs::path&, const fs::path& s) { WriteFile(s, kScriptText, 0757); },
       ScriptCheck::kUnsafe},
      {"folder writable by others",
       [](const fs::path& f, const fs::path& s) {
         // The script itself is acceptable here, which leaves the folder's mode as the only ground
         // for refusal.
         WriteFile(s, kScriptText, 0755);
         ::chmod(f.c_str(), 0777);
       },
       ScriptCheck::kUnsafe},
  };
  for (const Row& row : rows) {
    // A new folder for each row keeps one row's files and modes out of the next.
    TempFolder temp;
    const fs::path folder = temp.path() / "libexec";
    // The folder's mode is set explicitly because creation applies the umask: with a umask of 002
    // it would be 0775, and the row that expects kSafe would fail.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path script = folder / "uninstall.sh";
    row.setup(folder, script);
    EXPECT_EQ(CheckScript(script.string(), ::getuid()), row.expected) << row.name;
  }
}

// Root can hand the script to another user: then it is not trusted.
TEST(LauncherTest, AScriptOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempFolder temp;
  const fs::path script = temp.path() / "uninstall.sh";
  WriteFile(script, kScriptText, 0755);
  ASSERT_EQ(::chown(script.c_str(), 4242, 4242), 0);
  // The uid argument stands for the user, whoever runs the test. Owner 4242 is neither root nor
  // user 0 or 1000, so both calls refuse the script; for user 4242 the owner matches, and the
  // folder passes because root created it.
  EXPECT_EQ(CheckScript(script.string(), 0), ScriptCheck::kUnsafe);
  EXPECT_EQ(CheckScript(script.string(), 1000), ScriptCheck::kUnsafe);
  EXPECT_EQ(CheckScript(script.string(), 4242), ScriptCheck::kSafe);
  // Root's script (in root's folder) is trusted by every user.
  ASSERT_EQ(::chown(script.c_str(), 0, 0), 0);
  EXPECT_EQ(CheckScript(script.string(), 4242), ScriptCheck::kSafe);
}

TEST(LauncherTest, MessagesAndArguments) {
  EXPECT_EQ(RefusalMessage(ScriptCheck::kMissing, "/p/uninstall.sh"), "Uninstall script not found: /p/uninstall.sh");
  EXPECT_EQ(RefusalMessage(ScriptCheck::kUnsafe, "/p/uninstall.sh"),
            "Refusing to run uninstall script with unsafe permissions: /p/uninstall.sh");
  EXPECT_EQ(RefusalMessage(ScriptCheck::kSafe, "/p/uninstall.sh"), "");
  EXPECT_EQ(ScriptBeside("/opt/zel3/libexec/zel3/ZELNextUninstaller"), "/opt/zel3/libexec/zel3/uninstall.sh");
  // The program's name is replaced by "sh" and the script, while the argument with a space and the
  // empty one must each survive as a separate entry.
  const char* argv[] = {"ZELNextUninstaller", "--yes", "two words", ""};
  EXPECT_EQ(ShellArguments("/s.sh", 4, argv), (std::vector<std::string>{"sh", "/s.sh", "--yes", "two words", ""}));
}

// The real program copied into a folder with a script of our own.
class LauncherProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "libexec";
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0755);
    program_ = folder_ / "ZELNextUninstaller";
    // The program has to be a copy, not a symbolic link: /proc/self/exe names the resolved file,
    // so through a link it would look for the script in the build folder.
    fs::copy_file(testing::BuiltProgram("ZELNextUninstaller"), program_);
    script_ = folder_ / "uninstall.sh";
  }

  TempFolder temp_;
  fs::path folder_;
  fs::path program_;
  fs::path script_;
};

TEST_F(LauncherProgramTest, BecomesTheShellRunningTheScript) {
  // Mode 0644 shows that the script needs no execute bit. printf repeats its format for each
  // argument, so every one is followed by a bar and its boundaries can be seen in the output.
  WriteFile(script_, "printf '%s|' \"$0\" \"$@\"\nexit 7\n", 0644);
  // "$HOME" has to arrive literally, which shows that no shell expands the arguments on the way.
  testing::Outcome outcome = testing::Run({program_.string(), "--dry-run", "two words", "$HOME"});
  // The status is the script's own, since the shell has taken the place of the program.
  EXPECT_EQ(outcome.status, 7);
  EXPECT_EQ(outcome.out, script_.string() + "|--dry-run|two words|$HOME|");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(LauncherProgramTest, RefusesMissingAndUnsafeScriptsWithStatusOne) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  // RefusalMessage returns no line end; the one expected here is added by Run when it prints.
  const std::string refused = "Refusing to run uninstall script with unsafe permissions: " + script_.string() + "\n";
  const std::vector<Row> rows = {
      {"missing", [] {}, "Uninstall script not found: " + script_.string() + "\n"},
      {"symbolic link",
       [&] {
         WriteFile(folder_ / "real.sh", "exit 0\n", 0755);
         fs::create_symlink(folder_ / "real.sh", script_);
       },
       refused},
      {"group-writable", [&] { WriteFile(script_, "exit 0\n", 0775); }, refused},
  };
  for (const Row& row : rows) {
    // Removing a path that does not exist is no error, so this also works for the first row. It
    // removes the link left by the second row rather than its target; otherwise the third row
    // would write through the link to real.sh and still be testing a link.
    fs::remove(script_);
    row.setup();
    testing::Outcome outcome = testing::Run({program_.string(), "--yes"});
    // The scripts in these rows would exit with 0, so status 1 shows that the launcher stopped
    // before the shell.
    EXPECT_EQ(outcome.status, 1) << row.name;
    EXPECT_EQ(outcome.err, row.error) << row.name;
    EXPECT_EQ(outcome.out, "") << row.name;
  }
}

}  // namespace
}  // namespace mac::uninstaller
