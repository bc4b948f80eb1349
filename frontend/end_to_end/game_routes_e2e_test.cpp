// End to end: the game-event routes of the real zel3core on a fresh default
// database with the simulated mouse plugged in. Handlers light the mouse's
// logo, so what a game event did shows in the bus log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/service.h"
#include "web/test_support.h"

namespace {

namespace fs = std::filesystem;

// The values such as 0xF001 are written as strings because JSON numbers have no hexadecimal form,
// while the plain usages stay decimal numbers.
constexpr const char* kScenario = R"({
  "devices": [
    {"location": "0x14100000", "product": "0xF001", "version": "0x0105", "manufacturer": "Simulated Mouse",
     "usages": [["0xffc0", 1], [1, 2]], "driver": true}
  ]
})";

// A file that is missing or cannot be opened reads as an empty string, not as an error. Count
// therefore finds nothing in a bus log that does not exist yet, and the tests can take a first
// count at any time.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The logo report (id 18) that sets the colour, in the bus log's hex:
// the colour little-endian, then brightness 100.
std::string LogoReport(std::uint32_t rgb) {
  // Ten hex digits and the terminating zero need 11 of the 16 bytes. Red, 0xFF0000, has its low
  // byte 00 first and its high byte ff last, so it becomes "120000ff64", where 12 is report id 18
  // and 64 is brightness 100.
  char hex[16];
  std::snprintf(hex, sizeof hex, "12%02x%02x%02x64", rgb & 0xff, (rgb >> 8) & 0xff, (rgb >> 16) & 0xff);
  return hex;
}

// Gives each test a scratch folder and a service process of its own, since googletest builds a new
// fixture for each TEST_F. Game registrations, bindings and bus log counts therefore carry over
// between the steps of one test but not from one test to the next. A test posts through Post and
// then looks for the light report with Count.
class GameRoutesEndToEnd : public ::testing::Test {
 protected:
  // The scenario and the handler file are put in place before StartServing, so the service finds
  // them when it comes up. A failed ASSERT here leaves SetUp, and googletest then skips the test
  // body, so no test runs without a port to talk to.
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    scratch_.UseScenario(kScenario, false);
    // A developer file for CS:GO: its state updates light the logo green.
    fs::create_directories(scratch_.data() / "hax0rBindings");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the service starts. The colour 65280 is 0x00FF00, so a dispatched state update
    // shows in the log as LogoReport(0x00FF00), "1200ff0064".
    std::ofstream(scratch_.data() / "hax0rBindings" / "csgo.lsp")
        << "(handler \"STATE-UPDATE\" (lambda (d) (zel-game-write-color 65280)))\n";
    // The Steam root is a path inside the scratch folder that this fixture does not create, so the
    // test does not depend on what the host has there.
    service_ = scratch_.StartServing({}, {{"ZEL_STEAM_ROOT", (scratch_.root() / "no-steam").string()}});
    ASSERT_FALSE(service_->address.empty()) << "the service did not start serving";
  }

  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  // Builds the request by hand so that a body goes out byte for byte, even when it is not valid
  // JSON. An empty type leaves the Content-Type header out altogether instead of sending it blank.
  Answer Post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    auto answer = web::testing::Exchange(service_->port, request + "\r\n" + body);
    return Answer{answer.result_int(), answer.body()};
  }
  // Counts over the whole log since the service started, so the number only grows. Tests that may
  // have seen a colour before take the count first and then expect it to rise by exactly one.
  std::size_t Count(const std::string& report) const {
    const std::string log = ReadFile(scratch_.bus_log());
    std::size_t n = 0;
    for (std::size_t at = log.find(report); at != std::string::npos; at = log.find(report, at + 1)) ++n;
    return n;
  }

  // Declared before service_, so it is destroyed after it: the Serving object goes away while the
  // folder it works in is still held.
  testing::e2e::Scratch scratch_{"zel3core-games"};
  std::unique_ptr<testing::e2e::Serving> service_;
};

