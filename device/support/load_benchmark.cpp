// Loading device description files from a folder, plain and encrypted: the
// same descriptions, once as ".device" files and once as ".edevice" files
// encrypted with the installation's passphrase and decrypted as start-up
// does. An encrypted description should cost no more than twice its plain
// twin; the pairs below show it per description and for a whole folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/gc.h"
#include "device/support/description_samples.h"
#include "device/support/forms.h"
#include "device/support/registration.h"
#include "device/support/runtime.h"
#include "logger/logger.h"
#include "ostrum/interpreter.h"
#include "ostrum/reader.h"
#include "utils/fileencryption/fileencryption.h"

namespace device::support {
namespace load_benchmark {

namespace fs = std::filesystem;

struct Description {
  std::string name;
  std::string text;
};

// The development install tree's descriptions (the parent first), the mouse
// of the tests and a keyboard of the size real descriptions reach.
std::vector<Description> Descriptions() {
  fs::path package(ZEL_PACKAGE_DIR);
  fs::path install = package / ".." / ".." / "packaging" / "install" / "deviceSpecifications";
  auto read = [](const fs::path& path) { return ostrum::ReadFile(path.string()).value; };
  return {
      {"zel_base", read(install / "zel_base.device")},
      {"sim_mouse", read(install / "sim_mouse.device")},
      {"kestrel", read(package / "testdata" / "kestrel.device")},
      {"keyboard", SampleKeyboardDescription()},
  };
}

// Folders under a temporary root: "all/" and "all-encrypted/" hold every
// description; "<name>/" and "<name>-encrypted/" one each.
struct Folders {
  fs::path root;
  std::vector<Description> descriptions;

  fs::path Of(const std::string& name, bool encrypted) const {
    return root / (encrypted ? name + "-encrypted" : name);
  }
};

// The service's console without debug logging: errors only, so the load
// lines cost what they cost in a deployment.
class NullWriter final : public logger::Writer {
 public:
  void LogWrite(const std::shared_ptr<const logger::Record>&) override {}
  void Close() override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const Folders& Setup() {
  static const Folders folders = [] {
    base::gc::Initialize();
    logger::CloseAllFilters();
    logger::AddFilter("null", logger::Level::kError, std::make_shared<NullWriter>());
    ostrum::Initialize();
    RegisterLanguage({"/opt/zel3/install", "/nonexistent"});
    SetDeviceFileDecryptor(utils::fileencryption::DecryptDeviceFile);
    Folders f;
    std::string pattern = (fs::temp_directory_path() / "zel-load-benchmark.XXXXXX").string();
    f.root = ::mkdtemp(pattern.data());
    f.descriptions = Descriptions();
    std::string passphrase = utils::fileencryption::InstallationPassphrase();
    for (const Description& d : f.descriptions) {
      base::Result<std::string> armoured = utils::fileencryption::Encrypt(d.text, passphrase);
      if (armoured.error.failed()) {
        std::fprintf(stderr, "encrypting %s: %s\n", d.name.c_str(), armoured.error.message().c_str());
        std::exit(1);
      }
      for (const std::string& folder : {d.name, std::string("all")}) {
        WriteFile(f.Of(folder, false) / (d.name + ".device"), d.text);
        WriteFile(f.Of(folder, true) / (d.name + ".edevice"), armoured.value);
      }
    }
    utils::fileencryption::Wipe(passphrase);
    // The parent's names must be bound before its children load alone, and
    // the collected heap grows to its working size before anything is timed.
    for (int i = 0; i < 50; ++i) loadDeviceDeclarations(f.Of("all", false).string());
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Setup().root, ignored);
    });
    return f;
  }();
  return folders;
}

void Load(benchmark::State& state, const std::string& folder_name, bool encrypted) {
  const Folders& folders = Setup();
  std::string folder = folders.Of(folder_name, encrypted).string();
  std::int64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) bytes += static_cast<std::int64_t>(entry.file_size());
  for (auto _ : state) {
    try {
      loadDeviceDeclarations(folder);
    } catch (const base::Error& e) {
      state.SkipWithError(e.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void RegisterAll() {
  for (const std::string name : {"zel_base", "sim_mouse", "kestrel", "keyboard", "all"}) {
    for (bool encrypted : {false, true}) {
      std::string label = "BM_LoadDescriptions/" + name + (encrypted ? "/encrypted" : "/plain");
      benchmark::RegisterBenchmark(label.c_str(), [name, encrypted](benchmark::State& state) {
        Load(state, name, encrypted);
      })->Unit(benchmark::kMicrosecond);
    }
  }
}

const bool registered = (RegisterAll(), true);

}  // namespace load_benchmark
}  // namespace device::support
