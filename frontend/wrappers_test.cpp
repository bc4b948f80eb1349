/*
 * Drives the handler wrappers end to end: a test registers wrapped lambdas on a web::Server, sends
 * it a request through the fixture's Dispatch and checks the recorded status, body and headers.
 * The lambdas capture local counters or vectors by reference, which is how a test tells that a
 * handler ran, how often and with which arguments. A route must therefore be registered before the
 * first Dispatch to it, and tables that reuse one route reset the captured state before each row.
 * Id parsing and parameter trimming are tested directly, without a server.
 */
#include "frontend/wrappers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/test_records.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "web/server.h"
#include "web/recording_writer.h"

namespace frontend {
namespace {

using test_records::Record;

// Held as a std::string so that it can share a conditional expression with a string literal, as
// the domain handler test does.
const std::string kFailure(kFailureEnvelope);

using web::testing::RecordingWriter;

// One request to send. An unset optional means that the header is absent, which differs from a
// header set to the empty string; the origin table has a row for both, with opposite results.
// Designated initializers must follow the order of these members.
struct Call {
  std::string method = "POST";
  std::string target{};
  std::string body{};
  std::optional<std::string> content_type{};
  std::optional<std::string> origin{};
};

// A server with the wrappers under test, dispatched in process.
class WrappersTest : public ::testing::Test {
 protected:
  // The configuration is copied before it is changed, so the object behind web::Config() keeps its
  // own StaticDir. The folder named here is one that should not exist, so that a path without a
  // route is not answered with a file from disk.
  WrappersTest() {
    server_.Config = std::make_shared<web::ServerConfig>(*web::Config());
    server_.Config->StaticDir = "/nonexistent-static-folder";
  }

  // Builds the request by hand and calls RouteHandler directly, so no socket is involved. The
  // target is parsed into r.url, while the body stays raw: decoding JSON or a form is left to the
  // code under test.
  RecordingWriter Dispatch(const Call& call) {
    web::Request r;
    r.method = call.method;
    r.request_uri = call.target;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(web::ParseRequestTarget(call.target, &r.url).ok());
    r.body = call.body;
    if (call.content_type) r.header.Set("Content-Type", *call.content_type);
    if (call.origin) r.header.Set("Origin", *call.origin);
    RecordingWriter w;
    server_.RouteHandler(r, w);
    return w;
  }

  // GoogleTest builds a new fixture for each test, so routes registered in one test do not exist
  // in the next.
  web::Server server_;
};

TEST(ParseId, SignedDecimal64Bit) {
  // An unset id means that ParseId must fail for this text.
  struct Row {
    std::string group;
    std::optional<std::int64_t> id;
  };
  // Leading zeros do not switch to octal: "0042" is 42, not 34. The limits are tested on both
  // sides: 9223372036854775807 is the largest value that fits and one more fails, while the
  // negative range reaches one further, to -9223372036854775808. A single sign is accepted, but
  // two signs, a leading blank or trailing letters are not.
  const std::vector<Row> rows = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Row& row : rows) {
    base::Result<std::int64_t> id = ParseId(row.group);
    EXPECT_EQ(id.ok(), row.id.has_value()) << row.group;
    // Both sides are checked before the values are compared, so a wrong outcome is reported once
    // by the line above and an unset optional is never dereferenced.
    if (row.id && id.ok()) {
      EXPECT_EQ(id.value, *row.id) << row.group;
    }
  }
  // The message quotes the input as given and then names the reason. The id handler test expects
  // the same text in the log.
  EXPECT_EQ(ParseId("12345678901234567890").error.message(),
            R"(invalid id "12345678901234567890": value out of range)");
}

TEST(TrimParams, FirstValueOfEachName) {
  // A name with an empty list of values still appears in the result, with an empty string: "b"
  // maps to "" instead of being dropped. Of the two values of "a" only "1" survives.
  web::Values form{{"a", {"1", "2"}}, {"b", {}}, {"c", {"x"}}};
  EXPECT_EQ(trimParams(form), (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "x"}}));
}

TEST_F(WrappersTest, NoParamsAnswersWithTheEnvelopeAndTheDefaultContentType) {
  int calls = 0;
  server_.Get("/user", noParamsHandler([&] {
                ++calls;
                return Value("user", Record{.Name = "me"});
              }));
  RecordingWriter w = Dispatch({.method = "GET", .target = "/user"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.status, 200);
  // The space after the outer key comes from the envelope; the record inside it is written
  // compactly and includes members that still hold their defaults.
  EXPECT_EQ(w.body,
            R"({"user": {"name":"me","count":0,"active":false,"device_id":"","nested":{"value":0},"tags":[]}})");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.sent.Has("Access-Control-Allow-Origin"));
}