TEST_F(GameRoutesEndToEnd, EveryRefusalAnswersItsTextWithStatus400) {
  // Answers are compared exactly, so the two spaces after the first full stop belong to the
  // expected text.
  const std::string name = "contains disallowed characters.  Allowed are upper-case A-Z, 0-9, hyphen, and underscore.";
  struct Case {
    std::string path;
    std::string body;
    std::string text;
  };
  // Missing, array and null data share one refusal, while an empty string gets its own. The timer
  // values 999 and 60001 lie one step outside the range on either side. The lower-case "never" and
  // "seen" sent to /remove_game_event answer that the event is not registered, not that the
  // characters are wrong, so that route must not start to report the name rule first.
  const std::vector<Case> cases = {
      {"/game_event", R"({"game":"G","event":"E"})", "passed value not string or JSON object"},
      {"/game_event", R"({"event":"E","data":[1]})", "passed value not string or JSON object"},
      {"/game_events", R"({"game":"G","event":"E","data":null})", "passed value not string or JSON object"},
      {"/game_event", R"({"game":"G","data":{}})", "Game or event string not specified"},
      {"/game_event", R"({"game":"g","event":"E","data":{}})", "Game or event string " + name},
      {"/game_event", R"({"game":"G","event":"E","data":""})", "GameEvent data member is empty"},
      {"/game_heartbeat", R"({})", "Game string not specified"},
      {"/game_heartbeat", R"({"game":"A B"})", "Game string " + name},
      {"/register_game_event", R"({"game":"G"})", "Game or event string not specified"},
      {"/register_game_event", R"({"game":"G","event":"E.1"})", "Game or event string " + name},
      {"/bind_game_event", R"({"game":"G","event":"E","handlers":[7]})", "passed value not string or JSON object"},
      {"/bind_game_event", R"({"game":"G","event":"E","handlers":[]})",
       "One or more handlers must be specified for binding"},
      {"/bind_game_event", R"({"game":"G","event":"e","handlers":[{}]})", "Game or event string " + name},
      {"/game_metadata", R"({"game":""})", "Game string not specified"},
      {"/game_metadata", R"({"game":"Gx"})", "Game string " + name},
      {"/game_metadata", R"({"game":"G","deinitialize_timer_length_ms":999})",
       "Deinitialize timer not within accepted range: 1000 - 60000 ms"},
      {"/game_metadata", R"({"game":"G","deinitialize_timer_length_ms":60001})",
       "Deinitialize timer not within accepted range: 1000 - 60000 ms"},
      {"/game_metadata", R"({"game":"G","deinitialize_timer_length_ms":-5})",
       "Deinitialize timer not within accepted range: 1000 - 60000 ms"},
      {"/remove_game_event", R"({"game":"G"})", "Game or event string not specified"},
      {"/remove_game_event", R"({"game":"never","event":"seen"})", "That event is not registered"},
      {"/remove_game", R"({})", "Game string not specified"},
      {"/remove_game", R"({"game":"NEVER"})", "That game is not registered"},
  };
  // EXPECT lets the loop go on after a mismatch, and the path and body in the message tell which
  // case it was.
  for (const Case& c : cases) {
    Answer answer = Post(c.path, c.body);
    EXPECT_EQ(answer.status, 400u) << c.path << " " << c.body;
    EXPECT_EQ(answer.body, c.text) << c.path << " " << c.body;
  }
}

