// The device runtime without the library: file loading, the registry and
// interface binding, shutdown, and the device functions.
#include "device/support/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/support/forms.h"
#include "device/support/language_testing.h"
#include "ostrum/printer.h"

namespace device::support {
namespace {

namespace fs = std::filesystem;
using testing::MustRun;

// Gives each test a fresh temporary folder and an empty load-order list. The tests that declare
// devices each use product ids of their own, so declarations left in the registry by one test do
// not get in the way of another.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitializeLanguage();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, not
    // a constant.
    std::string pattern = (fs::temp_directory_path() / "zel-runtime.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Stands in for decryption: the test's "encrypted" files hold plain text.
    SetDeviceFileDecryptor([](const std::string& path) -> base::Result<std::string> {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    });
    MustRun("(define load-order '())");
  }
  void TearDown() override {
    // The decryptor is installed for the whole process, so it is removed here to keep it from
    // reaching later tests.
    SetDeviceFileDecryptor(nullptr);
    std::error_code ignored;
    // The overload taking an error code does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    fs::remove_all(root_, ignored);
  }
  void Write(const fs::path& relative, const std::string& text) {
    // Creates the parent folders too, which is how tests get folders with names such as m.lsp or
    // sub.device.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // A file that notes its own name in load-order when evaluated.
  void Noting(const fs::path& relative) {
    // cons adds at the front, so the list grows newest first; LoadOrder reverses it to read in
    // loading order.
    Write(relative, "(set! load-order (cons \"" + relative.filename().string() + "\" load-order))");
  }
  std::string LoadOrder() { return ostrum::String(MustRun("(reverse load-order)")); }
  // The message of the abort, or "" when none.
  template <typename F>
  std::string AbortOf(F&& f) {
    try {
      f();
    } catch (const base::Error& e) {
      return e.message();
    }
    return "";
  }

  fs::path root_;
};

TEST_F(RuntimeTest, ParentsFirstEncryptedBeforePlainNamesInByteOrder) {
  // The names are out of order on purpose. The last three only resemble descriptions and must not
  // appear in the result, while sub.device is a folder that is entered in spite of its name.
  for (const char* name : {"a.device", "a.edevice", "mouse_base.device", "mouse_base.edevice", "kb_base.device",
                           "sub.device/inner.device", "x.device.bak", "x.DEVICE", "x.edev"}) {
    Noting(fs::path("specs") / name);
  }
  // A link to a folder outside is not followed.
  Noting("elsewhere/linked.device");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "specs" / "link");
  loadDeviceDeclarations((root_ / "specs").string());
  // The order shows the four walks in turn: encrypted parent, plain parents (kb before mouse,
  // although written later), encrypted other, plain others. inner.device follows a.device because
  // its folder name sorts after it.
  EXPECT_EQ(LoadOrder(),
            R"(("mouse_base.edevice" "kb_base.device" "mouse_base.device" "a.edevice" "a.device" "inner.device"))");
}

TEST_F(RuntimeTest, FileClassesAreDecidedByTheWholeName) {
  EXPECT_TRUE(IsValidSpecificationFile("a.device"));
  EXPECT_FALSE(IsValidSpecificationFile("a.device.bak"));
  EXPECT_FALSE(IsValidSpecificationFile("a.DEVICE"));
  EXPECT_TRUE(IsValidEncryptedSpecificationFile("a.edevice"));
  EXPECT_FALSE(IsValidEncryptedSpecificationFile("a.edev"));
  EXPECT_TRUE(IsParentSpecificationFile("kb_base.device"));
  // The base mark must be directly followed by the dot, so a longer word that merely begins with
  // it does not make a parent.
  EXPECT_FALSE(IsParentSpecificationFile("kb_basement.device"));
}

TEST_F(RuntimeTest, AFailingFormStopsLoadingAndKeepsWhatCameBefore) {
  Write("specs/b.device", "(define first-form 1)\n(define second-form 2)\n(no-such-function 3)\n");
  Noting("specs/c.device");
  std::string error = AbortOf([&] { loadDeviceDeclarations((root_ / "specs").string()); });
  // rfind with position 0 tests for a prefix. The evaluator's own text follows it and is left
  // open.
  EXPECT_EQ(error.rfind("Error declaring device: 'b.device': ", 0), 0u) << error;
  // Forms are evaluated one by one with no rollback, so the two definitions ahead of the failing
  // form remain.
  EXPECT_EQ(ostrum::String(MustRun("(list first-form second-form)")), "(1 2)");
  EXPECT_EQ(LoadOrder(), "()");
}

TEST_F(RuntimeTest, AnEncryptedFileThatDoesNotDecryptStopsLoading) {
  Noting("specs/a.device");
  Write("specs/z.edevice", "whatever");
  SetDeviceFileDecryptor([](const std::string&) -> base::Result<std::string> { return base::Error("bad passphrase"); });
  EXPECT_EQ(AbortOf([&] { loadDeviceDeclarations((root_ / "specs").string()); }),
            "Error declaring device (from encrypted file): 'z.edevice': bad passphrase");
  // z.edevice sorts after a.device by name, but the encrypted walk runs before the plain one, so
  // the failure comes before a.device is reached.
  EXPECT_EQ(LoadOrder(), "()");
}

TEST_F(RuntimeTest, EmptyFolderLoadsNothingAndAMissingOneAborts) {
  // The fixture creates only the root, so the empty folder has to be made here; the missing one is
  // never created.
  fs::create_directories(root_ / "specs");
  EXPECT_EQ(AbortOf([&] { loadDeviceDeclarations((root_ / "specs").string()); }), "");
  EXPECT_NE(AbortOf([&] { loadDeviceDeclarations((root_ / "missing").string()); }), "");
}

TEST_F(RuntimeTest, ASupportFolderNamedLikeAFileStopsLoading) {
  Noting("lisp/a.lsp");
  Noting("lisp/m.lsp/inner.lsp");
  Noting("lisp/z.lsp");
  // m.lsp is a folder but matches by name and is treated as a support file, which fails. a.lsp was
  // loaded before it; inner.lsp and z.lsp are never evaluated. The walk of the descriptions
  // differs: it enters a folder named like a file.
  std::string error = AbortOf([&] { loadLispSupportCode((root_ / "lisp").string()); });
  EXPECT_EQ(error.rfind("Error loading support file: 'm.lsp': ", 0), 0u) << error;
  EXPECT_EQ(LoadOrder(), R"(("a.lsp"))");
}

driver::DeviceInfo Record(std::uint32_t product, std::uint32_t page, std::uint32_t usage, std::uint32_t handle = 7) {
  driver::DeviceInfo info;
  info.ProductName = "Test";
  info.VendorId = 0x1038;
  info.ProductId = product;
  info.UsagePage = page;
  info.Usage = usage;
  info.DeviceHandle = handle;
  info.VersionNumber = 0x105;
  return info;
}

// The vendor id fills the upper 16 bits and the product id the lower 16, so 0x2001 gives
// 0x10382001.
std::uint32_t Pid(std::uint32_t product) { return (0x1038u << 16) + product; }

TEST_F(RuntimeTest, OnlyTheDeclaredInterfaceIsBound) {
  MustRun("(define kb-inits 0)");
  MustRun("(device (list " + std::to_string(Pid(0x2001)) +
          ") (usage-page 65472) (usage 1) (init (set! kb-inits (+ kb-inits 1))))");
  int usable = 0;
  // Three interfaces of one product. The last has the declared usage but another page, so both
  // values must match for the binding.
  for (auto [page, usage] : {std::pair{1u, 6u}, {65472u, 1u}, {12u, 1u}}) {
    auto [ok, main_id] = updateDeviceHandler(Record(0x2001, page, usage, 0x55));
    if (ok) {
      ++usable;
      EXPECT_EQ(main_id, Pid(0x2001));
    }
  }
  EXPECT_EQ(usable, 1);
  // init ran for the bound interface alone, not once for each interface reported.
  EXPECT_EQ(ostrum::String(MustRun("kb-inits")), "1");
  DeviceDeclaration* d = GetDeviceWithPID(Pid(0x2001));
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->Connected.load());
  EXPECT_EQ(d->Handle.load(), 0x55u);
  EXPECT_EQ(d->name(), "Test");
  EXPECT_EQ(d->VersionNumber.load(), 0x105u);
}

