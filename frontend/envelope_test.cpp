/*
 * Checks the envelope's exact bodies, statuses and logged warnings. Each table row holds a result
 * made with the same builders the handlers use, along with the answer expected for it. The results
 * are complete before the loops start, so conversion errors already sit inside them, and each loop
 * step captures just the warnings that answering its row writes.
 */
#include "frontend/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/test_records.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace frontend {
namespace {

using test_records::Record;

// Records the warnings logged during its lifetime. One is made per row, with its own writer, so
// the messages of earlier rows do not show up in later comparisons.
class WarningCapture {
 public:
  WarningCapture() : writer_(std::make_shared<logger::RecordingWriter>()) {
    logger::AddFilter("envelope-test", logger::Level::kWarning, writer_);
  }
  // The filter's name is registered again, now at the critical level and with a new writer, so
  // that warnings logged after the capture are not wanted by it.
  ~WarningCapture() {
    logger::AddFilter("envelope-test", logger::Level::kCritical, std::make_shared<logger::RecordingWriter>());
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const logger::Record& r : writer_->records()) {
      // Entries of other levels, errors included, are left out of the comparison.
      if (r.level == logger::Level::kWarning) out.push_back(r.message);
    }
    return out;
  }

 private:
  std::shared_ptr<logger::RecordingWriter> writer_;
};

// Tags stays empty, so the expected text also shows that an empty list inside a record is written
// as [].
Record Sample() {
  Record r;
  r.Name = "Default";
  r.Count = 3;
  r.Active = true;
  r.DeviceId = "d1";
  r.Nested.Value = 9;
  return r;
}

// Bodies are compared as text, so member order and the lack of spaces matter here: reordering the
// fields of the record breaks these tests.
const char kSampleJson[] =
    R"({"name":"Default","count":3,"active":true,"device_id":"d1","nested":{"value":9},"tags":[]})";

TEST(Envelope, FailureEnvelopeIsTheFixed48Bytes) {
  EXPECT_EQ(kFailureEnvelope, R"({"error": {"message": "Something bad happened"}})");
  EXPECT_EQ(kFailureEnvelope.size(), 48u);
}

TEST(Envelope, HandleResponseBodies) {
  struct Row {
    const char* name;
    HandlerResult result;
    std::string body;
    std::vector<std::string> warnings;
  };
  const std::string failure(kFailureEnvelope);
  // Two rows fail at different stages. NaN converts to a Json value and fails only when the text
  // is written, while the unwritable record fails inside Value(), which keeps the message in
  // encodeError. Both must end in the same envelope with one warning.
  const std::vector<Row> rows = {
      {"no value, no error", NoValue(), "{}", {}},
      {"error", Failure(base::Error("database is locked")), failure, {"database is locked\r\n"}},
      {"error wins over a value", Result("configuration", Sample(), base::Error("late failure")), failure,
       {"late failure\r\n"}},
      {"record in declaration order", Value("configuration", Sample()),
       std::string(R"({"configuration": )") + kSampleJson + "}", {}},
      {"result without error", Result("configuration", Sample(), base::Error()),
       std::string(R"({"configuration": )") + kSampleJson + "}", {}},
      {"empty shared pointer is null", Value("macro", std::shared_ptr<Record>()), R"({"macro": null})", {}},
      {"empty optional is null", Value("macro", std::optional<Record>()), R"({"macro": null})", {}},
      {"raw null pointer is null", Value("macro", static_cast<const Record*>(nullptr)), R"({"macro": null})", {}},
      {"nullptr is null", Value("macro", nullptr), R"({"macro": null})", {}},
      {"present pointer is its record", Value("macro", std::make_shared<Record>(Sample())),
       std::string(R"({"macro": )") + kSampleJson + "}", {}},
      {"empty list is []", Value("macros", std::vector<Record>()), R"({"macros": []})", {}},
      {"absent list is null", Value("macros", std::optional<std::vector<Record>>()), R"({"macros": null})", {}},
      {"list of records", Value("macros", std::vector<Record>{Sample(), Record()}),
       std::string(R"({"macros": [)") + kSampleJson +
           R"(,{"name":"","count":0,"active":false,"device_id":"","nested":{"value":0},"tags":[]}]})",
       {}},
      {"table in key order", Value("settings", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
       R"({"settings": {"a":"1","b":"2"}})", {}},
      {"empty table", Value("settings", std::map<std::string, std::string>()), R"({"settings": {}})", {}},
      {"number", Value("id", 42), R"({"id": 42})", {}},
      {"false", Value("flag", false), R"({"flag": false})", {}},
      {"text escaped", Value("name", std::string("<b>\"x\"</b>")),
       R"({"name": "\u003cb\u003e\"x\"\u003c/b\u003e"})", {}},
      {"empty text", Value("name", std::string()), R"({"name": ""})", {}},
      {"JSON null value", Value("value", Json(nullptr)), R"({"value": null})", {}},
      {"empty key", Value("", 1), R"({"": 1})", {}},
      {"key written as given", Value("we\"ird", 1), "{\"we\"ird\": 1}", {}},
      {"value JSON cannot express", Value("value", std::nan("")), failure, {"json: unsupported value: NaN\r\n"}},
      {"record that cannot be converted", Value("value", test_records::Unwritable()), failure,
       {"cannot write this record\r\n"}},
  };
  for (const Row& row : rows) {
    WarningCapture log;
    Answer answer = handleResponse(row.result);
    EXPECT_EQ(answer.first, row.body) << row.name;
    // Failures too are answered with 200 in this form; only the body tells them apart.
    EXPECT_EQ(answer.second, 200) << row.name;
    // The whole list is compared, so a second warning for one failure, or a warning on a
    // successful answer, fails the row.
    EXPECT_EQ(log.warnings(), row.warnings) << row.name;
  }
}