// The steps build on one another: the red count taken at the first post is used again after the
// removal, and the games named on the way count towards the limit at the end. A new step that
// names another game would shift that limit.
TEST_F(GameRoutesEndToEnd, RegisterBindPostAndTheLimits) {
  // A registered event with a bound colour handler: its event lights the
  // logo red before the answer comes.
  EXPECT_EQ(Post("/register_game_event", R"({"game":"MYGAME","event":"HIT","min_value":0,"max_value":100,"icon_id":1})")
                .body,
            R"({"event_registration": {"game":"MYGAME","event":"HIT","icon_id":1,"min_value":0,"max_value":100}})");
  Answer bound = Post("/bind_game_event",
                      R"({"game":"MYGAME","event":"HIT","handlers":[{"mode":"color","color":{"red":255,"green":0,"blue":0}}]})");
  EXPECT_EQ(bound.status, 200u) << bound.body << service_->process.Out() << service_->process.Err();
  // The binding's answer carries icon_id, min_value and max_value as 0 although the registration
  // above gave 1, 0 and 100, so it reflects this request and not the stored event. HandlerDatas
  // holds the handler as text with its keys in alphabetical order, while "handlers" keeps the
  // order that was sent.
  EXPECT_EQ(bound.body,
            R"({"game_event_binding": {"game":"MYGAME","event":"HIT","icon_id":0,"min_value":0,"max_value":0,)"
            R"("HandlerDatas":["{\"color\":{\"blue\":0,\"green\":0,\"red\":255},\"mode\":\"color\"}"],)"
            R"("handlers":[{"mode":"color","color":{"red":255,"green":0,"blue":0}}]}})");
  const std::size_t red = Count(LogoReport(0xFF0000));
  Answer posted = Post("/game_event", R"({"game":"MYGAME","event":"HIT","data":{"value":3}})");
  EXPECT_EQ(posted.body, R"({"game_event": {"level":"","game":"MYGAME","event":"HIT","Data":"{\"value\":3}","data":{"value":3}}})");
  EXPECT_EQ(Count(LogoReport(0xFF0000)), red + 1) << ReadFile(scratch_.bus_log());
  // The form-encoded post of a game page: data as text holding JSON.
  Answer form = Post("/game_event", "game=MYGAME&event=HIT&data=%7B%22value%22%3A4%7D",
                     "application/x-www-form-urlencoded");
  // The encoded field decodes to {"value":4}. Form fields are plain text, so "data" comes back as
  // a quoted string here, where the JSON post above got its object back.
  EXPECT_EQ(form.body,
            R"({"game_event": {"level":"","game":"MYGAME","event":"HIT","Data":"{\"value\":4}","data":"{\"value\":4}"}})");
  // A second event lights the logo blue (the device skips a write of the
  // colour it shows already, so the colours alternate).
  ASSERT_EQ(Post("/bind_game_event",
                 R"({"game":"MYGAME","event":"MISS","handlers":[{"mode":"color","color":{"red":0,"green":0,"blue":255}}]})")
                .status,
            200u);
  const std::size_t blue = Count(LogoReport(0x0000FF));
  EXPECT_EQ(Post("/game_event", R"({"game":"MYGAME","event":"MISS","data":{}})").status, 200u);
  EXPECT_EQ(Count(LogoReport(0x0000FF)), blue + 1);
  // A heartbeat dispatches the game's HEARTBEAT event.
  ASSERT_EQ(Post("/bind_game_event",
                 R"({"game":"MYGAME","event":"HEARTBEAT","handlers":[{"mode":"color","color":{"red":0,"green":128,"blue":128}}]})")
                .status,
            200u);
  EXPECT_EQ(Post("/game_heartbeat", R"({"game":"MYGAME"})").body, R"({"game_heartbeat": {"game":"MYGAME"}})");
  // An absolute count works because nothing earlier in this test uses this colour. It also shows
  // that binding the handler did not light the logo by itself.
  EXPECT_EQ(Count(LogoReport(0x008080)), 1u);

  // Zero is accepted although it lies below the 1000 ms minimum, and is answered as 15000; the
  // refusal cases cover 999 and -5.
  EXPECT_EQ(Post("/game_metadata", R"({"game":"MYGAME","deinitialize_timer_length_ms":0})").body,
            R"({"game_metadata": {"game":"MYGAME","game_display_name":"","icon_color_id":0,"deinitialize_timer_length_ms":15000}})");
  // The upper limit is inclusive: 60000 passes here and 60001 is refused in the table of cases.
  EXPECT_EQ(Post("/game_metadata", R"({"game":"MYGAME","deinitialize_timer_length_ms":60000})").status, 200u);

  // Removing the event stops what its bindings installed.
  EXPECT_EQ(Post("/remove_game_event", R"({"game":"MYGAME","event":"HIT"})").body,
            R"({"remove_game_event": {"game":"MYGAME","event":"HIT"}})");
  EXPECT_EQ(Post("/game_event", R"({"game":"MYGAME","event":"HIT","data":{}})").status, 200u);
  // The logo last showed the heartbeat's colour, so a red write would not have been skipped as a
  // repeat. An unchanged count therefore means that the removed handler did not run.
  EXPECT_EQ(Count(LogoReport(0xFF0000)), red + 1);

  // MYGAME counted once however many events; the fourth game is refused,
  // and then every game is.
  for (const char* game : {"SECOND", "THIRD"}) {
    // These two bring the number of different games to three, with MYGAME as the first.
    EXPECT_EQ(Post("/register_game_event", std::string(R"({"game":")") + game + R"(","event":"E"})").status, 200u);
  }
  const std::string tooMany = "Events for too many games have been registered recently, please try again later";
  EXPECT_EQ(Post("/register_game_event", R"({"game":"FOURTH","event":"E"})").body, tooMany);
  // MYGAME was accepted many times above, yet once the fourth game has been refused it is turned
  // away too, and the next line shows the same for bindings. Removing a game still works in that
  // state.
  EXPECT_EQ(Post("/register_game_event", R"({"game":"MYGAME","event":"OTHER"})").body, tooMany);
  EXPECT_EQ(Post("/bind_game_event", R"({"game":"SECOND","event":"E","handlers":["{}"]})").body, tooMany);
  EXPECT_EQ(Post("/remove_game", R"({"game":"SECOND"})").body, R"({"remove_game": {"game":"SECOND"}})");
}