TEST_F(WrappersTest, IdHandlerParsesTheGroup) {
  std::vector<std::int64_t> ids;
  // The pattern admits digits only, so the wrapper can still meet a number too large for 64 bits
  // but no letters. "/device/abc" matches no route and gets a 404 without reaching the wrapper.
  server_.Get("/device/([0-9]+)", idHandler([&](std::int64_t id) {
                ids.push_back(id);
                return Value("id", id);
              }));
  EXPECT_EQ(Dispatch({.method = "GET", .target = "/device/0042"}).body, R"({"id": 42})");
  auto log = std::make_shared<logger::RecordingWriter>();
  // The filter has to be in place before the request is sent, since the test reads the logged
  // message from this writer afterwards.
  logger::AddFilter("wrappers-test", logger::Level::kWarning, log);
  RecordingWriter w = Dispatch({.method = "GET", .target = "/device/12345678901234567890"});
  logger::AddFilter("wrappers-test", logger::Level::kCritical, std::make_shared<logger::RecordingWriter>());
  // An id that does not parse is still answered with status 200; only the body, the failure
  // envelope, tells the client that it went wrong.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kFailure);
  // Only the 42 from "0042" is in the list, which shows that the handler was not called for the id
  // out of range.
  EXPECT_EQ(ids, std::vector<std::int64_t>{42});
  // ASSERT ends the test here when nothing was logged, because records()[0] on the next line needs
  // at least one record.
  ASSERT_FALSE(log->records().empty());
  EXPECT_EQ(log->records()[0].message, "invalid id \"12345678901234567890\": value out of range\r\n");
  EXPECT_EQ(Dispatch({.method = "GET", .target = "/device/abc"}).status, 404);
}

TEST_F(WrappersTest, StringIdHandlerPassesTheGroupUnchanged) {
  server_.Delete("/macro/([^/]+)", stringidHandler([](const std::string& id) { return Value("id", id); }));
  // The mixed case and the hyphen must come back as sent.
  EXPECT_EQ(Dispatch({.method = "DELETE", .target = "/macro/AbC-0"}).body, R"({"id": "AbC-0"})");
}

