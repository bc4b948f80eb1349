// End to end: the real zel3core names applications and converts their icons
// when the front-end client adds them, for a program known by a desktop entry
// and for an application bundle, both made in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/application/application_detector/icon_converter.h"
#include "models/application/application_detector/icon_testing.h"
#include "testing/e2e/service.h"
#include "web/test_support.h"

namespace models::application::application_detector {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class DetectorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    root_ = scratch_.root() / "apps";
    // A program with a desktop entry and a PNG icon in the hicolor theme,
    // one whose entry has only a scalable icon, and a bundle.
    Write(root_ / "bin/testtool", "#!/bin/sh\n");
    Write(root_ / "bin/drawn", "#!/bin/sh\n");
    Write(root_ / "xdg/applications/testtool.desktop",
          "[Desktop Entry]\nType=Application\nName=Test Tool\nExec=" + (root_ / "bin/testtool").string() +
              " %U\nIcon=testtool\n");
    Write(root_ / "xdg/icons/hicolor/64x64/apps/testtool.png",
          EncodePng(testing::Solid(64, 64, {40, 50, 60, 255})).value);
    Write(root_ / "xdg/applications/drawn.desktop",
          "[Desktop Entry]\nName=Drawn\nExec=" + (root_ / "bin/drawn").string() + "\nIcon=drawn\n");
    Write(root_ / "xdg/icons/hicolor/scalable/apps/drawn.svg", "<svg/>");
    bundle_ = root_ / "Applications/My App.app";
    Write(bundle_ / "Contents/Info.plist",
          "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleDisplayName</key>\n\t<string>My &amp; App</string>\n"
          "</dict>\n</plist>\n");
    Write(bundle_ / "Contents/Resources/MyApp.icns", testing::SolidIcns({200, 100, 50, 255}));
    fs::create_directories(root_ / "xdg-home");

    service_ = scratch_.StartServing(
        {}, {{"XDG_DATA_DIRS", (root_ / "xdg").string()}, {"XDG_DATA_HOME", (root_ / "xdg-home").string()}});
    ASSERT_FALSE(service_->address.empty()) << "the service did not start serving";
  }

  static void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Json Post(const std::string& path, const Json& body) {
    const std::string text = body.dump();
    auto answer = web::testing::Exchange(service_->port, "POST " + path +
                                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                             "application/json\r\nContent-Length: " +
                                                             std::to_string(text.size()) + "\r\n\r\n" + text);
    return Json::parse(answer.body(), nullptr, false);
  }

  // The icon file: in the icons folder, 50×50, of the colour.
  void ExpectIcon(const std::string& path, testing::Rgba colour) {
    EXPECT_EQ(fs::path(path).parent_path(), scratch_.data() / "externalAppIcons");
    auto image = DecodePng(Read(path));
    ASSERT_TRUE(image.ok()) << path << ": " << image.error.message();
    EXPECT_EQ(image.value.width, 50u);
    EXPECT_EQ(image.value.height, 50u);
    EXPECT_EQ(testing::PixelAt(image.value, 25, 25), colour);
  }

  std::vector<std::string> Icons() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch_.data() / "externalAppIcons")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ::testing::e2e::Scratch scratch_{"detector-e2e"};
  fs::path root_, bundle_;
  std::unique_ptr<::testing::e2e::Serving> service_;
};

TEST_F(DetectorEndToEnd, ProgramsAndBundlesGetTheirNamesAndIcons) {
  // A program known by its desktop entry.
  Json tool = Post("/application", {{"name", "testtool"}, {"path", (root_ / "bin/testtool").string()}});
  ASSERT_TRUE(tool.contains("application")) << tool.dump();
  EXPECT_EQ(tool["application"]["name"], "Test Tool");
  EXPECT_EQ(tool["application"]["image_path"], (scratch_.data() / "externalAppIcons/testtool.png").string());
  ExpectIcon(tool["application"]["image_path"], {40, 50, 60, 255});

  // A bundle: the display name, and the icon named after the application.
  Json bundle = Post("/applicationIcon", {{"name", "My App"}, {"path", bundle_.string()}});
  ASSERT_TRUE(bundle.contains("application")) << bundle.dump();
  EXPECT_EQ(bundle["application"]["name"], "My & App");
  EXPECT_EQ(bundle["application"]["image_path"], (scratch_.data() / "externalAppIcons/MyApp.png").string());
  ExpectIcon(bundle["application"]["image_path"], {200, 100, 50, 255});

  // Only a scalable icon, and a name that would leave the icons folder:
  // refused, nothing written.
  Json drawn = Post("/applicationIcon", {{"name", "Drawn"}, {"path", (root_ / "bin/drawn").string()}});
  EXPECT_TRUE(drawn.contains("error")) << drawn.dump();
  Json escape = Post("/applicationIcon", {{"name", "../../escape"}, {"path", bundle_.string()}});
  EXPECT_TRUE(escape.contains("error")) << escape.dump();
  EXPECT_FALSE(fs::exists(scratch_.root() / "escape.png"));
  EXPECT_EQ(Icons(), (std::vector<std::string>{"MyApp.png", "testtool.png"}));
}

}  // namespace
}  // namespace models::application::application_detector