// The state posts answer 200 with what was posted, whatever it is; only a
// post carrying the installation's tokens is dispatched.
TEST_F(GameRoutesEndToEnd, StatePostsDispatchOnlyWithTheInstallationsTokens) {
  const std::size_t green = Count(LogoReport(0x00FF00));
  Answer notJson = Post("/csgo_game_event", "not json", "");
  EXPECT_EQ(notJson.status, 200u);
  EXPECT_EQ(notJson.body, R"({"csgo_game_event": "not json"})");
  Answer without = Post("/csgo_game_event", R"({"auth":{"key1":"x","key2":"y"},"map":{}})");
  EXPECT_EQ(without.status, 200u);
  EXPECT_EQ(Count(LogoReport(0x00FF00)), green);

  std::smatch tokens;
  const std::string file = ReadFile(scratch_.data() / "gameIntegrationTokens.json");
  // The raw string needs its own delimiter because the pattern contains a closing bracket followed
  // by a quote, which would end a plain one. The match keeps iterators into the text, so the
  // file's content has to stay in a named variable while the tokens are used.
  ASSERT_TRUE(std::regex_match(file, tokens, std::regex(R"re(\{"key1":"(\w{20})","key2":"(\w{20})"\})re"))) << file;
  const std::string state = R"({"auth":{"key1":")" + tokens[1].str() + R"(","key2":")" + tokens[2].str() +
                            R"("},"map":{"name":"de_dust2"}})";
  Answer with = Post("/csgo_game_event", state);
  EXPECT_EQ(with.status, 200u);
  EXPECT_EQ(Count(LogoReport(0x00FF00)), green + 1) << ReadFile(scratch_.bus_log());
  // Dota 2 has no handler here: answered, nothing lit.
  EXPECT_EQ(Post("/dota2_game_event", state).status, 200u);
  EXPECT_EQ(Count(LogoReport(0x00FF00)), green + 1);
}

TEST_F(GameRoutesEndToEnd, AGameBodyOverOneMebibyteIsRefusedBeforeItIsRead) {
  // One mebibyte is 1048576 bytes, and the header announces one more. No body follows, so the 413
  // can only have been decided from the header.
  auto answer = web::testing::Exchange(
      service_->port, "POST /game_event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(answer.result_int(), 413u);
  // A million characters with the JSON around them stay under 1048576 bytes, so this body is
  // accepted, and it is answered 200 although game G was not registered in this test.
  EXPECT_EQ(Post("/game_event", R"({"game":"G","event":"E","data":")" + std::string(1000000, 'x') + "\"}").status,
            200u);
}

}  // namespace

namespace {

// The simulated mouse as the game screen lists it, with one registered
// game and the user's handlers; set_user_handlers refusals change nothing.
TEST_F(GameRoutesEndToEnd, GameIntegrationDevicesAndUserHandlers) {
  auto get = [this] {
    auto answer = web::testing::Exchange(service_->port, "GET /game_integration_devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return std::string(answer.body());
  };
  ASSERT_EQ(Post("/register_game_event", R"({"game":"MYGAME","event":"HIT","min_value":0,"max_value":10})").status, 200u);
  ASSERT_EQ(Post("/bind_game_event",
                 R"({"game":"MYGAME","event":"HIT","handlers":[{"mode":"color","device-type":"mouse","color":{"red":1,"green":2,"blue":3}}]})")
                .status,
            200u);
  // The handler as it appears inside a JSON string: quotes escaped and keys in alphabetical order,
  // which puts device-type between color and mode.
  const std::string gameHandler = R"({\"color\":{\"blue\":3,\"green\":2,\"red\":1},\"device-type\":\"mouse\",\"mode\":\"color\"})";
  const std::string golden = ReadFile(fs::path(ZEL_SOURCE_DIR) / "frontend/end_to_end/testdata/game_integration_devices.json");
  // The game layer's id of the mouse (its product id with its location).
  std::smatch id;
  const std::string first = get();
  ASSERT_TRUE(std::regex_search(first, id, std::regex(R"re("product_id":(\d+),"name":"sim_mouse")re"))) << first;
  const std::string pid = id[1];
  // Fills the golden file's four marks, one occurrence each. Each mark has to be present, because
  // replace throws std::out_of_range when find returns npos. Trailing newlines of the file are
  // dropped since the answer has none.
  auto expected = [&](const std::string& handler, const std::string& nameplates) {
    std::string text = golden;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%HANDLER%", handler},
                                      {"%DEFAULT%", gameHandler}, {"%NAMEPLATES%", nameplates}, {"%PID%", pid}}) {
      text.replace(text.find(mark), mark.size(), value);
    }
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    return text;
  };
  EXPECT_EQ(first, expected(gameHandler, "[]"));