TEST_F(RuntimeTest, MainProductIdFromTheDeviceFunction) {
  struct Case {
    std::uint32_t product;
    const char* function;  // the definition, or "" for none
    std::uint32_t want;
  };
  // A float is cut to 4, a text counts as 0, and an integer is taken as is. With no function
  // defined the device's own product id is returned.
  for (const Case& c : {Case{0x2101, "(define (get-main-product-id) 4.9)", 4},
                        Case{0x2102, "(define (get-main-product-id) \"text\")", 0},
                        Case{0x2103, "(define (get-main-product-id) 77)", 77},
                        Case{0x2104, "", Pid(0x2104)}}) {
    MustRun("(device (list " + std::to_string(Pid(c.product)) + ") (usage-page 1) (usage 2) " + c.function + ")");
    // The 5 is a marker that shows whether the binding writes the field.
    GetDeviceWithPID(Pid(c.product))->MainDeviceProductId.store(5);
    auto [ok, main_id] = updateDeviceHandler(Record(c.product, 1, 2));
    EXPECT_TRUE(ok);
    EXPECT_EQ(main_id, c.want) << c.function;
    // The field is written only when the function exists. In the last case the marker survives,
    // although the binding returned the device's own id.
    EXPECT_EQ(GetDeviceWithPID(Pid(c.product))->MainDeviceProductId.load(), c.function[0] ? c.want : 5u);
    // Disconnecting returns the stored field, so the last case gives 5 here and not the id that
    // the binding returned.
    EXPECT_EQ(DisconnectDevice(Pid(c.product)), c.function[0] ? c.want : 5u);
    EXPECT_FALSE(GetDeviceWithPID(Pid(c.product))->Connected.load());
  }
}

