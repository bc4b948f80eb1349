/*
 * Runs LoadDeploymentSettings on real files whose content and mode each case sets, and checks both
 * the values and what the error text reveals.
 */
#include "config/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace config {
namespace {

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A char array rather than a literal pointer, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/zel-deployment-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    path_ = folder_ + "/deployment.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // The stream is closed before chmod, which sets the exact mode whatever the umask is, also when
  // a case rewrites the file of the one before.
  void Write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string folder_, path_;
};

TEST_F(DeploymentTest, AnOwnerOnlyFileOverridesTheDefaultsItNames) {
  Write(R"({"accountClientId":"00112233445566778899aa","cloudRequestKey":"k","connectivityProbePort":8080})", 0600);
  auto s = LoadDeploymentSettings(path_);
  ASSERT_TRUE(s.ok()) << s.error.message();
  EXPECT_EQ(s.value.accountClientId, "00112233445566778899aa");
  EXPECT_EQ(s.value.cloudRequestKey, "k");
  EXPECT_EQ(s.value.connectivityProbePort, 8080);
  // A key the file does not name has to keep its default beside the overridden ones.
  EXPECT_EQ(s.value.cloudTestPassword, DeploymentSettings().cloudTestPassword);
}

TEST_F(DeploymentTest, RefusedFilesLeaveTheDefaultsAndQuoteNoValue) {
  struct Case {
    std::string text;
    mode_t mode;
  };
  // The first two files are valid JSON and fail on their mode alone. The others have the right
  // mode but lack the closing brace, are an array, or hold an array where text is expected.
  for (const Case& c : {Case{R"({"cloudRequestKey":"secret-value"})", 0644},
                        Case{R"({"cloudRequestKey":"secret-value"})", 0640},
                        Case{R"({"cloudRequestKey":"secret-value")", 0600},
                        Case{R"(["secret-value"])", 0600},
                        Case{R"({"cloudRequestKey":["secret-value"]})", 0600}}) {
    Write(c.text, c.mode);
    auto s = LoadDeploymentSettings(path_);
    EXPECT_TRUE(s.error.failed()) << c.text;
    EXPECT_EQ(s.error.message().find("secret-value"), std::string::npos);
    EXPECT_EQ(s.value.cloudRequestKey, DeploymentSettings().cloudRequestKey);
  }
  EXPECT_TRUE(LoadDeploymentSettings(folder_ + "/missing.json").error.failed());
}

}  // namespace
}  // namespace config
