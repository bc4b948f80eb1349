/*
 * Runs the Linux handler against bundles, programs and desktop entries that each test writes into
 * its own temporary folder. The fixture points the XDG folders and the icons folder there, and
 * tests compare the returned value, the error and the files in the icons folder. Source icons are
 * solid colours, so a single pixel tells which source was converted. The last test needs no files
 * and checks the text helpers alone.
 */
#include "models/application/application_detector/application_handler_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/application/application_detector/icon_testing.h"

namespace models::application::application_detector {
namespace {

namespace fs = std::filesystem;
using testing::Rgba;

// Wraps the keys in a minimal XML list; the body must end with its own line break if the closing
// tag is to start a new line.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/application-handler-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(Icons());
    fs::create_directories(root_ + "/data/applications");
    // All lookup folders lie under root_, so desktop entries and icons installed on the machine
    // cannot change a result.
    folders_.dataDirs = {root_ + "/data"};
    folders_.pixmaps = root_ + "/pixmaps";
    folders_.searchPath = {root_ + "/bin"};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Icons() const { return root_ + "/icons/"; }
  // Each call builds a new handler with a copy of folders_. Its lambda refers to the fixture, so
  // the handler must not outlive the test.
  LinuxApplicationHandler Handler() const {
    return LinuxApplicationHandler([this] { return Icons(); }, folders_);
  }
  void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // handler reads them. Writing an empty string still creates the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A bundle under root_/Applications with the Info.plist body and icons.
  std::string Bundle(const std::string& name, const std::string& plistBody,
                     const std::vector<std::pair<std::string, std::string>>& resources = {}) {
    const std::string bundle = root_ + "/Applications/" + name + ".app";
    // The list is rewritten on each call, so a loop can use one bundle name for several cases.
    Write(bundle + "/Contents/Info.plist", Plist(plistBody));
    Write(bundle + "/Contents/MacOS/" + name, "#!/bin/sh\n");
    for (const auto& [file, bytes] : resources) Write(bundle + "/Contents/Resources/" + file, bytes);
    return bundle;
  }
  std::vector<std::string> IconFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Icons())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make comparison with a
    // list reliable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The PNG at the path, 50×50 and of one colour.
  void ExpectIcon(const std::string& path, Rgba colour) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = DecodePng(png);
    // A fatal assertion leaves only this helper, which is enough to keep the checks below from
    // reading an image that was not decoded.
    ASSERT_TRUE(image.ok()) << path << ": " << image.error.message();
    EXPECT_EQ(image.value.width, 50u);
    EXPECT_EQ(image.value.height, 50u);
    // Opposite corners are compared, so a picture that fills only part of the 50×50 area is
    // noticed.
    EXPECT_EQ(testing::PixelAt(image.value, 0, 0), colour);
    EXPECT_EQ(testing::PixelAt(image.value, 49, 49), colour);
  }

  std::string root_;
  XdgFolders folders_;
};

TEST_F(HandlerTest, BundleNamesComeFromTheDisplayNameThenTheBundleName) {
  struct Case {
    std::string plist, want;
  };
  // The cases go from both keys, where the display name wins, to the bundle name alone, to
  // neither. In the third case "foo" is the default passed in, since CFBundleExecutable is not
  // read. The last has a space between key and string, and decodes "&#38;" to "&" and "&#x263A;"
  // to U+263A.
  for (const Case& c : {
           Case{"\t<key>CFBundleDisplayName</key>\n\t<string>Foo Bar</string>\n"
                "\t<key>CFBundleName</key>\n\t<string>FooBarBundle</string>\n",
                "Foo Bar"},
           Case{"\t<key>CFBundleName</key>\n\t<string>FooBarBundle</string>\n", "FooBarBundle"},
           Case{"\t<key>CFBundleExecutable</key>\n\t<string>foo</string>\n", "foo"},
           Case{"<key>CFBundleDisplayName</key> <string>Tom &amp; Jerry &lt;3 &#38; &#x263A;</string>\n",
                "Tom & Jerry <3 & \u263A"},
       }) {
    const std::string bundle = Bundle("FooBar", c.plist);
    auto name = Handler().GetApplicationName("foo", bundle);
    EXPECT_TRUE(name.ok()) << c.plist;
    EXPECT_EQ(name.value, c.want) << c.plist;
  }
}