  // The user's own handler for the mouse overrides the game's; the default
  // stays the game's. A second post replaces the first.
  const std::string userText =
      R"({\"mode\":\"color\",\"device-id\":)" + pid + R"(,\"color\":{\"red\":9,\"green\":9,\"blue\":9}})";
  // The user's handler is sent as text and is expected back with its own key order, mode before
  // device-id before color, unlike the game's handler, which arrived as an object.
  const std::string body = R"({"game":"MYGAME","product_id":)" + pid + R"(,"events":[{"event":"HIT","min_value":0,"max_value":10,)"
                           R"("illumination_handler":{"handler":")" + userText +
                           R"("},"vibration_handler":{"handler":"{}"},"screen_handler":{"handler":"{}"}}],)"
                           R"("nameplates":[{"zone_name":"logo","data":"{\"text\":\"hi\"}"}]})";
  for (int i = 0; i < 2; ++i) {
    Answer stored = Post("/set_user_handlers", body);
    EXPECT_EQ(stored.status, 200u);
    EXPECT_EQ(stored.body.rfind(R"({"set_user_handlers": {"game":"MYGAME")", 0), 0u) << stored.body;
  }
  // After two identical posts there is still one handler and one nameplate, so the second post did
  // not add to the first.
  EXPECT_EQ(get(), expected(userText, R"([{"zone_name":"logo","data":"{\"text\":\"hi\"}"}])"));
  EXPECT_EQ(Post("/game_event", R"({"game":"MYGAME","event":"HIT","data":{}})").status, 200u);
  // The game's handler would have lit red 1, green 2, blue 3, so a single 0x090909 report shows
  // that the user's handler ran in its place.
  EXPECT_EQ(Count(LogoReport(0x090909)), 1u) << ReadFile(scratch_.bus_log());

  // Refusals: the failure envelope, nothing changed.
  const std::string failure = R"({"error": {"message": "Something bad happened"}})";
  // In turn: a product id that is not the mouse's, a game name with forbidden characters, the same
  // event twice, an empty handler text, a handler naming both a device type and a device id, and a
  // handler whose device id is not the mouse's.
  for (const std::string& refused :
       {std::string(R"({"game":"MYGAME","product_id":7,"events":[]})"),
        std::string(R"({"game":"my game","product_id":%PID%,"events":[]})"),
        std::string(R"({"game":"MYGAME","product_id":%PID%,"events":[{"event":"HIT"},{"event":"HIT"}]})"),
        std::string(R"({"game":"MYGAME","product_id":%PID%,"events":[{"event":"HIT","illumination_handler":{"handler":""}}]})"),
        std::string(R"({"game":"MYGAME","product_id":%PID%,"events":[{"event":"HIT","screen_handler":{"handler":"{\"device-type\":\"mouse\",\"device-id\":%PID%}"}}]})"),
        std::string(R"({"game":"MYGAME","product_id":%PID%,"events":[{"event":"HIT","vibration_handler":{"handler":"{\"device-id\":5}"}}]})")}) {
    std::string text = refused;
    // Five is the length of the mark. Searching again from the start ends because the id consists
    // of digits and cannot bring in a new mark; the handler with both device members has two to
    // replace.
    for (std::size_t at = text.find("%PID%"); at != std::string::npos; at = text.find("%PID%")) text.replace(at, 5, pid);
    EXPECT_EQ(Post("/set_user_handlers", text).body, failure) << text;
  }
  EXPECT_EQ(get(), expected(userText, R"([{"zone_name":"logo","data":"{\"text\":\"hi\"}"}])"));
}

}  // namespace

