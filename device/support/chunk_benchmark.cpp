// Serialising API writes into the chunk stream, the hot path of every
// settings write: a 300-field structure packed and bound to `payload`, then
// written as one large chunk and as a train of 64-byte reports (the layout
// of a real device), and the serialisation alone of the latter. Extraction
// of a reply of the same size is measured too.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/gc.h"
#include "device/support/api.h"
#include "device/support/declarations.h"
#include "device/support/packing.h"
#include "device/support/registration.h"
#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/reader.h"
#include "ostrum/symbols.h"

namespace device::support {
namespace chunk_benchmark {

// Generates description text, evaluates it into three devices and times the calls on what they
// declare. Device 60001 supplies the structure that is packed; 60002 and 60003 supply the write
// APIs that carry the bytes. This fits because all three use the same structure text and so the
// same size. Setup builds everything once, and each benchmark goes through it before its timed
// loop.
constexpr int kFields = 300;

// Fields of mixed widths, some arrays of them: about 1 KiB packed.
std::string StructureText() {
  static const char* kTypes[] = {"uint8", "uint16", "uint32", "uint8", "uint24"};
  std::string text = "(struct big";
  for (int i = 0; i < kFields; ++i) {
    // The test for 50 comes first, so field 0, a multiple of both 50 and 7, becomes an array and
    // not a constant. Multiples of 50 are also multiples of 5, so the arrays are all uint8.
    fmt::format_to(std::back_inserter(text), " (field f{} {}{})", i, kTypes[i % 5],
                   i % 50 == 0 ? " (repeat 4)" : (i % 7 == 0 ? " (constant 7)" : ""));
  }
  return text + ")";
}

// Reports of 64 bytes: a header byte, a report number and 62 bytes of the
// payload each.
std::string ReportsText(std::int64_t size) {
  std::string text = "(api big (api-write HID";
  for (std::int64_t at = 0, n = 0; at < size; at += 62, ++n) {
    // The last report takes only what is left, so extract-bytes stays inside the payload. For 130
    // bytes the reports carry 62, 62 and 6; the two leading bytes make a full one exactly 64.
    const std::int64_t count = std::min<std::int64_t>(62, size - at);
    fmt::format_to(std::back_inserter(text), " (chunk HIDFEATURE 64 (append-bytes [7 {}] (extract-bytes payload {} {})))",
                   n, at, count);
  }
  return text + "))";
}

// The pointers are borrowed from declarations registered in `__DEVICES__`.
struct Fixture {
  ExpandedDeviceStructureDefinition* definition = nullptr;
  DeviceApi* one_chunk = nullptr;
  DeviceApi* reports = nullptr;
};

Fixture& Setup() {
  // The static initialiser runs once. The collector, the interpreter and the language's forms must
  // be ready, in that order, before any text is evaluated.
  static Fixture fixture = [] {
    base::gc::Initialize();
    ostrum::Initialize();
    RegisterLanguage({"/opt/zel3/install", "/nonexistent"});
    Fixture made;
    (void)ostrum::ParseAndEvalAll(fmt::format("(device 60001 {})", StructureText()));
    base::Result<ostrum::Data*> pair =
        ostrum::Assoc(ostrum::MakeIntegerCell(60001), ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__")));
    DeviceDeclaration* device = UnwrapDeclaration(ostrum::Cdr(pair.value));
    made.definition = device->GetExpandedStructureNamed("big")->Outgoing;
    // The size is known only after 60001 has been expanded, so the texts of the other two devices,
    // which contain it, are built afterwards.
    const std::int64_t size = made.definition->Size;
    (void)ostrum::ParseAndEvalAll(fmt::format("(device 60002 {} (api big (api-write HID (chunk HIDFEATURE {} payload))))",
                                              StructureText(), size));
    (void)ostrum::ParseAndEvalAll(fmt::format("(device 60003 {} {})", StructureText(), ReportsText(size)));
    for (std::int64_t pid : {60002, 60003}) {
      base::Result<ostrum::Data*> p =
          ostrum::Assoc(ostrum::MakeIntegerCell(pid), ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__")));
      DeviceApi* api = UnwrapDeclaration(ostrum::Cdr(p.value))->GetApiNamed("big");
      (pid == 60002 ? made.one_chunk : made.reports) = api;
    }
    return made;
  }();
  return fixture;
}

void PackAndSerialize(benchmark::State& state, DeviceApi* api) {
  Fixture& fixture = Setup();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Packing and the new byte-array cell are inside the loop and count towards the time.
    base::Result<std::vector<std::uint8_t>> packed = ByteArray(fixture.definition);
    base::Result<Bytes> stream = SerializeWithPayload(*api->Write[0], ostrum::MakeByteArrayCell(packed.value));
    if (stream.error.failed()) {
      state.SkipWithError(stream.error.message().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    bytes = stream.value.size();
    benchmark::DoNotOptimize(stream.value.data());
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
  // The size of the last stream stands for all of them, since every iteration packs the same
  // definition.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Setup runs as an argument, before the timed loop begins.
void BM_PackAndSerializeOneChunk(benchmark::State& state) { PackAndSerialize(state, Setup().one_chunk); }
BENCHMARK(BM_PackAndSerializeOneChunk);

void BM_PackAndSerializeReports(benchmark::State& state) { PackAndSerialize(state, Setup().reports); }
BENCHMARK(BM_PackAndSerializeReports);

void BM_SerializeReportsOnly(benchmark::State& state) {
  Fixture& fixture = Setup();
  base::Result<std::vector<std::uint8_t>> packed = ByteArray(fixture.definition);
  ostrum::Data* payload = ostrum::MakeByteArrayCell(packed.value);
  // Bound once and held until the function returns, so the loop includes neither packing, binding
  // nor locking.
  PayloadBinding binding(payload);
  for (auto _ : state) {
    base::Result<Bytes> stream = fixture.reports->Write[0]->SerializePayload();
    benchmark::DoNotOptimize(stream.value.data());
  }
  state.counters["chunks"] = static_cast<double>(fixture.reports->Write[0]->Chunks.size());
}
BENCHMARK(BM_SerializeReportsOnly);

void BM_ExtractPayload(benchmark::State& state) {
  Fixture& fixture = Setup();
  base::Result<std::vector<std::uint8_t>> packed = ByteArray(fixture.definition);
  // A serialised write has the layout of a reply, so it can stand in for one.
  base::Result<Bytes> reply = SerializeWithPayload(*fixture.reports->Write[0], ostrum::MakeByteArrayCell(packed.value));
  // An empty command is enough, because ExtractPayload reads none of its members.
  ApiCommand command;
  for (auto _ : state) {
    base::Result<Bytes> payload = command.ExtractPayload(reply.value);
    benchmark::DoNotOptimize(payload.value.data());
  }
  // Counts the whole reply, with headers and padding, not just the extracted data.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.value.size()));
}
BENCHMARK(BM_ExtractPayload);

}  // namespace chunk_benchmark
}  // namespace device::support