TEST_F(HandlerTest, UnreadableInfoListsGiveTheDefaultNameWithAnError) {
  // Nothing exists at this path, but its ".app" ending makes it a bundle, so the error comes from
  // reading the list.
  auto missing = Handler().GetApplicationName("foo", root_ + "/Applications/Nothing.app");
  EXPECT_EQ(missing.value, "foo");
  EXPECT_TRUE(missing.error.failed());

  const std::string bundle = root_ + "/Applications/Binary.app";
  // The prefix "bplist" is what marks the binary format; the bytes after it are not looked at.
  Write(bundle + "/Contents/Info.plist", std::string("bplist00\xd1\x01\x02", 11));
  auto binary = Handler().GetApplicationName("bin", bundle);
  EXPECT_EQ(binary.value, "bin");
  EXPECT_NE(binary.error.message().find("binary property list"), std::string::npos) << binary.error.message();
}

TEST_F(HandlerTest, MyAppWithoutAnIconFileReadsMyAppIcnsAndWritesMyAppPng) {
  const std::string bundle = Bundle("My App", "<key>CFBundleName</key><string>My App</string>\n",
                                    {{"MyApp.icns", testing::SolidIcns({10, 200, 30, 255})}});
  auto icon = Handler().CreateApplicationIcon("My App", bundle);
  ASSERT_TRUE(icon.ok()) << icon.error.message();
  EXPECT_EQ(icon.value, Icons() + "MyApp.png");
  ExpectIcon(icon.value, {10, 200, 30, 255});
  EXPECT_EQ(IconFiles(), std::vector<std::string>{"MyApp.png"});
}

TEST_F(HandlerTest, TheIconFileGetsItsExtensionOnlyWhenItLacksIt) {
  // The third name shows that references are decoded before the file is looked up, and that blanks
  // in an icon file name are kept, unlike those in the application name.
  for (const std::string file : {"AppIcon", "AppIcon.icns", "Tom &amp; Jerry"}) {
    const std::string decoded = file == "Tom &amp; Jerry" ? "Tom & Jerry.icns" : "AppIcon.icns";
    const std::string bundle = Bundle("Thing", "<key>CFBundleIconFile</key>\n<string>" + file + "</string>\n",
                                      {{decoded, testing::SolidIcns({1, 2, 3, 255})}});
    auto icon = Handler().CreateApplicationIcon("Thing", bundle);
    EXPECT_TRUE(icon.ok()) << file << ": " << icon.error.message();
    ExpectIcon(Icons() + "Thing.png", {1, 2, 3, 255});
    // Removes this case's icon, so the next case cannot succeed with a file left over from it.
    fs::remove_all(bundle);
  }
}