TEST(Envelope, HandleResponseWithSeparateArguments) {
  EXPECT_EQ(handleResponse("k", std::nullopt, base::Error()), Answer("{}", 200));
  EXPECT_EQ(handleResponse("k", Json::array(), base::Error()), Answer(R"({"k": []})", 200));
  // The value is present and valid, yet the error decides the answer.
  EXPECT_EQ(handleResponse("k", Json(1), base::Error("no")), Answer(std::string(kFailureEnvelope), 200));
}

TEST(Envelope, HandleResponseShowErrorBodies) {
  struct Row {
    const char* name;
    ShowErrorResult result;
    Answer answer;
    std::vector<std::string> warnings;
  };
  const std::string failure(kFailureEnvelope);
  // The flag matters only for failures: "no value" sets it and "value" does not, and both are
  // answered with 200. Both kinds of JSON failure appear with the flag on and off, since they
  // reach the answer by different paths.
  const std::vector<Row> rows = {
      {"shown error", ShowError(Failure(base::Error("Game name is invalid")), true), {"Game name is invalid", 400},
       {"Game name is invalid\r\n"}},
      {"hidden error", ShowError(Failure(base::Error("disk full")), false), {failure, 500}, {"disk full\r\n"}},
      {"no value", ShowError(NoValue(), true), {"{}", 200}, {}},
      {"value", ShowError(Value("game", Sample()), false), {std::string(R"({"game": )") + kSampleJson + "}", 200}, {}},
      {"unencodable, shown", ShowError(Value("v", std::nan("")), true), {"json: unsupported value: NaN", 400},
       {"json: unsupported value: NaN\r\n"}},
      {"unencodable, hidden", ShowError(Value("v", std::nan("")), false), {failure, 500},
       {"json: unsupported value: NaN\r\n"}},
      {"unconvertible, shown", ShowError(Value("v", test_records::Unwritable()), true),
       {"cannot write this record", 400}, {"cannot write this record\r\n"}},
  };
  for (const Row& row : rows) {
    WarningCapture log;
    // Compares body and status together as one pair.
    EXPECT_EQ(handleResponseShowError(row.result), row.answer) << row.name;
    EXPECT_EQ(log.warnings(), row.warnings) << row.name;
  }
}

}  // namespace
}  // namespace frontend
