/*
 * Runs a HID driver against a simulated interface, clock and event sink, steered by a script of
 * text lines. Main picks a descriptor and a driver class, and Harness::Create looks the class up
 * in a registry and has its factory build the driver and its client. RunScript then passes each
 * line to RunLine, which injects a report, calls the client or advances the clock. After each step
 * Flush prints the events and asynchronous results gathered so far, so the output follows
 * simulated time.
 */
#include "kext/sim/harness.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"

namespace kext::sim {

namespace {

base::Result<Instance> MakePlainDriver(const Environment& environment) {
  Instance instance;
  instance.driver = kx::Ref<kx::HidEventDriver>::Adopt(new kx::HidEventDriver());
  // The sink, clock and threads are set first, so that they are in place when init and start run.
  // This class sets no tick, so advancing time only moves the clock.
  instance.driver->setEventSink(environment.sink);
  instance.driver->setClock(environment.clock);
  instance.driver->setThreadFactory(environment.threads);
  if (!instance.driver->init()) return base::Error("the driver did not initialise");
  if (!instance.driver->start(environment.interface)) return instance.driver->startError();
  instance.client = kx::Ref<kx::UserClient>::Adopt(new kx::UserClient());
  instance.client->start(instance.driver.get());
  return instance;
}

// The mutex guards the map. The plain driver is entered from the start, so "hid" works without any
// registration.
struct Registry {
  std::mutex mutex;
  std::map<std::string, DriverFactory> classes{{"hid", MakePlainDriver}};
};

Registry& Classes() {
  // Built on first use, so a class can be registered even while other static objects are still
  // being set up.
  static Registry registry;
  return registry;
}

// Returns a view into the caller's text, which must outlive it. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The first word and the rest, trimmed.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view text) {
  text = Trim(text);
  std::size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return {text.substr(0, end), Trim(text.substr(end))};
}

base::Result<std::uint64_t> ParseNumber(std::string_view word, std::string_view what) {
  int base = 10;
  // A bare "0x" is left to the decimal parser, which stops at the x and so refuses it.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // The end must be reached, or "12ab" would pass as 12. A minus sign and a value beyond 64 bits
  // are refused too.
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
    return base::Error::Format("{} \"{}\" is not a number", what, word);
  }
  return value;
}

}  // namespace

void RegisterDriverClass(const std::string& name, DriverFactory factory) {
  Registry& registry = Classes();
  std::lock_guard<std::mutex> hold(registry.mutex);
  // Registering a name again replaces the earlier factory.
  registry.classes[name] = std::move(factory);
}

std::vector<std::string> DriverClassNames() {
  Registry& registry = Classes();
  std::lock_guard<std::mutex> hold(registry.mutex);
  std::vector<std::string> names;
  for (const auto& entry : registry.classes) names.push_back(entry.first);
  return names;
}

base::Result<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Spaces may stand anywhere, even inside a byte: "02 00 04" and "0 20004" both give 2, 0, 4.
    // Empty text gives no bytes and is not an error.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return base::Error::Format("\"{}\" is not hexadecimal", c);
    digits += c;
  }
  if (digits.size() % 2 != 0) return base::Error("hexadecimal text with an odd number of digits");
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The result needs no check, since both characters are already known to be hexadecimal digits.
    std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, bytes[i], 16);
  }
  return bytes;
}