TEST_F(HandlerTest, RefusedNamesWriteNothing) {
  // Outside the bundle: an icon a link or a name would reach.
  Write(root_ + "/secret.icns", testing::SolidIcns({9, 9, 9, 255}));
  // This bundle converts without trouble under its own name, so a failure in the loop below can
  // only come from the application name.
  const std::string good = Bundle("Good", "", {{"Good.icns", testing::SolidIcns({9, 9, 9, 255})}});
  // "   " becomes empty and " . . " becomes ".." once blanks are dropped. The last name needs its
  // explicit length, since a plain literal would end at the NUL and leave the valid name "a".
  for (const std::string& appName :
       std::vector<std::string>{"", "   ", ".", "..", " . . ", "a/b", "../../x", std::string("a\0b", 3)}) {
    auto icon = Handler().CreateApplicationIcon(appName, good);
    EXPECT_TRUE(icon.error.failed()) << appName;
    EXPECT_EQ(icon.value, "") << appName;
  }
  // Every name here fails the plain-name check. "sub/x.icns" is refused although the file exists
  // inside Resources, and "&#46;&#46;" is refused because the check sees the decoded "..".
  for (const std::string iconFile : {"../../../secret.icns", "..", ".", "sub/x.icns", "/etc/passwd", "&#46;&#46;"}) {
    const std::string bundle =
        Bundle("Bad", "<key>CFBundleIconFile</key><string>" + iconFile + "</string>\n",
               {{"sub/x.icns", testing::SolidIcns({9, 9, 9, 255})}});
    auto icon = Handler().CreateApplicationIcon("Bad", bundle);
    EXPECT_TRUE(icon.error.failed()) << iconFile;
    EXPECT_EQ(icon.value, "") << iconFile;
    fs::remove_all(bundle);
  }
  // A link in Resources to a file outside it.
  const std::string linked = Bundle("Linked", "");
  fs::create_directories(linked + "/Contents/Resources");
  // "Linked.icns" is a plain name and its target is a real icon, so only the comparison of
  // resolved paths can refuse it.
  fs::create_symlink(root_ + "/secret.icns", linked + "/Contents/Resources/Linked.icns");
  auto icon = Handler().CreateApplicationIcon("Linked", linked);
  EXPECT_TRUE(icon.error.failed());
  EXPECT_EQ(icon.value, "");
  // One check at the end covers all the cases above, since none of them may leave a file behind.
  EXPECT_TRUE(IconFiles().empty());
}

// The icon file is found but cannot be converted, so unlike a refused name this gives an error and
// a path together, and no file is left at that path.
TEST_F(HandlerTest, AFailedConversionStillGivesTheTargetPath) {
  const std::string bundle = Bundle("Broken", "", {{"Broken.icns", "icns\0\0\0\x08"}});
  auto icon = Handler().CreateApplicationIcon("Broken", bundle);
  EXPECT_TRUE(icon.error.failed());
  EXPECT_EQ(icon.value, Icons() + "Broken.png");
  EXPECT_TRUE(IconFiles().empty());
}

TEST_F(HandlerTest, DesktopEntriesGiveProgramsTheirNameAndIcon) {
  const std::string tool = root_ + "/bin/testtool";
  Write(tool, "#!/bin/sh\n");
  // The three sizes have different colours, so the colour of the result shows which file was
  // picked.
  Write(root_ + "/data/icons/hicolor/48x48/apps/testtool.png",
        EncodePng(testing::Solid(48, 48, {40, 50, 60, 255})).value);
  Write(root_ + "/data/icons/hicolor/128x128/apps/testtool.png",
        EncodePng(testing::Solid(128, 128, {70, 80, 90, 255})).value);
  Write(root_ + "/data/icons/hicolor/32x32/apps/testtool.png",
        EncodePng(testing::Solid(32, 32, {1, 1, 1, 255})).value);
  Write(root_ + "/data/applications/other.desktop",
        "[Desktop Entry]\nName=Other\nExec=/usr/bin/other\nIcon=other\n");
  // Holds two further names, a translated one and that of an action group; the expected "Test
  // Tool" shows that neither replaces the main entry's Name.
  Write(root_ + "/data/applications/testtool.desktop",
        "# a test program\n[Desktop Entry]\nType=Application\nName=Test Tool\nName[de]=Testwerkzeug\n"
        "Exec=testtool --open %U\nIcon=testtool\n[Desktop Action New]\nName=New Window\n");
  auto name = Handler().GetApplicationName("testtool", tool);
  EXPECT_TRUE(name.ok()) << name.error.message();
  EXPECT_EQ(name.value, "Test Tool");
  auto icon = Handler().CreateApplicationIcon("Test Tool", tool);
  ASSERT_TRUE(icon.ok()) << icon.error.message();
  EXPECT_EQ(icon.value, Icons() + "TestTool.png");
  ExpectIcon(icon.value, {70, 80, 90, 255});  // the largest size from 48 up

  // An absolute Icon= path, and TryExec= before Exec=.
  const std::string other = root_ + "/opt/other/run";
  Write(other, "");
  Write(root_ + "/art/other.png", EncodePng(testing::Solid(60, 60, {5, 6, 7, 255})).value);
  // Exec names a different program, so the entry can match only through TryExec.
  Write(root_ + "/data/applications/zother.desktop", "[Desktop Entry]\nName=Opt Other\nTryExec=" + other +
                                                         "\nExec=/bin/false\nIcon=" + root_ + "/art/other.png\n");
  EXPECT_EQ(Handler().GetApplicationName("run", other).value, "Opt Other");
  auto absolute = Handler().CreateApplicationIcon("Opt Other", other);
  ASSERT_TRUE(absolute.ok()) << absolute.error.message();
  // The source is 60×60, so the 50×50 result also shows that an icon given by absolute path is
  // scaled.
  ExpectIcon(absolute.value, {5, 6, 7, 255});
}

