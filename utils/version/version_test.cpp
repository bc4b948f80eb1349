/*
 * Tests the version helper against real files in a temporary folder. The fixture creates install
 * and data folders, points the configuration at them and calls Initialize; each test then writes
 * the files it needs and asks VersionUtils() about them. Every test gets its own root, so no file
 * carries over to the next.
 */
#include "utils/version/version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/config.h"

namespace utils::version {
namespace {

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelver.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
    // literal.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ + "/install");
    fs::create_directories(root_ + "/data");
    config::ConfigStruct::Defaults d;
    d.data_path = root_ + "/data";
    d.install_path = root_ + "/install";
    d.lib_path = root_;
    d.db_env = "test";
    // Must come before any call on the helper, which looks up its folders in the installed
    // configuration.
    config::InstallConfigs(std::make_shared<config::ConfigStruct>(d));
    Initialize();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void Write(const std::string& relative, const std::string& content) {
    // Creates the parent folders first, since an ofstream cannot create them and would fail
    // without a message.
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string root_;
};

TEST_F(VersionTest, AppVersionInfoReadsTheTextMembers) {
  Write("install/version.json", R"({"version":"3.1.4","build":"77"})");
  auto info = VersionUtils().AppVersionInfo();
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_EQ(info.value.at("version"), "3.1.4");
  EXPECT_EQ(info.value.at("build"), "77");
}

TEST_F(VersionTest, AppVersionInfoFailures) {
  // The null entry stands for a missing file. Its cast gives the list a single element type,
  // without which the type of the list could not be deduced.
  for (const char* content : {static_cast<const char*>(nullptr), R"({"version":3})", "{oops", "[]"}) {
    // Clears the file of the previous round; removing one that does not exist is no error.
    fs::remove(root_ + "/install/version.json");
    if (content) Write("install/version.json", content);
    EXPECT_TRUE(VersionUtils().AppVersionInfo().error.failed()) << (content ? content : "(none)");
  }
}

TEST_F(VersionTest, GuidRoundTripsAndIsWrittenCompactly) {
  ASSERT_TRUE(VersionUtils().SaveGuidInfo("0f8fad5b-d9cb-469f-a165-70867728950e").ok());
  EXPECT_EQ(Read("data/guid.json"), R"({"guid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/data/guid.json").c_str(), &st), 0);
  // Neither the group nor others may write the file. Mode 0644 meets this under any umask, as a
  // umask only takes bits away.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  auto guid = VersionUtils().GuidInfo();
  ASSERT_TRUE(guid.ok());
  EXPECT_EQ(guid.value, "0f8fad5b-d9cb-469f-a165-70867728950e");

  // The second identifier is shorter, so leftovers of the first would show if the file were not
  // truncated.
  ASSERT_TRUE(VersionUtils().SaveGuidInfo("x").ok());
  EXPECT_EQ(Read("data/guid.json"), R"({"guid":"x"})");
}

// A missing file is an error, whereas a readable object without the member gives an empty
// identifier and no error. A number in place of the text is an error again.
TEST_F(VersionTest, GuidEdgeCases) {
  auto missing = VersionUtils().GuidInfo();
  EXPECT_TRUE(missing.error.failed());
  EXPECT_EQ(missing.value, "");
  Write("data/guid.json", "{}");
  auto empty = VersionUtils().GuidInfo();
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");
  Write("data/guid.json", R"({"guid":1})");
  EXPECT_TRUE(VersionUtils().GuidInfo().error.failed());
}

TEST_F(VersionTest, FirmwareVersionOfAProduct) {
  Write("install/firmware/4660/version.json", R"({"firmware_version":"1.02.3"})");
  EXPECT_EQ(VersionUtils().FirmwareVersion(4660), "1.02.3");
  Write("install/firmware/4661/version.json", R"({"other":"x"})");
  EXPECT_EQ(VersionUtils().FirmwareVersion(4661), "");
  Write("install/firmware/4662/version.json", "not json");
  EXPECT_EQ(VersionUtils().FirmwareVersion(4662), "");
  // This product has no folder at all, so the read itself fails, yet the result is the same empty
  // text.
  EXPECT_EQ(VersionUtils().FirmwareVersion(9999), "");
}

TEST_F(VersionTest, FirmwareFileIsTheFirstByNameThatStartsWithFirmware) {
  Write("install/firmware/4660/version.json", R"({"firmware_version":"1"})");
  Write("install/firmware/4660/firmware_b.bin", "b");
  Write("install/firmware/4660/firmware_a.hex", "a");
  // Sorts before the two images but lacks the prefix at its start, so it must not be chosen.
  Write("install/firmware/4660/afirmware", "x");
  EXPECT_EQ(VersionUtils().FirmwareFilePath(4660),
            config::CleanPath(fs::absolute(root_).string()) + "/install/firmware/4660/firmware_a.hex");
  // A folder counts as well.
  fs::create_directories(root_ + "/install/firmware/4661/firmware0");
  EXPECT_EQ(VersionUtils().FirmwareFilePath(4661),
            config::CleanPath(fs::absolute(root_).string()) + "/install/firmware/4661/firmware0");
  // The folder exists but holds no image; the next product has no folder. Both give an empty path.
  Write("install/firmware/4662/version.json", "{}");
  EXPECT_EQ(VersionUtils().FirmwareFilePath(4662), "");
  EXPECT_EQ(VersionUtils().FirmwareFilePath(9999), "");
}

}  // namespace
}  // namespace utils::version