TEST_F(RuntimeTest, AFailingInitAbortsTheBindingWithoutMarkingItConnected) {
  MustRun("(device (list " + std::to_string(Pid(0x2201)) + ") (usage-page 1) (usage 2) (init (no-such-thing)))");
  EXPECT_NE(AbortOf([] { updateDeviceHandler(Record(0x2201, 1, 2, 0x99)); }), "");
  EXPECT_FALSE(GetDeviceWithPID(Pid(0x2201))->Connected.load());
  // The handle is stored before init runs and the connected mark only after it succeeds, so a
  // failing init leaves the first without the second.
  EXPECT_EQ(GetDeviceWithPID(Pid(0x2201))->Handle.load(), 0x99u);
}

TEST_F(RuntimeTest, UndeclaredInterfaces) {
  EXPECT_EQ(updateDeviceHandler(Record(0x2F01, 1, 2)), (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_EQ(DisconnectDevice(Pid(0x2F01)), 0u);
  // Asking about a capability of an undeclared device aborts, while binding and disconnecting one
  // just report nothing found.
  EXPECT_EQ(AbortOf([] { DeviceSupportsDirectWrite(Pid(0x2F01)); }), "Can't find device with PID '0x10382f01'.");
}

TEST_F(RuntimeTest, ShutdownCodeRunsOncePerRegistryEntryEvenBeforeOpen) {
  MustRun("(define shutdowns 0)");
  MustRun("(device (list " + std::to_string(Pid(0x2301)) + " " + std::to_string(Pid(0x2302)) +
          ") (usage-page 1) (usage 2) (shutdown (set! shutdowns (+ shutdowns 1))))");
  MustRun("(device (list " + std::to_string(Pid(0x2303)) +
          ") (usage-page 1) (usage 2) (shutdown (set! shutdowns (+ shutdowns 100))))");  // never bound
  ASSERT_TRUE(updateDeviceHandler(Record(0x2301, 1, 2)).first);
  ASSERT_FALSE(driver::DriverStarted());
  ShutdownDevices();
  // One declaration with two product ids has two registry entries, so its code runs twice, 1 + 1.
  // The unbound device would have added 100, so 2 also shows that it was skipped.
  EXPECT_EQ(ostrum::String(MustRun("shutdowns")), "2");
  std::vector<std::int64_t> ids = ConnectedDeviceIds();
  // The bound declaration is still listed after the shutdown, once for each of its two registry
  // entries and both times under its first product id.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), Pid(0x2301)), 2);
}

TEST(FirmwareTest, VersionTable) {
  struct Case {
    const char* device;
    const char* supported;
    bool downgrade;
    bool want;
  };
  // Parts compare as numbers, so 1.9 is older than 1.10. A newer device passes only with downgrade
  // allowed. Equal texts match even when they are not numbers, as with 1.x; otherwise a part that
  // is missing or not a number makes the pair incompatible. A leading plus sign is accepted.
  for (const Case& c : {Case{"1.20", "1.20", false, true}, Case{"1.9", "1.10", false, true},
                        Case{"1.10", "1.9", false, false}, Case{"1.10", "1.9", true, true},
                        Case{"2.0", "1.9", false, false}, Case{"1.5", "2.0", false, true},
                        Case{"1.5", "x.x", false, false}, Case{"1.5", "1.x", false, false},
                        Case{"1.x", "1.x", false, true}, Case{"7", "7.1", false, false},
                        Case{"", "1.0", false, false}, Case{"1.5", "+2.0", false, true}}) {
    EXPECT_EQ(isFirmwareCompatible(c.device, c.supported, c.downgrade), c.want)
        << c.device << " vs " << c.supported << " downgrade " << c.downgrade;
  }
}

TEST_F(RuntimeTest, FirmwareVersionThroughTheDeviceFunctions) {
  MustRun("(device (list " + std::to_string(Pid(0x2401)) +
          ") (usage-page 1) (usage 2) (define (get_fw_version) \"1.10\") (define (fw_version_supported) \"1.9\") "
          "(define (fw_allow_downgrade) 1))");
  // 1.10 is newer than the supported 1.9, so the result is true only because fw_allow_downgrade
  // returns 1, which counts as true.
  EXPECT_EQ(ReadDeviceFirmwareVersion(Pid(0x2401)), (std::pair<std::string, bool>{"1.10", true}));
  MustRun("(device (list " + std::to_string(Pid(0x2402)) + ") (usage-page 1) (usage 2))");
  // A declared device without these functions gives an empty version and false, not an abort.
  EXPECT_EQ(ReadDeviceFirmwareVersion(Pid(0x2402)), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(AbortOf([] { ReadDeviceFirmwareVersion(Pid(0x2F02)); }), "Can't find device with PID '0x10382f02'.");
}

TEST_F(RuntimeTest, CachedTypeId) {
  MustRun("(device (list " + std::to_string(Pid(0x2501)) + ") (usage-page 1) (usage 2) (define cached-type-id 300))");
  MustRun("(device (list " + std::to_string(Pid(0x2502)) + ") (usage-page 1) (usage 2))");
  base::Result<std::uint8_t> bound = GetCachedTypeId(Pid(0x2501));
  // The value is cut to one byte: 300 - 256 = 44.
  EXPECT_EQ(bound.value, 44);
  EXPECT_TRUE(bound.ok());
  base::Result<std::uint8_t> unbound = GetCachedTypeId(Pid(0x2502));
  EXPECT_EQ(unbound.value, 0);
  EXPECT_TRUE(unbound.ok());
  // An undeclared id gives an error result here and not an abort, and the message ends with a
  // newline.
  EXPECT_EQ(GetCachedTypeId(Pid(0x2F03)).error.message(), "No device found for id 0x10382f03\n");
}

TEST_F(RuntimeTest, DeviceFunctions) {
  MustRun("(define colour 'global)");
  MustRun("(define (which-colour) colour)");  // as a support file would
  MustRun("(device (list " + std::to_string(Pid(0x2601)) +
          ") (usage-page 1) (usage 2) (define colour 'red) (define post_deploy 5)"
          " (define (poll) (json->alist \"{\\\"a\\\":1}\")) (define (nothing) '()) (define (fails) (car 1 2)))");
  DeviceDeclaration* d = GetDeviceWithPID(Pid(0x2601));
  // The function was defined globally, where colour is global, yet it gives red: its body runs in
  // the device's environment and sees the device's own binding first.
  EXPECT_EQ(ostrum::String(EvalDeviceFunction(d, "which-colour").value), "red");
  EXPECT_EQ(EvalDeviceFunction(d, "post_deploy").error.message(), "post_deploy of device 0x10382601 is not a function: 5");
  EXPECT_EQ(EvalDeviceFunction(d, "missing").error.message(), "No function found named missing for device 0x10382601.");
  EXPECT_EQ(EvalDeviceFunction(nullptr, "x").error.message(), "Error getting self environment when running function x");
  EXPECT_EQ(EvalDeviceFunction(d, "fails").error.message().rfind("Error evaluating Function fails for Device ", 0), 0u);
  EXPECT_EQ(EvalDeviceFunctionToJson(Pid(0x2601), "poll").value, R"({"a":1})");
  base::Result<std::string> none = EvalDeviceFunctionToJson(Pid(0x2601), "nothing");
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value, "");
  // post_deploy is bound to 5 here, which is not a function. That error does not leave PostDeploy,
  // whereas an undeclared device aborts it.
  EXPECT_NO_THROW(PostDeploy(Pid(0x2601)));
  EXPECT_EQ(AbortOf([] { PostDeploy(Pid(0x2F04)); }), "Can't find device with PID '10382f04'.");
  EXPECT_EQ(ostrum::String(MustRun("(call-device-function " + std::to_string(Pid(0x2601)) + " 'which-colour)")),
            "red");
  // The same failing function as above, but this variant turns the error into nil. The name is
  // given as a string here and as a symbol in the previous call; both are accepted.
  EXPECT_EQ(ostrum::String(MustRun("(call-device-function-call-error-is-nil " + std::to_string(Pid(0x2601)) +
                                   " \"fails\")")),
            "()");
}

}  // namespace
}  // namespace device::support