TEST_F(HandlerTest, ProgramsWithoutAnEntryOrAPngIconGetTheDefaultsAndAnError) {
  const std::string drawn = root_ + "/bin/drawn";
  Write(drawn, "");
  // The entry's only icon is an SVG. The name is therefore still found, while the icon request
  // fails with an empty value.
  Write(root_ + "/data/icons/hicolor/scalable/apps/drawn.svg", "<svg/>");
  Write(root_ + "/data/applications/drawn.desktop",
        "[Desktop Entry]\nName=Drawn\nExec=\"" + drawn + "\" %f\nIcon=drawn\n");
  EXPECT_EQ(Handler().GetApplicationName("drawn", drawn).value, "Drawn");
  auto svg = Handler().CreateApplicationIcon("Drawn", drawn);
  EXPECT_TRUE(svg.error.failed());
  EXPECT_EQ(svg.value, "");

  // An entry over 64 KiB is not read.
  const std::string big = root_ + "/bin/big";
  Write(big, "");
  // The matching Exec line stands at the top and the padding sits in a comment after it, so the
  // entry would be found if the file were read at all. The fallback name below shows that its size
  // rules it out.
  Write(root_ + "/data/applications/big.desktop",
        "[Desktop Entry]\nName=Big\nExec=" + big + "\n#" + std::string(kMaxDesktopEntryBytes, 'x') + "\n");
  // Each path fails both requests, but differently: the name falls back to the default beside its
  // error, while the icon gives no path.
  for (const std::string& path : {big, root_ + "/bin/none", std::string("/usr/local/bin/tool")}) {
    auto name = Handler().GetApplicationName("fallback", path);
    EXPECT_EQ(name.value, "fallback") << path;
    EXPECT_TRUE(name.error.failed()) << path;
    auto icon = Handler().CreateApplicationIcon("fallback", path);
    EXPECT_EQ(icon.value, "") << path;
    EXPECT_TRUE(icon.error.failed()) << path;
  }
  EXPECT_TRUE(IconFiles().empty());
}

TEST(DesktopEntryTest, ExecWordsAndReferences) {
  struct Case {
    std::string exec, word;
  };
  // The first word ends at a blank unless it is quoted. Quotes keep blanks and turn \" into a
  // quote character, and a quote that is not closed gives an empty word.
  for (const Case& c : {Case{"firefox %u", "firefox"}, Case{"  /usr/bin/x --a", "/usr/bin/x"},
                        Case{"\"/opt/My App/run\" %F", "/opt/My App/run"}, Case{"\"/opt/x\\\"y\"", "/opt/x\"y"},
                        Case{"\"/unterminated", ""}, Case{"", ""}}) {
    EXPECT_EQ(FirstExecWord(c.exec), c.word) << c.exec;
  }
  // 65 is "A", and hexadecimal 42 is 4 * 16 + 2 = 66, "B".
  EXPECT_EQ(DecodeXmlReferences("&amp;&lt;&gt;&quot;&apos;&#65;&#x42;"), "&<>\"'AB");
  // Each piece must come back unchanged: an unknown name, zero, a surrogate, a lone "&", a value
  // one past U+10FFFF, and a reference without its ";".
  EXPECT_EQ(DecodeXmlReferences("&bogus; &#0; &#xD800; & &#x110000; &amp"), "&bogus; &#0; &#xD800; & &#x110000; &amp");
}

}  // namespace
}  // namespace models::application::application_detector
