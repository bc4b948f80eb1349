/*
 * Exercises text encryption to armoured messages and back with Encrypt and Decrypt, then the
 * reading of device files whose passphrase is joined from two configured parts. Failures are read
 * from the error in the returned Result. The plain-text limit and the deployment settings belong
 * to the process and not to one call, so a test that depends on them sets them before it encrypts
 * or decrypts.
 */
#include "utils/fileencryption/fileencryption.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/deployment.h"

namespace utils::fileencryption {
namespace {

// Two different fillers, so that joining the parts in the wrong order gives another passphrase and
// shows up as a failed decryption.
const std::string kPart1(64, 'a');
const std::string kPart2(64, 'b');

TEST(FileEncryptionTest, RoundTripWithTheSamePassphraseOnly) {
  base::Result<std::string> message = Encrypt("(define x 1)\n", "secret passphrase");
  ASSERT_TRUE(message.ok()) << message.error.message();
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(message.value.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
  EXPECT_EQ(message.value.find("define"), std::string::npos);
  base::Result<std::string> plain = Decrypt(message.value, "secret passphrase");
  ASSERT_TRUE(plain.ok()) << plain.error.message();
  EXPECT_EQ(plain.value, "(define x 1)\n");
  base::Result<std::string> wrong = Decrypt(message.value, "another passphrase");
  EXPECT_TRUE(wrong.error.failed());
  // The error names neither passphrase.
  EXPECT_EQ(wrong.error.message().find("passphrase"), std::string::npos) << wrong.error.message();
}

// A small file can hold a compressed text of gigabytes: the text is read up
// to the limit and no further.
TEST(FileEncryptionTest, PlainTextPastTheLimitIsRefused) {
  // The limit outlives this test, so the value found here is put back after the rows.
  const std::size_t saved = MaxPlainTextBytes();
  SetMaxPlainTextBytes(std::size_t{1} << 20);
  struct Row {
    std::size_t size;
    bool compress;
    bool refused;
  };
  const Row rows[] = {
      {std::size_t{1} << 20, true, false},         // exactly the limit
      {(std::size_t{1} << 20) + 1, true, true},
      {std::size_t{64} << 20, true, true},          // a bomb: 64 MiB in a few kilobytes
      {(std::size_t{1} << 20) + 1, false, true},
      {1000, false, false},
  };
  for (const Row& row : rows) {
    base::Result<std::string> message = Encrypt(std::string(row.size, ' '), "secret passphrase", row.compress);
    ASSERT_TRUE(message.ok()) << message.error.message();
    // Only the 64 MiB row is above 8 MiB. Its message must stay under 1 MiB, which shows that the
    // refusal comes from the decrypted size and not from the size of the message.
    if (row.size > (std::size_t{8} << 20)) {
      EXPECT_LT(message.value.size(), std::size_t{1} << 20);
    }
    base::Result<std::string> plain = Decrypt(message.value, "secret passphrase");
    if (row.refused) {
      EXPECT_EQ(plain.error.message(), "the decrypted text is larger than 1 MiB") << row.size;
    } else {
      ASSERT_TRUE(plain.ok()) << row.size << ": " << plain.error.message();
      EXPECT_EQ(plain.value.size(), row.size);
    }
  }
  SetMaxPlainTextBytes(saved);
}

// Decryptions share one reader context: tasks reading at once each get
// their own message, and a wrong passphrase on one task fails only there.
TEST(FileEncryptionTest, TasksDecryptingAtOnceGetTheirOwnMessages) {
  constexpr int kTasks = 4;
  std::vector<std::string> messages;
  for (int i = 0; i < kTasks; ++i) {
    messages.push_back(Encrypt("(task " + std::to_string(i) + ")", "pass " + std::to_string(i)).value);
  }
  // Each thread writes only the element of its own index, so the counters need no lock; they are
  // read after the joins.
  std::vector<int> right(kTasks, 0);
  std::vector<int> refused(kTasks, 0);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        if (Decrypt(messages[i], "pass " + std::to_string(i)).value == "(task " + std::to_string(i) + ")") ++right[i];
        // The passphrase of the next task, wrapping at the end: task 3 tries "pass 0".
        if (Decrypt(messages[i], "pass " + std::to_string((i + 1) % kTasks)).error.failed()) ++refused[i];
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(right, std::vector<int>(kTasks, 10));
  EXPECT_EQ(refused, std::vector<int>(kTasks, 10));
}

TEST(FileEncryptionTest, OnlyArmouredMessagesAreRead) {
  // Empty text, text without armour, and armour lines around a body that is no message.
  for (const char* text : {"", "(define x 1)", "-----BEGIN PGP MESSAGE-----\n\nAAAA\n-----END PGP MESSAGE-----\n"}) {
    EXPECT_TRUE(Decrypt(text, "p").error.failed()) << text;
  }
}

TEST(FileEncryptionTest, DeviceFilesUseTheInstallationPassphraseInTwoParts) {
  config::DeploymentSettings settings;
  settings.deviceFilePassphrase1 = kPart1;
  settings.deviceFilePassphrase2 = kPart2;
  config::InstallDeploymentSettings(settings);
  std::string passphrase = InstallationPassphrase();
  EXPECT_EQ(passphrase, kPart1 + kPart2);
  Wipe(passphrase);
  EXPECT_TRUE(passphrase.empty());

  // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "zel-crypt.XXXXXX").string();
  std::filesystem::path folder = ::mkdtemp(pattern.data());
  // The stream is a temporary: it is closed at the end of the statement, so the file is complete
  // before it is read back.
  std::ofstream(folder / "a.edevice") << Encrypt("(a)", kPart1 + kPart2).value;
  // The same two parts in swapped order, which must not open as a device file.
  std::ofstream(folder / "b.edevice") << Encrypt("(b)", kPart2 + kPart1).value;
  EXPECT_EQ(DecryptDeviceFile((folder / "a.edevice").string()).value, "(a)");
  EXPECT_TRUE(DecryptDeviceFile((folder / "b.edevice").string()).error.failed());
  EXPECT_TRUE(DecryptDeviceFile((folder / "missing.edevice").string()).error.failed());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace utils::fileencryption