// The content type is compared as a whole and with regard to case: a charset parameter or a
// capital letter is enough to keep the handler from running. A missing header is treated like an
// empty one. The refusal is again a 200 with the failure envelope, so the call counter is checked
// beside the body.
TEST_F(WrappersTest, DomainHandlerNeedsExactlyApplicationJson) {
  int calls = 0;
  server_.Post("/configuration", domainHandler<Record>([&](Record& r) {
                 ++calls;
                 return Value("name", r.Name);
               }));
  struct Row {
    std::optional<std::string> content_type;
    bool reaches_handler;
  };
  const std::vector<Row> rows = {
      {"application/json", true},
      {"application/json; charset=utf-8", false},
      {"application/json;charset=UTF-8", false},
      {"Application/JSON", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Row& row : rows) {
    // The route is registered once for the whole table, so the counter must start from zero in
    // each row.
    calls = 0;
    RecordingWriter w =
        Dispatch({.target = "/configuration", .body = R"({"name":"x"})", .content_type = row.content_type});
    EXPECT_EQ(w.status, 200) << row.content_type.value_or("(none)");
    EXPECT_EQ(calls, row.reaches_handler ? 1 : 0) << row.content_type.value_or("(none)");
    EXPECT_EQ(w.body, row.reaches_handler ? R"({"name": "x"})" : kFailure) << row.content_type.value_or("(none)");
  }
}

// A body that cannot be decoded does not stop the request: the handler runs exactly once for each
// row, with whatever was decoded up to then, and the answer is the plain "{}" of NoValue.
TEST_F(WrappersTest, BodiesAreDecodedLeniently) {
  std::vector<Record> seen;
  server_.Post("/device/command", domainHandler<Record>([&](Record& r) {
                 seen.push_back(r);
                 return NoValue();
               }));
  struct Row {
    // Names the row in failure messages, since the bodies themselves are long or blank.
    const char* name;
    std::string body;
    Record expected;
  };
  // A wrong type and broken syntax end differently. With "count":"three" the name read before it
  // is kept, and the "active":true after it is not applied. The truncated object leaves the record
  // at its defaults although its name member was complete. Text after the first complete value is
  // ignored, keys match in any case, and of two keys that differ only in case the later one wins.
  // The last row nests 600 arrays.
  const std::vector<Row> rows = {
      {"empty body", "", Record()},
      {"blank body", "  \n", Record()},
      {"full record", R"({"name":"a","count":3,"active":true,"device_id":"d","nested":{"value":5},"tags":["t"]})",
       Record{"a", 3, true, "d", {5}, {"t"}}},
      {"only the first value counts", R"({"name":"a"} {"name":"b"} trailing words)", Record{.Name = "a"}},
      {"keys in other cases", R"({"NAME":"b","Device_ID":"e","NESTED":{"VALUE":6}})",
       Record{.Name = "b", .DeviceId = "e", .Nested = {6}}},
      {"a later member of the same key wins", R"({"name":"exact","NAME":"folded"})", Record{.Name = "folded"}},
      {"unknown keys ignored", R"({"zzz":1,"name":"c"})", Record{.Name = "c"}},
      {"wrong type keeps what came before", R"({"name":"a","count":"three","active":true})", Record{.Name = "a"}},
      {"array", "[1,2]", Record()},
      {"null", "null", Record()},
      {"not JSON", "name=a", Record()},
      {"truncated", R"({"name":"a")", Record()},
      {"too deep", std::string(600, '[') + std::string(600, ']'), Record()},
  };
  for (const Row& row : rows) {
    seen.clear();
    RecordingWriter w = Dispatch(
        {.target = "/device/command", .body = row.body, .content_type = std::string("application/json")});
    EXPECT_EQ(w.body, "{}") << row.name;
    // ASSERT, because seen[0] below must exist.
    ASSERT_EQ(seen.size(), 1u) << row.name;
    EXPECT_EQ(seen[0], row.expected) << row.name;
  }
}

TEST_F(WrappersTest, EveryRequestGetsANewRecord) {
  std::vector<Record> seen;
  // The handler stores a copy first and then changes the record it was given. The second request
  // has an empty body, so a record reused between requests would show up in seen[1] as the count 1
  // or the changed name.
  server_.Post("/r", domainHandler<Record>([&](Record& r) {
                 seen.push_back(r);
                 r.Name = "changed by the handler";
                 return NoValue();
               }));
  Dispatch({.target = "/r", .body = R"({"count":1})", .content_type = std::string("application/json")});
  Dispatch({.target = "/r", .body = "", .content_type = std::string("application/json")});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], Record());
}

TEST_F(WrappersTest, UpdateHandlerTakesAnyContentType) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The path group comes first and the decoded record second. Unlike domainHandler, this wrapper
  // decodes the body as JSON under any of the three content types below, including none.
  server_.Put("/configuration/([^/]+)/save", updateHandler<Record>([&](const std::string& id, Record& r) {
                seen.emplace_back(id, r.Name);
                return NoValue();
              }));
  for (std::optional<std::string> type : {std::optional<std::string>("application/json; charset=utf-8"),
                                          std::optional<std::string>("text/plain"), std::optional<std::string>()}) {
    EXPECT_EQ(Dispatch({.method = "PUT", .target = "/configuration/abc/save", .body = R"({"name":"n"})",
                        .content_type = type})
                  .body,
              "{}");
  }
  // Builds a vector of three equal pairs, one for each content type sent.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>(3, {"abc", "n"})));
}