base::Result<std::unique_ptr<Harness>> Harness::Create(const std::string& driverClass,
                                                       std::vector<std::uint8_t> descriptor, std::ostream& out) {
  DriverFactory factory;
  {
    Registry& registry = Classes();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto found = registry.classes.find(driverClass);
    if (found == registry.classes.end()) return base::Error::Format("no driver class \"{}\"", driverClass);
    // The factory is copied so that it can run after the lock is released; one that used the
    // registry itself would otherwise block on the mutex.
    factory = found->second;
  }
  std::unique_ptr<Harness> harness(new Harness(out));
  harness->interface_ = kx::HidInterface::Create(std::move(descriptor));
  // The environment points at members of the harness. The harness is therefore on the heap before
  // the driver is made, and those addresses hold when the unique_ptr is moved to the caller.
  Environment environment{&harness->clock_, &harness->sink_, &harness->threads_, harness->interface_.get()};
  base::Result<Instance> instance = factory(environment);
  if (instance.error.failed()) return instance.error.Wrap(fmt::format("driver class {}", driverClass));
  harness->instance_ = std::move(instance.value);
  // Prints what the driver sent while starting, ahead of the output of the first script line.
  harness->Flush();
  return harness;
}

Harness::~Harness() {
  // There is no client if the factory failed, because Create then destroys a harness whose
  // instance was never filled in.
  if (instance_.client) instance_.client->terminate();
}

base::Error Harness::RunLine(std::string_view line) {
  auto [command, rest] = SplitWord(line);
  if (command.empty() || command[0] == '#') return {};
  base::Error error;
  if (command == "report") {
    error = Report(rest);
  } else if (command == "call") {
    error = Call(rest);
  } else if (command == "advance") {
    error = Advance(rest);
  } else {
    error = base::Error::Format("unknown command \"{}\"", command);
  }
  // Runs after a failed command too, so output produced before the failure is not lost.
  Flush();
  return error;
}

base::Error Harness::RunScript(std::istream& script) {
  std::string line;
  // Blank and comment lines count as well, so the number in an error matches the script. The first
  // failing line ends the run.
  for (int number = 1; std::getline(script, line); ++number) {
    base::Error error = RunLine(line);
    if (error.failed()) return error.Wrap(fmt::format("line {}", number));
  }
  return {};
}

base::Error Harness::Report(std::string_view hex) {
  base::Result<std::vector<std::uint8_t>> bytes = ParseHex(hex);
  if (bytes.error.failed()) return bytes.error.Wrap("report");
  kx::HidEventDriver& driver = *instance_.driver;
  // The time stamp comes from the simulated clock, so it changes only through advance lines.
  driver.handleInterruptReport(clock_.AbsoluteTime(), bytes.value, kx::ReportType::kInput,
                               driver.ReportIdOf(bytes.value));
  return {};
}

