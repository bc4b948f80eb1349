// The device form, the registry __DEVICES__, and the device-level forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "device/support/forms.h"
#include "device/support/language_testing.h"

namespace device::support {
namespace {

using testing::DeclarationFor;
using testing::InitializeLanguage;
using testing::MustRun;
using testing::Evaluate;

namespace fs = std::filesystem;

// Fixture for the device forms. The tests share one language set-up and one folder of
// specification files, and the registry __DEVICES__ outlives a test, so the tests use ids that do
// not overlap.
class DevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    specifications_ = fs::temp_directory_path() / ("zel-devlang-" + std::to_string(::getpid()));
    fs::create_directories(specifications_);
    InitializeLanguage(specifications_.string());
  }
  static void TearDownTestSuite() {
    SetDeviceFileDecryptor(nullptr);
    std::error_code ignored;
    fs::remove_all(specifications_, ignored);
  }
  // The decryptor is set for the whole process, and one test installs a lambda that refers to its
  // own local vector. Clearing it here, which also happens after a failed ASSERT, keeps later
  // includes from calling it once that vector is gone.
  void TearDown() override { SetDeviceFileDecryptor(nullptr); }

  static void WriteSpec(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // form includes it.
    std::ofstream(specifications_ / name) << text;
  }

  static fs::path specifications_;
};
fs::path DevicesTest::specifications_;

// Counts the entries whose first element is the id. The walk goes on past a match, so an old entry
// left behind by a second declaration would give 2.
std::int64_t EntriesFor(std::int64_t pid) {
  std::int64_t count = 0;
  ostrum::Data* devices = ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__"));
  for (ostrum::Data* cell = devices; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    if (ostrum::IntegerOf(ostrum::Car(ostrum::Car(cell))) == pid) ++count;
  }
  return count;
}

TEST_F(DevicesTest, ProductIdsAndEnvironmentNames) {
  struct Row {
    const char* pid_expression;
    std::vector<std::int64_t> pids;
    const char* env_name;
  };
  // A fraction is cut off (4661.9 gives 4661) and an id keeps its low 32 bits (4294972964 -
  // 4294967296 = 5668). The environment is named after the last id of the list, or "0" for an
  // empty list. 4660 * 65536 + 4097 shows that an id can use the upper 16 bits as well.
  const std::vector<Row> rows = {
      {"4660", {4660}, "4660"},
      {"4661.9", {4661}, "4661"},
      {"(list 4662 4663 4664)", {4662, 4663, 4664}, "4664"},
      {"'(4665 4666.5)", {4665, 4666}, "4666"},
      {"(list (+ (* 4660 65536) 4097) 4667)", {4660LL * 65536 + 4097, 4667}, "4667"},
      {"(list 4294972964)", {5668}, "5668"},  // low 32 bits
      {"'()", {}, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid_expression);
    MustRun(std::string("(device ") + row.pid_expression + " (struct s (field a uint8)))");
    // CurrentDevice still points to the declaration after the form has ended. For the empty list
    // it is the way to reach the device here, as no id leads to it.
    DeviceDeclaration* device = State().CurrentDevice;
    ASSERT_NE(device, nullptr);
    std::vector<std::int64_t> pids(device->PIDs.begin(), device->PIDs.end());
    EXPECT_EQ(pids, row.pids);
    EXPECT_EQ(device->Env->Name(), row.env_name);
    EXPECT_EQ(device->Env->Parent(), ostrum::Global);
    EXPECT_EQ(ostrum::FindTopLevelEnvironment(row.env_name), device->Env);
    for (std::int64_t pid : row.pids) EXPECT_EQ(DeclarationFor(pid), device);
    EXPECT_EQ(device->name(), "");
    EXPECT_EQ(device->UsagePage, 0u);
    EXPECT_TRUE(device->Apis.empty());
    EXPECT_EQ(device->InitCode, nullptr);
    EXPECT_FALSE(device->Connected.load());
    EXPECT_NE(device->GetExpandedStructureNamed("s"), nullptr);
  }
}

TEST_F(DevicesTest, ValueIsTheRegistryAndASecondDeclarationReplacesTheEntry) {
  ostrum::Data* value = MustRun("(device (list 4700 4701) (struct s (field a uint8)))");
  EXPECT_EQ(value, ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__")));
  DeviceDeclaration* first = DeclarationFor(4700);
  MustRun("(device 4700 (struct s (field a uint16)))");
  DeviceDeclaration* second = DeclarationFor(4700);
  EXPECT_NE(first, second);
  EXPECT_EQ(EntriesFor(4700), 1);
  EXPECT_EQ(DeclarationFor(4701), first);  // still reachable under its other id
}

TEST_F(DevicesTest, UsageOnlyBodyIsEnoughAndUsageStoresLow32Bits) {
  // The fraction of 65280.7 is dropped, and -1 wraps to 4294967295 (2^32 - 1). The body declares
  // no structure, yet it passes the check that rejects a device without a body.
  MustRun("(device 4710 (usage-page 65280.7) (usage -1))");
  DeviceDeclaration* device = DeclarationFor(4710);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->UsagePage, 65280u);
  EXPECT_EQ(device->Usage, 4294967295u);
  EXPECT_TRUE(device->Structures.empty());
}

