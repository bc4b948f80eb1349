// End to end through the service: `zel3core -repl` reads the mouse
// description piped to it, one expression per line, declares the device
// and answers questions about the registry, as a developer at the
// service's interactive loop would see it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/support/language_testing.h"
#include "logger/console_testing.h"
#include "ostrum/parser.h"
#include "utils/fileencryption/fileencryption.h"

extern char** environ;

namespace device::support {
namespace {

namespace fs = std::filesystem;

// The build's bin folder: from ZEL_BINARY_DIR when set, else beside the
// tests folder this test executable runs from.
std::string Tool(const std::string& name) {
  if (const char* dir = std::getenv("ZEL_BINARY_DIR")) return std::string(dir) + "/bin/" + name;
  std::error_code ignored;
  fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  return (self.parent_path().parent_path() / "bin" / name).string();
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mouse description with every top-level expression on a line of its
// own: the loop evaluates one line at a time.
std::string MouseLines() {
  std::string text = Slurp(fs::path(ZEL_PACKAGE_DIR) / "testdata" / "kestrel.device");
  base::Result<ostrum::CellVector> expressions = ostrum::ParseAll(text);
  EXPECT_TRUE(expressions.error.ok()) << expressions.error.message();
  std::string lines;
  for (ostrum::Data* expression : expressions.value) lines += ostrum::String(expression) + "\n";
  return lines;
}

class Zel3coreReplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitializeLanguage();
    std::string pattern = (fs::temp_directory_path() / "zel3core-devlang.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "lib");
    std::string command = Tool("zel3db") + " data-folder '" + (root_ / "data").string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs zel3core -repl on the input; the exit status (-1 when it had to be
  // killed) and its standard output.
  int RunRepl(const std::string& input, std::string* out) {
    std::ofstream(root_ / "input.lisp", std::ios::binary) << input;
    int in = ::open((root_ / "input.lisp").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(in, 0);
    pid_t pid = StartRepl(in);
    ::close(in);
    return FinishRepl(pid, out);
  }

  // Starts zel3core -repl in the working folder, its standard input read
  // from `in`; the process id, -1 when it could not start.
  pid_t StartRepl(int in) {
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("APP_", 0) == 0 || entry.rfind("WEB_SERVER_ADDRESS=", 0) == 0 ||
          entry.rfind("DBENV=", 0) == 0 || entry.rfind("ZEL_HID_SCENARIO=", 0) == 0) {
        continue;
      }
      env_texts.push_back(entry);
    }
    env_texts.push_back("APP_DATA_PATH=" + (root_ / "data").string());
    env_texts.push_back("APP_LIB_PATH=" + (root_ / "lib").string());
    env_texts.push_back("APP_INSTALL_PATH=" + root_.string());
    for (const std::string& entry : extra_env_) env_texts.push_back(entry);
    std::vector<std::string> args = {Tool("zel3core"), "-repl"};
    if (address_space_limit_mb_ != 0) {
      // Through the shell, which sets the limit and then becomes the service.
      args = {"/bin/sh", "-c", "ulimit -v " + std::to_string(address_space_limit_mb_ * 1024) + " && exec \"$0\" -repl",
              Tool("zel3core")};
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    // An installation carries its version; without it the service logs an
    // error on the console from a task of its own.
    std::ofstream(root_ / "version.json") << R"({"version":"0.0.0-test"})";
    const fs::path folder = working_folder_.empty() ? root_ : working_folder_;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());  // the history file lands here
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "repl.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "spawn " << argv[0] << ": " << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Waits (boundedly) for the loop to end; its exit status (-1 when it had
  // to be killed) and its standard output.
  int FinishRepl(pid_t pid, std::string* out) {
    if (pid <= 0) return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        *out = Slurp(OutPath());
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Background tasks may log on the console between the loop's lines.
    *out = logger::testing::WithoutConsoleRecords(Slurp(OutPath()));
    err_ = Slurp(root_ / "repl.err");
    EXPECT_TRUE(WIFEXITED(status)) << err_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path OutPath() const { return root_ / "repl.out"; }

  // Installs the description and a scenario with one simulated mouse it
  // binds to; the bus log's path.
  fs::path UseSimulatedMouse(const std::string& file, const std::string& description, const std::string& location,
                             const std::string& product, const std::string& name) {
    fs::create_directories(root_ / "deviceSpecifications");
    std::ofstream(root_ / "deviceSpecifications" / file) << description;
    const fs::path log = root_ / "bus.log";
    std::ofstream(root_ / "scenario.json")
        << R"({"log":")" << log.string() << R"(","devices":[{"location":")" << location << R"(","product":")"
        << product << R"(","manufacturer":")" << name << R"(","usages":[["0xffc0",1]]}]})";
    extra_env_.push_back("ZEL_HID_SCENARIO=" + (root_ / "scenario.json").string());
    return log;
  }

