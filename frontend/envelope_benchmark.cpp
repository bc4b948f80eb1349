// Costs of answering through the envelope and of the event messages: the
// conversion of records to JSON, the JSON text, and the decoding of bodies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "frontend/communication/json_text.h"
#include "frontend/communication/websocket.h"
#include "frontend/decode.h"
#include "frontend/envelope.h"
#include "frontend/test_records.h"

namespace frontend {
namespace {

using test_records::Record;

// The number drives the fields, so records differ within a list. The id's last group starts from a
// twelve-digit number, which keeps its length the same for small i: 1 gives 100000000001.
Record MakeRecord(int i) {
  Record r;
  r.Name = "Configuration number " + std::to_string(i);
  r.Count = i;
  r.Active = i % 2 == 0;
  r.DeviceId = "0c8a7e1e-1b2c-4d3e-8f90-" + std::to_string(100000000000 + i);
  r.Nested.Value = i * 7;
  r.Tags = {"illumination", "performance", "macros"};
  return r;
}

// A settings text as the configurations carry it: JSON inside a string.
std::string SettingsText() {
  // Almost every token brings quotes, so writing this text as a JSON string exercises the escaping
  // heavily.
  std::string s = "{";
  for (int k = 0; k < 40; ++k) {
    if (k) s += ',';
    // For k = 13 this adds "key13":{"color":"#ff0030","on":true}.
    s += "\"key" + std::to_string(k) + "\":{\"color\":\"#ff00" + std::to_string(k % 10) + "0\",\"on\":true}";
  }
  return s + "}";
}

void BM_HandleResponseOneRecord(benchmark::State& state) {
  const Record record = MakeRecord(1);
  for (auto _ : state) {
    // Value() runs inside the loop, so the time covers converting the record as well as writing
    // its text.
    Answer a = handleResponse(Value("configuration", record));
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_HandleResponseOneRecord);

void BM_HandleResponseRecordList(benchmark::State& state) {
  std::vector<Record> records;
  for (int i = 0; i < state.range(0); ++i) records.push_back(MakeRecord(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    Answer a = handleResponse(Value("configurations", records));
    // Throughput counts the bytes of the finished bodies, envelope included, summed over the
    // iterations.
    bytes += a.first.size();
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_HandleResponseRecordList)->Arg(20)->Arg(200);

// The envelope alone, for a value already in JSON form.
void BM_HandleResponsePreparedJson(benchmark::State& state) {
  Json list = Json::array();
  for (int i = 0; i < 20; ++i) list.push_back(Json(MakeRecord(i)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The list is copied into a temporary optional on each call, so that copy is part of the time,
    // while the conversion of the records is not.
    Answer a = handleResponse("configurations", list, base::Error());
    bytes += a.first.size();
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_HandleResponsePreparedJson);

void BM_NoValueAnswer(benchmark::State& state) {
  // Built once outside the loop; only the short path that answers {} is timed.
  const HandlerResult none = NoValue();
  for (auto _ : state) {
    Answer a = handleResponse(none);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_NoValueAnswer);

void BM_JsonStringOfSettingsText(benchmark::State& state) {
  const std::string text = SettingsText();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first round the time is that of escaping and not
    // of allocation.
    out.clear();
    communication::AppendJsonString(text, &out);
    benchmark::DoNotOptimize(out);
  }
  // Counts the unescaped input, as the library benchmark below does, so the two rates can be
  // compared although the escaped output is longer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonStringOfSettingsText);

// The dumper of the JSON library on the same value, for comparison.
void BM_LibraryDumpOfSettingsText(benchmark::State& state) {
  // The text becomes one JSON string value and is not parsed, so dump() has to escape it too.
  const Json value(SettingsText());
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.get_ref<const std::string&>().size()));
}
BENCHMARK(BM_LibraryDumpOfSettingsText);

void BM_BuildDeviceConnectedMessage(benchmark::State& state) {
  for (auto _ : state) {
    // The data object is built anew each round, so its construction counts towards the message's
    // cost.
    communication::Data data = communication::Data::object();
    data["id"] = 12;
    std::string m = communication::buildMessage("deviceConnected", data);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildDeviceConnectedMessage);

void BM_DecodeBody(benchmark::State& state) {
  const std::string body = Json(MakeRecord(3)).dump();
  for (auto _ : state) {
    // A fresh record each round keeps fields decoded earlier from standing in for ones this round
    // missed.
    Record r{};
    base::Error e = DecodeBody(body, &r);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeBody);

void BM_DecodeBodyWithFoldedKeys(benchmark::State& state) {
  // Every key in upper case: each is matched to the record's without
  // regard to case.
  const Json record = MakeRecord(3);
  Json upper = Json::object();
  // Only the outer keys are changed: "device_id" becomes "DEVICE_ID", while the object under
  // "NESTED" keeps its own "value" key in lower case.
  for (auto& [key, value] : record.items()) {
    std::string k = key;
    for (char& c : k) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    upper[k] = value;
  }
  const std::string body = upper.dump();
  for (auto _ : state) {
    Record r{};
    base::Error e = DecodeBody(body, &r);
    // Count starts at 0, so a 3 shows that the upper-case "COUNT" reached the field; otherwise the
    // benchmark would time a decoder that skips the keys.
    if (r.Count != 3) state.SkipWithError("keys were not matched");
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeBodyWithFoldedKeys);

}  // namespace
}  // namespace frontend