TEST_F(DevicesTest, InitAndShutdownKeepTheirFormsUnevaluated) {
  // Nothing here defines these functions, so evaluating the bodies would fail the declaration. A
  // later init replaces the earlier one instead of adding to it. What is kept is the list of body
  // forms, hence the double parentheses, and nil for an empty init.
  MustRun("(device 4720 (init (never-called 1) (other)) (init (second-init)) (shutdown (bye)) (usage 1))");
  DeviceDeclaration* device = DeclarationFor(4720);
  EXPECT_EQ(ostrum::String(device->InitCode), "((second-init))");
  EXPECT_EQ(ostrum::String(device->ShutdownCode), "((bye))");
  MustRun("(device 4721 (init) (usage 1))");
  EXPECT_TRUE(ostrum::NilP(DeclarationFor(4721)->InitCode));
}

TEST_F(DevicesTest, BodyValuesAreStoredByKind) {
  MustRun("(device 4730 (struct s (field a uint8)) 5 \"text\" (list 1) (struct s (field b uint32)))");
  DeviceDeclaration* device = DeclarationFor(4730);
  // The number, the text and the list in the body are passed over without an error, and the second
  // struct s takes the place of the first: one structure remains, with the uint32 field b of 4
  // bytes.
  ASSERT_EQ(device->Structures.size(), 1u);
  EXPECT_EQ(testing::FieldList(device->GetStructureNamed("s")->Outgoing), "b:uint32:4");
  EXPECT_EQ(device->GetApiNamed("s"), nullptr);
}

TEST_F(DevicesTest, IncludeMergesStructuresAndSkipsUsageForms) {
  // Of the two device forms only the first is merged, and its id 1 is not registered. Its usage
  // forms are skipped, but its init is not.
  WriteSpec("colors.device", R"(
      ; forms before the device form are not evaluated
      (this-would-fail)
      (device 1
        (usage-page 1) (usage 2)
        (struct color (field r uint8) (field g uint8) (field b uint8))
        (init (included-init))
        (define included-marker 42))
      (device 2 (struct never (field x uint8))))");
  // Order matters twice here: the include has to come before zone, which needs color as a field
  // type, and it comes after the device's own init, so the included init replaces that one.
  MustRun(R"((device 4740 (usage-page 65281) (usage 3) (init (own-init)) (include "colors")
                (struct zone (field c color (repeat 2)))))");
  DeviceDeclaration* device = DeclarationFor(4740);
  EXPECT_NE(device->GetStructureNamed("color"), nullptr);
  EXPECT_EQ(device->GetStructureNamed("never"), nullptr);
  // One element is a color of three uint8 fields, 3 bytes, and there are two of them.
  EXPECT_EQ(testing::FieldList(device->GetStructureNamed("zone")->Outgoing), "c:color:3[2]");
  EXPECT_EQ(device->UsagePage, 65281u);
  EXPECT_EQ(device->Usage, 3u);
  EXPECT_EQ(ostrum::String(device->InitCode), "((included-init))");
  EXPECT_EQ(ostrum::IntegerOf(device->Env->ValueOf(ostrum::Intern("included-marker"))), 42);
  EXPECT_EQ(DeclarationFor(1), nullptr);
  // A symbol names the file as well, and the value is "OK".
  EXPECT_EQ(Evaluate("(device 4741 (define r (include 'colors)))").error, "");
  EXPECT_EQ(ostrum::TextOf(DeclarationFor(4741)->Env->ValueOf(ostrum::Intern("r"))), "OK");
}

TEST_F(DevicesTest, IncludePrefersTheDecryptedFile) {
  WriteSpec("both.device", "(device 1 (struct plain (field a uint8)))");
  WriteSpec("both.edevice", "ciphertext");
  std::vector<std::string> asked;
  // The decryptor is given the path and returns the plain text, so the word written to
  // both.edevice is not parsed.
  SetDeviceFileDecryptor([&](const std::string& path) -> base::Result<std::string> {
    asked.push_back(path);
    return std::string("(device 1 (struct secret (field a uint8)))");
  });
  MustRun(R"((device 4750 (include "both")))");
  EXPECT_NE(DeclarationFor(4750)->GetStructureNamed("secret"), nullptr);
  EXPECT_EQ(DeclarationFor(4750)->GetStructureNamed("plain"), nullptr);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (specifications_ / "both.edevice").string());

  // A decryptor that fails does not fail the include: the plain both.device is read instead.
  SetDeviceFileDecryptor([](const std::string&) -> base::Result<std::string> { return base::Error("bad armour"); });
  MustRun(R"((device 4751 (include "both")))");
  EXPECT_NE(DeclarationFor(4751)->GetStructureNamed("plain"), nullptr);
}

