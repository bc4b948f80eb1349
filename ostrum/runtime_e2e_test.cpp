// Ports, format, processes and channels through the real `ostrum`
// executable, in a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrum/port.h"

namespace ostrum {
namespace runtime_e2e_test {

// Each test writes a Lisp program into a fresh temporary folder, runs the built executable on it
// through the shell, and compares the Outcome, read back from the exit status and two redirected
// files, with exact expected text. The fixture finds the executable and makes the folder before
// each test, and removes the folder afterwards. RunProgram reuses the same file names, so a test
// must take what it needs from one run before starting the next.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as the empty string, so it looks the same as an empty one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier contents; the stream's destructor flushes and closes the file, so the text
// is complete before the program starts.
void Spit(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The executable of the build tree: ZEL_BINARY_DIR when set, else found
// from this test's own place (tests/ beside bin/).
std::string Binary() {
  if (const char* dir = std::getenv("ZEL_BINARY_DIR")) return std::string(dir) + "/bin/ostrum";
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "build/bin/ostrum";
  return (self.parent_path().parent_path() / "bin" / "ostrum").string();
}

class RuntimeExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = Binary();
    // The skip returns from SetUp with dir_ still empty, which is why TearDown checks it before
    // removing anything.
    if (::access(binary_.c_str(), X_OK) != 0) GTEST_SKIP() << "no executable at " << binary_;
    std::string pattern = ::testing::TempDir() + "/ostrum_e2e_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    dir_ = CleanPath(buffer.data());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Runs the program from a file, in the test's folder.
  Outcome RunProgram(std::string_view program) {
    Spit(Path("program.lisp"), program);
    // The cd makes relative names in the program, and both redirections, land in the test's
    // folder; /dev/null gives end of input at once.
    std::string command = "cd '" + dir_ + "' && '" + binary_ + "' program.lisp >stdout.txt 2>stderr.txt </dev/null";
    int raw = std::system(command.c_str());
    // -1 marks a shell that did not exit normally and matches no expected status.
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(Path("stdout.txt")), Slurp(Path("stderr.txt"))};
  }

  std::string binary_;
  std::string dir_;
};

TEST_F(RuntimeExecutableTest, WritesAFileAndReadsItBack) {
  Outcome run = RunProgram(R"(
    (define out (open-output-file "data.lisp"))
    (format out "(point ~A ~S)~%" 3 "four")
    (write '(list "x" 2.5) out)
    (close-port out)
    (define more (open-output-file "data.lisp" #t))
    (write-string " tail" more)
    (close-port more)
    (define in (open-input-file "data.lisp"))
    (define all (list (read in) (read in) (read in) (eof-object? (read in))))
    (close-port in)
    all)");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "((point 3 \"four\") (list \"x\" 2.5) tail #t)\n");
  // Only ~% wrote a newline; the #t on the second open made " tail" follow the old text instead of
  // replacing it.
  EXPECT_EQ(Slurp(Path("data.lisp")), "(point 3 \"four\")\n(list \"x\" 2.5) tail");
}

TEST_F(RuntimeExecutableTest, ListsTheWorkingDirectoryAndSubfolders) {
  ASSERT_EQ(::mkdir(Path("logs").c_str(), 0755), 0);
  Spit(Path("logs/b.log"), "");
  Spit(Path("logs/a.log"), "");
  Spit(Path("logs/.hidden.log"), "");
  Spit(Path("logs/notes.txt"), "");
  Outcome run = RunProgram(R"((list (list-directory "logs" "*.log") (list-directory "" "l*") (list-directory "logs" "[")))");
  // One bad pattern fails the whole expression, although the two calls before it are valid.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("list-directory: syntax error in pattern: \"[\""), std::string::npos) << run.err;
  run = RunProgram(R"((list (list-directory "logs" "*.log") (list-directory "" "l*") (list-directory "./logs/../logs/" "?otes.*")))");
  EXPECT_EQ(run.status, 0) << run.err;
  // Names come back sorted although b.log was made first, "*.log" also matches a leading dot, and
  // "./logs/../logs/" is reduced to "logs/".
  EXPECT_EQ(run.out, "((\"logs/.hidden.log\" \"logs/a.log\" \"logs/b.log\") (\"logs\") (\"logs/notes.txt\"))\n");
}

TEST_F(RuntimeExecutableTest, StandardOutputCarriesWritesBeforeTheValue) {
  Outcome run = RunProgram(R"((write-string "a") (write "b") (newline) (format #t "~A~%" 'c) (format #f "~A" 'd))");
  EXPECT_EQ(run.status, 0) << run.err;
  // The final "d" is the value of the format to #f, printed by the runner; everything before it
  // was written by the program.
  EXPECT_EQ(run.out, "a\"b\"\nc\n\"d\"\n");
}

TEST_F(RuntimeExecutableTest, AFailingTaskReportsAndTheProgramGoesOn) {
  Outcome run = RunProgram(R"(
    (define bad (fork (lambda (p) (car 1 2))))
    (define good (fork (lambda (p x) (* x 2)) 21))
    (list (join bad) (join good)))");
  EXPECT_EQ(run.status, 0) << run.err;
  // The task's error goes to standard output, and joining that task gives () without failing the
  // program.
  EXPECT_NE(run.out.find("Wrong number of args to car. Expected 1 but got 2.\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("(() 42)\n")) << run.out;
}

TEST_F(RuntimeExecutableTest, TasksPassValuesThroughChannels) {
  // The results are read only after all readers are joined, so that channel needs room for their
  // three totals.
  Outcome run = RunProgram(R"(
    (define c (make-channel))
    (define results (make-channel 10))
    (define (produce p n) (do ((i 1 (+ i 1))) ((> i n) (close-channel c)) (channel-write c i)))
    (define (consume p total)
      (let ((got (channel-read c)))
        (if (cadr got) (consume p (+ total (car got))) (channel-write results total))))
    (fork produce 100)
    (define readers (list (fork consume 0) (fork consume 0) (fork consume 0)))
    (map join readers)
    (+ (car (channel-read results)) (car (channel-read results)) (car (channel-read results))))");
  EXPECT_EQ(run.status, 0) << run.err;
  // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050, however the readers happened to share the numbers.
  EXPECT_EQ(run.out, "5050\n");
}

TEST_F(RuntimeExecutableTest, ScheduledWorkCanBeAbandonedOrRestarted) {
  Outcome run = RunProgram(R"(
    (define ran (atomic))
    (define dropped (schedule 200 (lambda (p) (atomic-add! ran 100))))
    (abandon dropped)
    (define kept (schedule 20 (lambda (p) (atomic-add! ran 1))))
    (reset-timeout kept)
    (list (join dropped) (join kept) (atomic-load ran)))");
  EXPECT_EQ(run.status, 0) << run.err;
  // The differing amounts show what ran: 101 would mean the abandoned work ran too, and 2 that the
  // restarted work ran twice.
  EXPECT_EQ(run.out, "(() 1 1)\n");
}

}  // namespace runtime_e2e_test
}  // namespace ostrum