// The content type selects the decoder: JSON, here also with a charset parameter, or form values,
// which may come from the body or from the query string. Every answer carries the open CORS
// header, the 400 included.
TEST_F(WrappersTest, GameEventHandlerDecodesJsonOrTheFormWithOpenCors) {
  std::vector<Record> seen;
  server_.Post("/game_event", gameEventHandler<Record>([&](Record& r) {
                 seen.push_back(r);
                 return ShowError(Value("game", r.Name), false);
               }));
  struct Row {
    const char* name;
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string answer;
    // Unset when the request must be refused before the handler runs.
    std::optional<Record> record;
  };
  // Undecodable JSON still reaches the handler with a default record, but a form that does not fit
  // the record is refused with 400. Form values are text, so "count=5" offers a string to a number
  // member and fails, whereas "name=FORM" fits. Unknown form names are ignored, and of
  // "name=one&name=two" the first value is used.
  const std::vector<Row> rows = {
      {"JSON", "/game_event", R"({"name":"G","count":2})", "application/json", 200, R"({"game": "G"})",
       Record{.Name = "G", .Count = 2}},
      {"JSON with charset", "/game_event", R"({"name":"G"})", "application/json; charset=utf-8", 200,
       R"({"game": "G"})", Record{.Name = "G"}},
      {"JSON, body not decodable", "/game_event", "{oops", "application/json", 200, R"({"game": ""})", Record()},
      {"form body", "/game_event", "name=FORM&device_id=d7&unknown=1", "application/x-www-form-urlencoded", 200,
       R"({"game": "FORM"})", Record{.Name = "FORM", .DeviceId = "d7"}},
      {"form names in other cases", "/game_event", "NAME=F2", "application/x-www-form-urlencoded", 200,
       R"({"game": "F2"})", Record{.Name = "F2"}},
      {"first value of a repeated name", "/game_event", "name=one&name=two", "application/x-www-form-urlencoded", 200,
       R"({"game": "one"})", Record{.Name = "one"}},
      {"query string without a content type", "/game_event?name=Q", "", std::nullopt, 200, R"({"game": "Q"})",
       Record{.Name = "Q"}},
      {"form naming a number member", "/game_event", "name=X&count=5", "application/x-www-form-urlencoded", 400,
       "Could not unmarshal JSON", std::nullopt},
  };
  for (const Row& row : rows) {
    seen.clear();
    RecordingWriter w =
        Dispatch({.target = row.target, .body = row.body, .content_type = row.content_type,
                  .origin = std::string("https://game.example")});
    EXPECT_EQ(w.status, row.status) << row.name;
    EXPECT_EQ(w.body, row.answer) << row.name;
    EXPECT_EQ(w.sent.Get("Access-Control-Allow-Origin"), "*") << row.name;
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8") << row.name;
    if (row.record) {
      ASSERT_EQ(seen.size(), 1u) << row.name;
      EXPECT_EQ(seen[0], *row.record) << row.name;
    } else {
      EXPECT_TRUE(seen.empty()) << row.name;
    }
  }
}

TEST_F(WrappersTest, GameEventHandlerErrors) {
  // Captured by reference, so changing it between two requests makes the same route answer with
  // the error shown and then hidden.
  bool show = false;
  server_.Post("/register_game_event", gameEventHandler<Record>([&](Record&) {
                 return ShowError(Failure(base::Error("Game name is not valid")), show);
               }));
  server_.Post("/crash", gameEventHandler<Record>([](Record&) -> ShowErrorResult {
                 throw std::runtime_error("handler bug");
               }));
  const Call call{.target = "/register_game_event", .body = "{}", .content_type = std::string("application/json")};
  show = true;
  RecordingWriter shown = Dispatch(call);
  // A shown error gives status 400 and the bare message as the body. The same error hidden gives
  // 500 and the failure envelope, without the message.
  EXPECT_EQ(shown.status, 400);
  EXPECT_EQ(shown.body, "Game name is not valid");
  EXPECT_EQ(shown.sent.Get("Access-Control-Allow-Origin"), "*");
  show = false;
  RecordingWriter hidden = Dispatch(call);
  EXPECT_EQ(hidden.status, 500);
  EXPECT_EQ(hidden.body, kFailure);
  EXPECT_EQ(hidden.sent.Get("Access-Control-Allow-Origin"), "*");
  // Sent without a content type, which does not keep the handler from being called. Its exception
  // becomes a 500 with a fixed text instead of leaving Dispatch, and the CORS header is present
  // even then.
  RecordingWriter crashed = Dispatch({.target = "/crash", .body = "{}"});
  EXPECT_EQ(crashed.status, 500);
  EXPECT_EQ(crashed.body, "Server Error");
  EXPECT_EQ(crashed.sent.Get("Access-Control-Allow-Origin"), "*");
}

// These two wrappers hand the body over as raw text: the line break and the words after the JSON
// object arrive unchanged, and an empty body still calls the handler. A foreign origin is served
// but gets no CORS header.
TEST_F(WrappersTest, GameStatePostsGetTheWholeBodyWithoutCors) {
  std::vector<std::string> bodies;
  // Both routes share this lambda, so the bodies are collected in the order of the two requests.
  auto handler = [&](const std::string& body) {
    bodies.push_back(body);
    return NoValue();
  };
  server_.Post("/csgo_game_event", csgoHandler(handler));
  server_.Post("/dota2_game_event", dota2Handler(handler));
  RecordingWriter a = Dispatch({.target = "/csgo_game_event", .body = "{\"provider\":{}}\n junk",
                                .content_type = std::string("text/plain"),
                                .origin = std::string("http://anywhere.example")});
  RecordingWriter b = Dispatch({.target = "/dota2_game_event", .body = ""});
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(b.body, "{}");
  EXPECT_FALSE(a.sent.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"provider\":{}}\n junk", ""}));
}