TEST_F(DevicesTest, IncludeFailures) {
  WriteSpec("nodevice.device", "(struct lonely (field a uint8))");
  WriteSpec("broken.device", "(device 1 (struct b (field a uint8))");
  WriteSpec("failing.device", "(device 1 (struct good (field a uint8)) (struct bad (field a nope)))");
  WriteSpec("self.device", "(device 1 (include \"self\"))");

  EXPECT_EQ(Evaluate(R"((device 4760 (include "nodevice")))").error, "Included file nodevice has no device form");
  EXPECT_NE(Evaluate(R"((device 4761 (include "missing")))").error, "");
  EXPECT_EQ(DeclarationFor(4761), nullptr);
  EXPECT_NE(Evaluate(R"((device 4762 (include "broken")))").error, "");
  EXPECT_EQ(Evaluate(R"((device 4763 (include "failing")))").error,
            "Field type must be uint8, uint16, uint32 or a user defined device structure");
  // Structures merged before the failure stay merged in the current device.
  EXPECT_NE(State().CurrentDevice->GetStructureNamed("good"), nullptr);
  // Each level includes the file again, so the depth limit of 16 is what ends the recursion.
  EXPECT_EQ(Evaluate(R"((device 4764 (include "self")))").error,
            "Included files nest more than 16 deep (including self); does a file include itself?");
}

TEST_F(DevicesTest, DeviceLevelFormsBeforeAnyDeviceFail) {
  // Run in a fresh process state is not possible here, so clear the state the
  // way an application declaration does.
  {
    BuildStateGuard guard;
    State().CurrentDevice = nullptr;
  }
  EXPECT_EQ(Evaluate("(usage 1)").error, "usage can only be used while a device is being declared");
  EXPECT_EQ(Evaluate("(usage-page 1)").error, "usage-page can only be used while a device is being declared");
  EXPECT_EQ(Evaluate("(init (x))").error, "init can only be used while a device is being declared");
  EXPECT_EQ(Evaluate("(shutdown (x))").error, "shutdown can only be used while a device is being declared");
  // No test writes a file named x, so this message also shows that the missing device is noticed
  // before the file is looked for.
  EXPECT_EQ(Evaluate("(include \"x\")").error, "include can only be used while a device is being declared");
}

TEST_F(DevicesTest, DeviceLevelFormsAfterTheDeviceActOnTheLastDevice) {
  MustRun("(device 4770 (usage 1))");
  MustRun("(usage 9)");
  EXPECT_EQ(DeclarationFor(4770)->Usage, 9u);
}

// Two tasks declaring at once: each declaration ends up with exactly its own
// structures, whatever the interleaving.
TEST_F(DevicesTest, ConcurrentDeclarationsDoNotMix) {
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  // Both tasks use the structure names a and b but different field types, so a structure that
  // landed in the other task's device would show up with a wrong type and size. The ids, 60000 to
  // 60039 and 61000 to 61039, do not overlap.
  auto declare = [&](int base_pid, const char* field_type) {
    for (int i = 0; i < kRounds; ++i) {
      std::string text = "(device " + std::to_string(base_pid + i) + " (struct a (field x " + field_type +
                         ")) (struct b (field y " + field_type + ") (field z " + field_type + ")))";
      base::Result<ostrum::Data*> result = ostrum::ParseAndEvalAll(text);
      if (result.error.failed()) ++failures;
    }
  };
  std::thread one = base::gc::StartThread([&] { declare(60000, "uint16"); });
  std::thread two = base::gc::StartThread([&] { declare(61000, "uint32"); });
  // The lambdas refer to locals of this test, so both tasks must end before it returns; the checks
  // below also need the finished declarations.
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kRounds; ++i) {
    DeviceDeclaration* d16 = DeclarationFor(60000 + i);
    DeviceDeclaration* d32 = DeclarationFor(61000 + i);
    ASSERT_TRUE(d16 && d32);
    EXPECT_EQ(testing::FieldList(d16->GetStructureNamed("b")->Outgoing), "y:uint16:2 z:uint16:2");
    EXPECT_EQ(testing::FieldList(d32->GetStructureNamed("b")->Outgoing), "y:uint32:4 z:uint32:4");
    EXPECT_EQ(d16->GetStructureNamed("a")->Parent, d16);
    EXPECT_EQ(d32->GetStructureNamed("a")->Parent, d32);
  }
}

}  // namespace
}  // namespace device::support
