/*
 * Exercises the file service on real files, each test in a temporary folder of its own, and checks
 * the clock service's current time. Files are prepared and inspected with plain library calls
 * through ReadBytes, Mode and Entries, so a mistake in the service cannot hide itself. Counting
 * the folder's entries after saving shows whether a temporary file was left behind.
 */
#include "utils/ioutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/services.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder and removes it with its content at the end of the test, also when an ASSERT
// leaves the test early.
class IoTempDir {
 public:
  IoTempDir() {
    std::string pattern = (fs::temp_directory_path() / "zel-io-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in the buffer, so the pattern has to be
    // a modifiable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~IoTempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A missing file gives an empty string, the same as an empty file.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t Entries(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(UtilsModel, ReadsWholeFilesAndReportsMissingOnes) {
  IoTempDir dir;
  const std::string path = dir / "data.bin";
  // The explicit length keeps the zero byte inside the content; without it the string would end
  // after "a".
  const std::string content("a\0b\xff", 4);
  std::ofstream(path, std::ios::binary) << content;
  UtilsModel io;
  auto bytes = io.ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value, (std::vector<std::uint8_t>{'a', 0, 'b', 0xff}));
  EXPECT_EQ(io.ReadFileAsString(path).value, content);

  const std::string missing = dir / "missing.json";
  auto none = io.ReadFile(missing);
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(none.error.message(), "stat " + missing + ": No such file or directory");
  auto text = io.ReadFileAsString(missing);
  EXPECT_EQ(text.value, "");
  // The text version must pass on the error of the byte version unchanged.
  EXPECT_EQ(text.error.message(), none.error.message());
}

TEST(UtilsModel, SaveFileReplacesWholeContentAndLeavesNoTemporaries) {
  IoTempDir dir;
  UtilsModel io;
  const std::string path = dir / "coreProps.json";
  ASSERT_TRUE(io.SaveFile(path, std::string_view("a much longer first content")).ok());
  // The umask can only be read through umask by setting it, so the lambda sets 0 and puts the old
  // value straight back. With 022 the expected mode is 0644.
  EXPECT_EQ(Mode(path), 0644 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  // Shorter content after longer content would show a leftover tail if the file were overwritten
  // in place.
  ASSERT_TRUE(io.SaveFile(path, std::string_view("short")).ok());
  EXPECT_EQ(ReadBytes(path), "short");
  ASSERT_TRUE(io.SaveFile(path, std::string_view("")).ok());
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_EQ(Entries(dir.path()), 1u);

  // An existing file keeps its permissions.
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(io.SaveFile(path, std::string_view("x")).ok());
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(UtilsModel, SaveFileThroughALinkReplacesItsTarget) {
  IoTempDir dir;
  UtilsModel io;
  const std::string target = dir / "target.txt";
  const std::string link = dir / "link.txt";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);
  ASSERT_TRUE(io.SaveFile(link, std::string_view("new")).ok());
  // The link must still be a link, which shows that the rename hit the file behind it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(target), "new");
}

TEST(UtilsModel, SaveFileFailuresLeaveTheOldContent) {
  IoTempDir dir;
  UtilsModel io;
  EXPECT_THAT(io.SaveFile(dir / "no/such/folder/file", std::string_view("x")).message(),
              ::testing::HasSubstr("No such file or directory"));
  EXPECT_THAT(io.SaveFile(dir.path(), std::string_view("x")).message(), ::testing::HasSubstr("Is a directory"));

  const std::string path = dir / "kept.txt";
  std::ofstream(path) << "old content";
  // Root ignores folder permissions, so the save would succeed and the check would mean nothing.
  // For other users the save fails because it needs a new file in the folder, although kept.txt
  // itself is writable. The permissions are restored afterwards so that the folder can be removed.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);  // no new files in the folder
    EXPECT_FALSE(io.SaveFile(path, std::string_view("new")).ok());
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(ReadBytes(path), "old content");
  }
  EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(UtilsModel, ConcurrentSavesNeverLeaveAMixedFile) {
  IoTempDir dir;
  UtilsModel io;
  const std::string path = dir / "state.json";
  // The two contents differ in both letter and length, so a mixed or truncated file equals
  // neither. Odd threads write a and even ones b, 20 times each.
  const std::string a(100000, 'a'), b(50000, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(io.SaveFile(path, std::string_view(t % 2 ? a : b)).ok());
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string seen = ReadBytes(path);
      // The reader may run before the first rename, when there is no file yet and ReadBytes gives
      // an empty string.
      if (!seen.empty()) {
        ASSERT_TRUE(seen == a || seen == b) << seen.size();
      }
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(Entries(dir.path()), 1u);
}

// The two clock readings enclose the call, so the test also holds when a second passes in between.
TEST(TimeUtils, WholeSecondsOfNow) {
  const std::int64_t before = ::time(nullptr);
  const std::int64_t now = TimeUtils->GetUTC();
  const std::int64_t after = ::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace utils