// The flag decides whether the preflight answer opens the route to other origins; the status is
// 200 either way. Allow-Methods can be left out because browsers accept POST across origins
// without it, while a JSON Content-Type has to be allowed by name.
TEST_F(WrappersTest, OptionsHandler) {
  server_.Options("/game_event", optionsHandler(true));
  server_.Options("/closed", optionsHandler(false));
  RecordingWriter open = Dispatch({.method = "OPTIONS", .target = "/game_event",
                                   .origin = std::string("https://game.example")});
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "");
  EXPECT_EQ(open.sent.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(open.sent.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_FALSE(open.sent.Has("Access-Control-Allow-Methods"));
  RecordingWriter closed = Dispatch({.method = "OPTIONS", .target = "/closed"});
  EXPECT_EQ(closed.status, 200);
  EXPECT_FALSE(closed.sent.Has("Access-Control-Allow-Origin"));
}

// Sends each of the seven routes from each of the seven origins. A refused request must get 403
// and must not run the handler, since the effect of a POST or DELETE would remain even if the page
// could not read the answer.
TEST_F(WrappersTest, PagesFromOtherOriginsCannotUseTheApi) {
  int calls = 0;
  // Shared by the handlers that answer with NoValue. The two directHandler lambdas below count for
  // themselves because they return an Answer with its own body and status.
  auto count = [&] {
    ++calls;
    return NoValue();
  };
  server_.Get("/user", noParamsHandler(count));
  server_.Post("/device/([0-9]+)/hide", idHandler([&](std::int64_t) { return count(); }));
  server_.Delete("/macro/([^/]+)", stringidHandler([&](const std::string&) { return count(); }));
  server_.Post("/macro", domainHandler<Record>([&](Record&) { return count(); }));
  server_.Put("/macro/([^/]+)", updateHandler<Record>([&](const std::string&, Record&) { return count(); }));
  server_.Post("/device/([0-9]+)/optimizeFor/([0-9]+)",
               directHandler([&](std::string a, std::string b) -> Answer {
                 ++calls;
                 return {a + "," + b, 200};
               }));
  server_.Get("/", directHandler([&]() -> Answer {
                ++calls;
                return {"root", 200};
              }));
  const std::vector<Call> routes = {
      {.method = "GET", .target = "/user"},
      {.method = "POST", .target = "/device/3/hide"},
      {.method = "DELETE", .target = "/macro/m1"},
      {.method = "POST", .target = "/macro", .body = "{}", .content_type = std::string("application/json")},
      {.method = "PUT", .target = "/macro/m1", .body = "{}"},
      {.method = "POST", .target = "/device/3/optimizeFor/4"},
      {.method = "GET", .target = "/"},
  };
  struct OriginRow {
    std::optional<std::string> origin;
    bool served;
  };
  // A request without an Origin header and the file origins are served. An Origin that is present
  // but empty is refused, and so are the text "null" and a web origin on the local machine.
  const std::vector<OriginRow> origins = {
      {std::nullopt, true},
      {"file://", true},
      {"file:///Applications/Client.app/index.html", true},
      {"http://evil.example", false},
      {"https://127.0.0.1:8080", false},
      {"null", false},
      {"", false},
  };
  for (const Call& route : routes) {
    for (const OriginRow& o : origins) {
      calls = 0;
      // Works on a copy, so the origin set for one round does not stay in the route table.
      Call call = route;
      call.origin = o.origin;
      RecordingWriter w = Dispatch(call);
      const std::string where = route.method + " " + route.target + " from " + o.origin.value_or("(none)");
      EXPECT_EQ(calls, o.served ? 1 : 0) << where;
      EXPECT_EQ(w.status, o.served ? 200 : 403) << where;
      if (!o.served) {
        EXPECT_EQ(w.body, "Forbidden") << where;
      }
    }
  }
  calls = 0;
  // The two path groups reach the handler in the order of the pattern, so 3 comes before 4.
  EXPECT_EQ(Dispatch({.target = "/device/3/optimizeFor/4"}).body, "3,4");
}

}  // namespace
}  // namespace frontend