  // The development install tree's descriptions and support files, and its
  // scenario of simulated devices.
  void UseDevelopmentInstall() {
    fs::path packaging = fs::path(ZEL_PACKAGE_DIR).parent_path().parent_path() / "packaging";
    fs::copy(packaging / "install", root_, fs::copy_options::recursive);
    extra_env_.push_back("ZEL_HID_SCENARIO=" + (packaging / "sim_scenario.json").string());
  }

  fs::path root_;
  fs::path working_folder_;  // the service's; the root when empty
  std::size_t address_space_limit_mb_ = 0;  // the service's, when not 0
  std::vector<std::string> extra_env_;
  std::string err_;
};

TEST_F(Zel3coreReplTest, DeclaresADevicePipedIntoTheLoop) {
  std::string input = MouseLines();
  input += "(length __DEVICES__)\n";
  input += "(car (car __DEVICES__))\n";
  input += "(device 5 (struct s (field a int8)))\n";
  input += "(list ZEL SLEEP VDFWGENERIC PROGRAM __PLATFORM__)\n";
  input += "(length __DEVICES__)\n";
  std::string out;
  ASSERT_EQ(RunRepl(input, &out), 0) << out;

  // Every line of the description was accepted. (The service's own log
  // records, such as a failed update check, may share standard output and
  // come between the answers.)
  std::string answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("[", 0) != 0) answers += line + "\n";
  }
  out = answers;
  EXPECT_EQ(out.find("Error in evaluation"), out.find("Error in evaluation: \nEvaling (device 5")) << out;
  EXPECT_EQ(out.find("Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("==> 3\n==> 974131458\n"), std::string::npos) << out;
  EXPECT_NE(out.find(". Field type must be uint8, uint16, uint32 or a user defined device structure\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("==> (2 8 32 123 \"MACOS\")\n==> 3\n"), std::string::npos) << out;
}

TEST_F(Zel3coreReplTest, BindsTheSimulatedDevicesAtStart) {
  UseDevelopmentInstall();
  std::string out;
  ASSERT_EQ(RunRepl("(connected-device-ids)\nzel-bound-devices\n(dump-devices)\n", &out), 0) << out << err_;
  // The mouse and the keyboard's vendor collection are bound, and their
  // `init` code reached the support file loaded after the library started.
  EXPECT_NE(out.find("==> (272166913 272166914)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("==> (\"keyboard\" \"mouse\")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Key:        0x1038f001\nPIDs:        1038F001\nName:       Simulated Mouse\n"
                     "Handle:     0xf001ffc1\nUsage Page: 0xffc0\nUsage:      0x1\n"
                     "Init:\n  (zel-note-bound \"mouse\")\n"),
            std::string::npos)
      << out;
}

TEST_F(Zel3coreReplTest, ADescriptionThatFailsStopsStartUp) {
  UseDevelopmentInstall();
  std::ofstream(root_ / "deviceSpecifications" / "x.device") << "(define a 1)\n(define b 2)\n(no-such-form)\n";
  std::string out;
  EXPECT_NE(RunRepl("(connected-device-ids)\n", &out), 0);
  EXPECT_NE(err_.find("Error declaring device: 'x.device': "), std::string::npos) << err_;
  EXPECT_EQ(out.find("==>"), std::string::npos) << out;
}

// A panic in a support file or a description at start-up stops start-up in
// order, with the panic's message, like any other failure of the file.
TEST_F(Zel3coreReplTest, APanicInAFileAtStartUpStopsStartUpWithItsMessage) {
  UseDevelopmentInstall();
  std::ofstream(root_ / "lisp" / "zz_panics.lsp") << "(define a 1)\n(panic! \"support boom\")\n";
  std::string out;
  int status = RunRepl("(connected-device-ids)\n", &out);
  EXPECT_EQ(status, 1) << out << err_;
  EXPECT_NE(err_.find("Error loading support file: 'zz_panics.lsp': panic: \"support boom\""), std::string::npos)
      << err_;
  EXPECT_EQ(out.find("==>"), std::string::npos) << out;

  fs::remove(root_ / "lisp" / "zz_panics.lsp");
  std::ofstream(root_ / "deviceSpecifications" / "x.device") << "(panic! \"device boom\")\n";
  status = RunRepl("(connected-device-ids)\n", &out);
  EXPECT_EQ(status, 1) << out << err_;
  EXPECT_NE(err_.find("Error declaring device: 'x.device': panic: \"device boom\""), std::string::npos) << err_;
}

// A sandbox at the service's loop changes nothing of the service's own: not
// the device registry, not a global name, not nil.
TEST_F(Zel3coreReplTest, ASandboxLeavesTheRegistriesAndGlobalNamesAlone) {
  UseDevelopmentInstall();
  const std::string refused = " cannot change a value that belongs to code outside this restricted environment.";
  std::string out;
  ASSERT_EQ(RunRepl("(define game (make-top-level-environment \"game\"))\n"
                    "(eval '(restrict-environment) game)\n"
                    "(eval '(define g nil) (system-global-environment))\n"
                    "(define mouse (cdr (assoc 272166913 __DEVICES__)))\n"
                    "(eval '(set-cdr! (assoc 272166913 __DEVICES__) (cdr (assoc 272166914 __DEVICES__))) game)\n"
                    "(eval '(set-car! (assoc 272166913 __DEVICES__) 1) game)\n"
                    "(eval '(set-cdr! __DEVICES__ nil) game)\n"
                    "(eval '(acons 272166913 0 __DEVICES__) game)\n"
                    "(eval '(append! g (list 2)) game)\n"
                    "(eval '(append! nil (list 1)) game)\n"
                    "(eval '(begin (define mine nil) (append! mine (list 1)) (set-car! mine 5) mine) game)\n"
                    "(list (if nil \"true\" \"false\") g (map car __DEVICES__) "
                    "(eq? mouse (cdr (assoc 272166913 __DEVICES__))))\n"
                    "(connected-device-ids)\n",
                    &out),
            0)
      << out << err_;
  // One refusal per attempt, in order, each naming its primitive.
  std::size_t at = 0;
  for (const char* primitive : {"set-cdr!", "set-car!", "set-cdr!", "acons", "append!", "append!"}) {
    at = out.find(std::string(". ") + primitive + refused, at);
    ASSERT_NE(at, std::string::npos) << primitive << "\n" << out;
    ++at;
  }
  EXPECT_NE(out.find("==> (5)\n"), std::string::npos) << out;  // the sandbox's own list is its own
  EXPECT_NE(out.find("==> (\"false\" () (272166913 272166914) #t)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("==> (272166913 272166914)\n"), std::string::npos) << out;
}

// A sandbox that keeps more memory than its budget ends with an error; the
// service goes on. Under a limit of its address space, so that a service
// without the budget fails this test instead of the machine.
TEST_F(Zel3coreReplTest, ASandboxPastItsMemoryBudgetEndsAndTheServiceGoesOn) {
  UseDevelopmentInstall();
  extra_env_.push_back("APP_SANDBOX_MEMORY_MB=64");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  address_space_limit_mb_ = 4096;  // the sanitizers reserve far more address space
#endif
  std::string out;
  ASSERT_EQ(RunRepl("(define game (make-top-level-environment \"game\"))\n"
                    "(eval '(restrict-environment) game)\n"
                    "(eval '(define (double s n) (if (== n 0) s (double (str s s) (- n 1)))) game)\n"
                    "(eval '(begin (define big (double \"x\" 25)) (define kept nil) "
                    "(do ((i 0 (+ i 1))) ((== i 400) 'done) (set! kept (cons (str big i) kept)))) game)\n"
                    "(+ 1 2)\n",
                    &out),
            0)
      << out << err_;
  EXPECT_NE(out.find("Evaluation exceeded its memory budget of 64 MiB\n"), std::string::npos) << out;
  EXPECT_NE(out.find("==> 3\n"), std::string::npos) << out;
  EXPECT_NE(Slurp(root_ / "data" / "Logs" / "ostrum-log.txt")
                .find("A restricted evaluation was ended: Evaluation exceeded its memory budget of 64 MiB"),
            std::string::npos);
}

// Writes an owner-only settings file with the two passphrase parts.
void WriteSettings(const fs::path& path, char part1, char part2) {
  std::ofstream(path) << "{\"deviceFilePassphrase1\":\"" << std::string(64, part1)
                      << "\",\"deviceFilePassphrase2\":\"" << std::string(64, part2) << "\"}";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Encrypts the description with zeldevcrypt and the settings file.
void Encrypt(const fs::path& settings, const fs::path& in, const fs::path& out) {
  std::string command = Tool("zeldevcrypt") + " '" + settings.string() + "' '" + in.string() + "' '" +
                        out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(Zel3coreReplTest, EncryptedDescriptionsDecryptWithTheInstallationsPassphraseOnly) {
  UseDevelopmentInstall();
  WriteSettings(root_ / "data" / "deployment.json", 'p', 'q');
  WriteSettings(root_ / "same.json", 'p', 'q');
  WriteSettings(root_ / "other.json", 'q', 'p');
  fs::path specs = root_ / "deviceSpecifications";
  Encrypt(root_ / "same.json", specs / "sim_mouse.device", specs / "sim_mouse.edevice");
  fs::remove(specs / "sim_mouse.device");
  std::string out;
  ASSERT_EQ(RunRepl("(connected-device-ids)\n", &out), 0) << out << err_;
  // The encrypted mouse now loads before the plain keyboard.
  EXPECT_NE(out.find("==> (272166914 272166913)\n"), std::string::npos) << out;

  Encrypt(root_ / "other.json", specs / "sim_keyboard.device", specs / "x.edevice");
  EXPECT_NE(RunRepl("(connected-device-ids)\n", &out), 0);
  EXPECT_NE(err_.find("Error declaring device (from encrypted file): 'x.edevice': "), std::string::npos) << err_;
  EXPECT_EQ(err_.find(std::string(64, 'p')), std::string::npos) << err_;
  EXPECT_EQ(out.find("==>"), std::string::npos) << out;
}

// A small encrypted description that decompresses to far more than a
// description can be is refused with the encrypted file's error, and the
// service neither grows nor dies reading it.
TEST_F(Zel3coreReplTest, AnEncryptedDescriptionThatDecompressesPastTheCapIsRefused) {
  UseDevelopmentInstall();
  WriteSettings(root_ / "data" / "deployment.json", 'p', 'q');
  std::string text = "(define bomb 1)\n" + std::string(std::size_t{64} << 20, ' ');
  base::Result<std::string> message =
      utils::fileencryption::Encrypt(text, std::string(64, 'p') + std::string(64, 'q'), /*compress=*/true);
  ASSERT_TRUE(message.ok()) << message.error.message();
  ASSERT_LT(message.value.size(), std::size_t{1} << 20);
  std::ofstream(root_ / "deviceSpecifications" / "bomb.edevice", std::ios::binary) << message.value;
  std::string out;
  EXPECT_EQ(RunRepl("(connected-device-ids)\n", &out), 1) << out << err_;
  EXPECT_NE(err_.find("Error declaring device (from encrypted file): 'bomb.edevice': the decrypted text is larger "
                      "than 16 MiB"),
            std::string::npos)
      << err_;
  EXPECT_EQ(out.find("==>"), std::string::npos) << out;
  // Within the cap, which is a setting, the same file loads.
  extra_env_.push_back("APP_DEVICE_TEXT_MAX_MB=80");
  ASSERT_EQ(RunRepl("bomb\n", &out), 0) << out << err_;
  EXPECT_NE(out.find("==> 1\n"), std::string::npos) << out;
}

// The write and read path as a developer drives it from the service's loop:
// a lighting object reaches the simulated bus as its exact report, the same
// object again sends nothing until optimisation is off, and reads answer
// the JSON of the device's reply or its raw bytes.
TEST_F(Zel3coreReplTest, WritesAndReadsReachTheSimulatedBus) {
  const fs::path log = UseSimulatedMouse("lit_mouse.device", R"(
(device (list 272111873)
  (usage-page 65472)
  (usage 1)
  (struct lighting (field report-id uint8 (constant 7)) (field mode uint8) (field level uint8))
  (api lighting (api-write HID (chunk HIDFEATURE 3 payload))
                (api-read HID (read-chunk HIDFEATUREREADONLY 3 [7 0 0]))))
)",
                                          "0x14300000", "0x1901", "Lit Mouse");
  const std::string write = R"((write-to-device 272111873 "{\"lighting\":{\"mode\":2,\"level\":99}}"))";
  std::string out;
  ASSERT_EQ(RunRepl(write + "\n" + write + "\n(optimize #f)\n" + write +
                        "\n(read-from-device 272111873 \"{\\\"lighting\\\":{}}\")\n"
                        "(raw-read-from-device 272111873 0 [31 0 0 128 3 0 0 0 7 0 0 0])\n",
                    &out),
            0)
      << out << err_;
  EXPECT_NE(out.find(R"(==> "{\"lighting\":{\"level\":99,\"mode\":2,\"report-id\":7}}")"), std::string::npos) << out;
  EXPECT_NE(out.find("==> [31 0 0 128 3 0 0 0 7 2 99 0]"), std::string::npos) << out;
  std::string lines = Slurp(log);
  const std::string report = R"("data":"070263","id":7,"length":3,"location":338690048,"op":"set","type":"feature")";
  std::size_t sets = 0;
  for (std::size_t at = lines.find(report); at != std::string::npos; at = lines.find(report, at + 1)) ++sets;
  EXPECT_EQ(sets, 2u) << lines;  // the first write and the one after (optimize #f)
}

// Polls (boundedly, generously) until the condition holds.
bool Eventually(const std::function<bool()>& holds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A loop the test talks to a line at a time, watching what the service
// does between the lines; the end of input ends it.
class LiveReplTest : public Zel3coreReplTest {
 protected:
  void Start() {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_ = StartRepl(ends[0]);
    ::close(ends[0]);
    input_ = ends[1];
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    std::string ignored;
    if (input_ >= 0) Finish(&ignored);
    Zel3coreReplTest::TearDown();
  }
  // Sends the line and waits until the loop has answered it with the value.
  bool Ask(const std::string& line, const std::string& answer) {
    const std::string expected = "==> " + answer + "\n";
    const std::size_t before = Occurrences(Slurp(OutPath()), expected);
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return Eventually([&] { return Occurrences(Slurp(OutPath()), expected) > before; });
  }
  int Finish(std::string* out) {
    ::close(input_);
    input_ = -1;
    return FinishRepl(pid_, out);
  }

  pid_t pid_ = -1;
  int input_ = -1;
};

// A sequence member hands periodic writes to the library's sequencer; an
// empty frame list stops them. A second sequence that keeps running shows
// the sequencer's steps going on while the stopped one stays silent.
TEST_F(LiveReplTest, SequencesWritePeriodicallyUntilStoppedWithNoFrames) {
  const fs::path log = UseSimulatedMouse("seq_mouse.device", R"(
(device (list 272111874)
  (usage-page 65472)
  (usage 1)
  (struct lights (field report-id uint8 (constant 14)) (field r uint8) (field g uint8) (field b uint8))
  (api lights (api-write HID (chunk HIDFEATURE 4 payload)))
  (template glow (field id uint8 (constant 14)) (field r uint8) (field g uint8) (field b uint8))
  (rewrite-instructions glow 3 ((9 0) (10 1) (11 2)))
  (sequence lights glow wave (api-write (HID (write-chunk HIDFEATURE 4 payload))))
  (struct beat (field report-id uint8 (constant 15)) (field v uint8))
  (api beat (api-write HID (chunk HIDFEATURE 2 payload)))
  (template pulse (field id uint8 (constant 15)) (field v uint8))
  (rewrite-instructions pulse 1 ((9 0)))
  (sequence beat pulse tick (api-write (HID (write-chunk HIDFEATURE 2 payload)))))
)",
                                          "0x14400000", "0x1902", "Seq Mouse");
  // Sets of the sequences' frames in the bus log so far.
  auto frames = [&](const std::vector<std::string>& data) {
    std::size_t count = 0;
    std::istringstream lines(Slurp(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("op":"set")") == std::string::npos) continue;
      for (const std::string& d : data) count += line.find(R"("data":")" + d + "\"") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  const std::vector<std::string> glow = {"0e010203", "0e040506"};
  const std::vector<std::string> beat = {"0f07", "0f08"};
  auto write = [](const std::string& json) {
    std::string quoted;
    for (char c : json) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "(write-to-device 272111874 \"" + quoted + "\")";
  };

  Start();
  ASSERT_TRUE(Ask(write(R"({"glow_sequence":{"data":[[1,2,3],[4,5,6]],"repeat":255}})"), "\"OK\""))
      << Slurp(OutPath());
  ASSERT_TRUE(Eventually([&] { return frames(glow) >= 2; })) << Slurp(log);
  ASSERT_TRUE(Ask(write(R"({"pulse_sequence":{"data":[[7],[8]],"repeat":255}})"), "\"OK\"")) << Slurp(OutPath());
  ASSERT_TRUE(Ask(write(R"({"glow_sequence":{"data":[]}})"), "\"OK\"")) << Slurp(OutPath());
  // Two beats after the answer: a whole step has passed since the stop, so
  // a frame already on its way when it came is in the log by now.
  std::size_t beats = frames(beat);
  ASSERT_TRUE(Eventually([&] { return frames(beat) >= beats + 2; })) << Slurp(log);
  const std::size_t stopped_at = frames(glow);
  beats = frames(beat);
  ASSERT_TRUE(Eventually([&] { return frames(beat) >= beats + 4; })) << Slurp(log);
  EXPECT_EQ(frames(glow), stopped_at) << Slurp(log);

  std::string out;
  EXPECT_EQ(Finish(&out), 0) << out << err_;
}

// The processes whose parent is the given one.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// A companion application in the install tree: started once by its
// settings, in the install folder while the service stays where it was,
// and stopped and collected by them.
TEST_F(LiveReplTest, ACompanionApplicationStartsOnceAndStopsWithoutAZombie) {
  fs::create_directories(root_ / "deviceSpecifications");
  fs::create_directories(root_ / "apps");
  std::ofstream(root_ / "deviceSpecifications" / "companion.device")
      << R"((app 4242 "apps/companion.sh" (struct s (field a uint8))))" << "\n";
  {
    std::ofstream script(root_ / "apps" / "companion.sh");
    script << "#!/bin/sh\npwd > started.tmp\necho $$ >> started.tmp\nmv started.tmp started\nexec sleep 60\n";
  }
  fs::permissions(root_ / "apps" / "companion.sh", fs::perms::owner_all);
  working_folder_ = root_ / "work";
  fs::create_directories(working_folder_);

  Start();
  const fs::path cwd = fs::path("/proc") / std::to_string(pid_) / "cwd";
  ASSERT_TRUE(Ask(R"((write-to-device 4242 "{\"running\":1}"))", "\"OK\""))
      << Slurp(OutPath()) << Slurp(root_ / "repl.err");
  ASSERT_TRUE(Eventually([&] { return fs::exists(root_ / "started"); })) << Slurp(OutPath());
  std::istringstream started(Slurp(root_ / "started"));
  std::string folder;
  pid_t app = 0;
  started >> folder >> app;
  EXPECT_EQ(fs::canonical(folder), fs::canonical(root_));
  // Running already: a second start is nothing (the start is complete
  // when the answer comes, so a second child would be there now).
  ASSERT_TRUE(Ask(R"((write-to-device 4242 "{\"running\":1}"))", "\"OK\""));
  EXPECT_EQ(ChildrenOf(pid_), std::vector<pid_t>{app});
  EXPECT_EQ(fs::read_symlink(cwd), working_folder_);

  ASSERT_TRUE(Ask(R"((write-to-device 4242 "{\"running\":0}"))", "\"OK\""));
  // Killed and collected while the service still runs: neither running nor
  // left as a zombie of the service.
  EXPECT_TRUE(Eventually([&] { return ChildrenOf(pid_).empty(); })) << app;
  EXPECT_EQ(fs::read_symlink(cwd), working_folder_);

  std::string out;
  EXPECT_EQ(Finish(&out), 0) << out << err_;
}

}  // namespace
}  // namespace device::support