base::Error Harness::Call(std::string_view arguments) {
  auto [selectorWord, rest] = SplitWord(arguments);
  auto [scalarWord, dataText] = SplitWord(rest);
  if (selectorWord.empty() || scalarWord.empty()) return base::Error("call needs a selector and scalars (or -)");
  base::Result<std::uint64_t> selector = ParseNumber(selectorWord, "selector");
  if (selector.error.failed()) return selector.error;
  // The call below takes 32 bits; without this check 0x100000001 would be cut to selector 1.
  if (selector.value > 0xFFFFFFFF) return base::Error("selector out of range");
  std::vector<std::uint64_t> scalars;
  if (scalarWord != "-") {
    std::string_view list = scalarWord;
    while (true) {
      std::size_t comma = list.find(',');
      // With no comma left, find gives npos and substr takes the whole rest. An empty item, as in
      // "1,,2", is refused by ParseNumber.
      base::Result<std::uint64_t> scalar = ParseNumber(list.substr(0, comma), "scalar");
      if (scalar.error.failed()) return scalar.error;
      scalars.push_back(scalar.value);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  std::vector<std::uint8_t> data;
  auto [dataKind, macroText] = SplitWord(dataText);
  // The word cannot be mistaken for data, since m is not a hexadecimal digit.
  if (dataKind == "macro") {
    base::Result<macro_record::ZELMacro> macro = macro_record::FromText(macroText);
    if (macro.error.failed()) return macro.error;
    macro_record::RecordBytes record = macro_record::Encode(macro.value);
    data.assign(record.begin(), record.end());
  } else {
    base::Result<std::vector<std::uint8_t>> bytes = ParseHex(dataText);
    if (bytes.error.failed()) return bytes.error.Wrap("call data");
    data = std::move(bytes.value);
  }
  kx::Status status = kx::kStatusBadArgument;
  if (instance_.client) {
    status = kx::CallAsyncMethod(*instance_.client, *port_, kx::AsyncReference{},
                                 static_cast<std::uint32_t>(selector.value), scalars, data);
  }
  // Prints what the call set off before its status line. A failing status is only printed and does
  // not stop the script.
  Flush();
  out_ << fmt::format("status {:#x}\n", status);
  return {};
}

base::Error Harness::Advance(std::string_view milliseconds) {
  base::Result<std::uint64_t> count = ParseNumber(milliseconds, "milliseconds");
  if (count.error.failed()) return count.error;
  // Goes one millisecond at a time, so "advance 3" gives three ticks, each seeing its own clock
  // time and each flushed before the next.
  for (std::uint64_t i = 0; i < count.value; ++i) {
    clock_.AdvanceMilliseconds(1);
    if (instance_.tick) instance_.tick();
    Flush();
  }
  return {};
}

void Harness::Flush() {
  // Within one flush, events come before asynchronous results, whichever happened first.
  for (const std::string& line : sink_.TakeLines()) out_ << line << '\n';
  while (std::optional<kx::AsyncResult> result = port_->TryTake()) {
    out_ << fmt::format("async {:#x}", result->status);
    for (std::uint64_t argument : result->arguments) out_ << ' ' << argument;
    out_ << '\n';
  }
  out_.flush();
}

namespace {

constexpr const char* kUsage =
    "usage: zelkext-sim [--descriptor NAME|HEX] [--driver CLASS] [SCRIPT]\n"
    "  NAME: boot-keyboard (default), bitmap-keyboard, mouse; or the descriptor in hex\n"
    "  CLASS: the driver class (default hid; keyboard, mouse: the macro drivers)\n"
    "  SCRIPT: a file of report, call and advance lines (default: standard input)\n";

}  // namespace

// Returns 0 on success, 2 for bad arguments, a bad descriptor or an unreadable script, and 1 when
// the driver cannot be set up or a script line fails.
int Main(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string descriptorText = "boot-keyboard";
  std::string driverClass = "hid";
  std::string scriptPath;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      out << kUsage;
      return 0;
    }
    // An option in last place has no value, so it falls through to the usage message, as does a
    // second script path.
    if ((argument == "--descriptor" || argument == "--driver") && i + 1 < arguments.size()) {
      (argument == "--descriptor" ? descriptorText : driverClass) = arguments[++i];
    } else if (argument.starts_with("-") || !scriptPath.empty()) {
      err << kUsage;
      return 2;
    } else {
      scriptPath = argument;
    }
  }
  std::vector<std::uint8_t> descriptor;
  // Known names are tried first; an empty result means that the text is read as hexadecimal.
  std::span<const std::uint8_t> standard = kx::StandardDescriptor(descriptorText);
  if (!standard.empty()) {
    descriptor.assign(standard.begin(), standard.end());
  } else {
    base::Result<std::vector<std::uint8_t>> bytes = ParseHex(descriptorText);
    if (bytes.error.failed()) {
      err << "zelkext-sim: descriptor: " << bytes.error.message() << '\n';
      return 2;
    }
    descriptor = std::move(bytes.value);
  }
  base::Result<std::unique_ptr<Harness>> harness = Harness::Create(driverClass, std::move(descriptor), out);
  if (harness.error.failed()) {
    err << "zelkext-sim: " << harness.error.message() << '\n';
    return 1;
  }
  std::ifstream file;
  if (!scriptPath.empty()) {
    file.open(scriptPath);
    if (!file) {
      err << "zelkext-sim: cannot read " << scriptPath << '\n';
      return 2;
    }
  }
  base::Error error = harness.value->RunScript(scriptPath.empty() ? in : file);
  if (error.failed()) {
    err << "zelkext-sim: " << error.message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace kext::sim