namespace {

// The load tool against the service, briefly: every answer 200, the user
// and game handlers installed, its figures printed. (Its full run and the
// figures are in the branch's notes; a bound here would measure the test
// machine, so the latency bound is loose.)
TEST_F(GameRoutesEndToEnd, TheLoadToolRunsAgainstTheService) {
  ASSERT_EQ(Post("/csgo_game_event", "{}").status, 200u);  // makes the tokens
  testing::e2e::Launch launch;
  launch.binary = testing::e2e::Tool("zelgameload");
  launch.args = {"-address", service_->address, "-tokens", (scratch_.data() / "gameIntegrationTokens.json").string(),
                 "-seconds", "2", "-rate", "10", "-state-rate", "5", "-p99-ms", "2000"};
  launch.folder = scratch_.root();
  launch.name = "load";
  testing::e2e::Process load(launch);
  // Wait gives an optional, so a tool without an exit code fails this comparison just as a
  // non-zero code does.
  EXPECT_EQ(load.Wait(testing::e2e::kEndsWithin), std::optional<int>(0)) << load.Out() << load.Err();
  EXPECT_NE(load.Out().find("events "), std::string::npos) << load.Out();
  EXPECT_NE(load.Out().find("PASS"), std::string::npos) << load.Out();
  // The sum accepts either of two colours, "120001c864" or "120101c864", so the check does not
  // depend on which of them was written.
  EXPECT_GT(Count(LogoReport(0xC80100)) + Count(LogoReport(0xC80101)), 0u) << ReadFile(scratch_.bus_log());
}

}  // namespace

namespace {

// Which stored binding is in force for the mouse, in the order of the
// store: among generic game-level bindings the first, a later one naming
// the mouse by id replaces it, the default stays the first; a binding for
// another device or type does not apply; the mode picks the kind.
TEST_F(GameRoutesEndToEnd, TheHandlerInForceFollowsTheBindingMergeOrder) {
  auto answer = web::testing::Exchange(service_->port, "GET /game_integration_devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::smatch id;
  const std::string first(answer.body());
  ASSERT_TRUE(std::regex_search(first, id, std::regex(R"re("product_id":(\d+),"name":"sim_mouse")re"))) << first;
  const std::string pid = id[1];
  // The member "n" tells the six handlers apart in the answer. Their keys are written in
  // alphabetical order because handlers sent as objects come back that way, and the expected text
  // can then be built from the same strings.
  const std::string a = R"({"device-type":"mouse","mode":"color","n":1})";
  const std::string b = R"({"device-type":"mouse","mode":"color","n":2})";
  const std::string byId = R"({"device-id":)" + pid + R"(,"mode":"color","n":3})";
  const std::string other = R"({"device-id":7,"mode":"color","n":4})";
  const std::string keyboard = R"({"device-type":"keyboard","mode":"color","n":5})";
  const std::string vibrate = R"({"device-type":"mouse","mode":"vibrate","n":6})";
  std::string handlers;
  for (const std::string& h : {a, b, byId, other, keyboard, vibrate}) {
    handlers += (handlers.empty() ? "" : ",") + h;
  }
  ASSERT_EQ(Post("/bind_game_event", R"({"game":"ORDER","event":"E","handlers":[)" + handlers + "]}").status, 200u);
  // Escapes quotes only, which is enough as none of the handler texts contains a backslash.
  auto quoted = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
  };
  answer = web::testing::Exchange(service_->port, "GET /game_integration_devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string body(answer.body());
  // For the colour kind, n 1 comes first, the equally generic n 2 does not replace it, and n 3
  // does because it names the mouse's id; n 4 and n 5 are for other devices. The handler is
  // therefore n 3 and the default n 1. The vibration kind has only n 6, which fills both places,
  // and the screen kind has none, which reads "{}".
  const std::string expected =
      R"({"game":"ORDER","game_display_name":"ORDER","game_enabled":true,"game_generic_icon_color_id":0,"product_id":0,)"
      R"("events":[{"event":"E","event_display_localization_key":"","min_value":0,"max_value":0,)"
      R"("illumination_handler":{"handler":")" + quoted(byId) + R"(","default_handler":")" + quoted(a) + R"("},)"
      R"("vibration_handler":{"handler":")" + quoted(vibrate) + R"(","default_handler":")" + quoted(vibrate) + R"("},)"
      R"("screen_handler":{"handler":"{}","default_handler":"{}"},"icon_id":0,"presets":[]}],"templates":[],"nameplates":[]})";
  EXPECT_NE(body.find(expected), std::string::npos) << body << "\nexpected within:\n" << expected;
}

}  // namespace
