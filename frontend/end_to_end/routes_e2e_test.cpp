// End to end: the front-end routes of the real zel3core on a fresh default
// database, with the simulated mouse plugged in, driven over real HTTP and
// watched through a real WebSocket client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/communication/test_client.h"
#include "testing/e2e/database.h"
#include "testing/e2e/service.h"
#include "utils/https/testing_fake_server.h"
#include "web/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frontend::communication::testing::WsClient;
using utils::https::testing::FakeServer;

// Walk expects status 200 for these answers as well, so on the routes it visits a failure is told
// by the body and not by the status.
constexpr const char* kFailure = R"({"error": {"message": "Something bad happened"}})";
// The tests read this as the first message of a new connection. ReadEvent drops later ones, which
// may arrive between any two events.
constexpr const char* kHeartbeat = R"({"event":"hb","data":null})";

// A file that does not exist reads as empty, so the loops that wait for a log line can simply try
// again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mouse is plugged in, the keyboard is not.
constexpr const char* kScenario = R"({
  "devices": [
    {"location": "0x14100000", "product": "0xF001", "version": "0x0105", "manufacturer": "Simulated Mouse",
     "usages": [["0xffc0", 1], [1, 2]], "driver": true},
    {"location": "0x14200000", "product": "0xF002", "version": "0x0210", "manufacturer": "Simulated Keyboard",
     "usages": [[1, 6], ["0xffc0", 1], [12, 1]], "feature_size": 320, "driver": true, "plugged": false}
  ]
})";

// The front-end application's end of the recording input: a Unix socket
// the service connects to while a macro is recorded.
class RecordingInput {
 public:
  // Binds at once, so the socket has to be created before the service tries to connect to it.
  // Failures are kept in ok_ for the test to assert.
  explicit RecordingInput(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts out zeroed and the last byte is left alone, so the path stays
    // terminated; a longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // The && skips listen when bind fails. One waiting connection is enough because Accept is
    // called once.
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(listener_, 1) == 0;
  }
  ~RecordingInput() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  // Waits for the service to connect (bounded).
  bool Accept() {
    // select returns 1 when a connection is waiting, 0 on timeout and -1 on error, so the blocking
    // accept is reached only when there is something to accept.
    timeval timeout{10, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener_, &set);
    if (::select(listener_ + 1, &set, nullptr, nullptr, &timeout) != 1) return false;
    connection_ = ::accept(listener_, nullptr, nullptr);
    // Puts a receive timeout on the new connection, so that a read without data can return with an
    // error, which ReadLine takes as the end of its line.
    if (connection_ >= 0) ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return connection_ >= 0;
  }
  // Reads one byte at a time so that nothing after the newline is consumed and a following call
  // starts at the next message. On a closed connection, an error or a timeout it returns what it
  // has so far, possibly nothing.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (::read(connection_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The newline marks the end of a message, which is why one byte more than the line is written.
  // The "!" with the cast uses the result formally, as a plain cast to void does not quiet the
  // compiler's unused-result warning everywhere.
  void Send(const std::string& line) { (void)!::write(connection_, (line + "\n").data(), line.size() + 1); }

 private:
  int listener_ = -1;
  int connection_ = -1;
  bool ok_ = false;
};

// Prepares the folders in SetUp but leaves starting the service to the test. A test can thus first
// write a deployment file or localisation files, or bind the recording socket, and then call
// Start. Call and the WebSocket clients need port_, which Start sets.
class FrontendRoutesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    scratch_.UseScenario(kScenario);
    fs::create_directories(root_ + "/run");
  }

  // An ASSERT in a helper leaves only the helper, so each test checks HasFatalFailure right after
  // calling Start. The runtime folder is set last and so replaces any value the caller passed.
  void Start(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {}) {
    env["XDG_RUNTIME_DIR"] = root_ + "/run";
    service_ = scratch_.StartServing(args, env);
    ASSERT_FALSE(service_->address.empty()) << "the service did not start serving";
    port_ = service_->port;
  }

  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  // One request; a JSON body goes as "application/json".
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // The length is sent for an empty body too, as 0, while the content type is left out in that
    // case.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    auto answer = web::testing::Exchange(port_, request + "\r\n" + body);
    return Answer{answer.result_int(), answer.body()};
  }

  // The next message that is not the heartbeat.
  static std::optional<std::string> ReadEvent(WsClient& client, std::chrono::milliseconds timeout = 5000ms) {
    // The timeout applies to each read, so a heartbeat starts the wait afresh and the whole call
    // may last longer than the timeout. An empty result means that Read returned no message.
    for (;;) {
      std::optional<std::string> message = client.Read(timeout);
      if (!message || *message != kHeartbeat) return message;
    }
  }

  testing::e2e::Scratch scratch_{"zel3core-routes"};
  // Initialised from scratch_, so it must stay declared after it: members are built in the order
  // of declaration.
  const std::string root_ = scratch_.root().string();
  std::unique_ptr<testing::e2e::Serving> service_;
  int port_ = 0;
};

// A walk through the routes, in order: each step's answer is checked
// exactly, after every "{name}" that an earlier step captured is replaced
// by its value. A "{name}" not captured yet matches any text, which the
// step captures.
struct Step {
  // Path, body and answer may all contain "{name}" marks. In a path or body a name has to be
  // captured by an earlier step or set by the test, since an unknown one would be sent as it
  // stands.
  std::string method;
  std::string path;
  std::string body;
  std::string answer;  // "404": no route
};

using Vars = std::map<std::string, std::string>;

// The search goes on behind the inserted value, so a value that contains its own mark cannot loop
// for ever. Names without a value are left in the text, which is how Walk finds what a step has to
// capture.
std::string Fill(std::string text, const Vars& vars) {
  for (const auto& [name, value] : vars) {
    const std::string key = "{" + name + "}";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// In the replacement, "$&" stands for the matched character and the backslash before it is
// literal, so {"id":1} becomes \{"id":1\} and matches only itself.
std::string RegexQuote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The text as a JSON string (quoted, escaped).
std::string JsonText(const std::string& text) {
  // Only quotes and backslashes are escaped, which suits the settings texts it is used for;
  // control characters would pass through unchanged. For example {"a":1} becomes "{\"a\":1}".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Adds a table-driven walk to the fixture. The captured values live in vars_ and outlast a single
// Walk, so a test can split its steps into several walks, inspect the bus log or database in
// between, and still refer to the ids created earlier.
class RouteWalk : public FrontendRoutesEndToEnd {
 protected:
  void Walk(const std::vector<Step>& steps) {
    // A name starts with a lower-case letter directly behind the brace. JSON objects open with a
    // quote or close at once, so they are not taken for marks.
    static const std::regex placeholder(R"(\{([a-z][a-z_0-9]*)\})");
    for (const Step& step : steps) {
      const std::string path = Fill(step.path, vars_);
      Answer answer = Call(step.method, path, Fill(step.body, vars_));
      const std::string what = step.method + " " + path;
      // Only the status is checked for a missing route; its body is left open.
      if (step.answer == "404") {
        EXPECT_EQ(answer.status, 404u) << what;
        continue;
      }
      EXPECT_EQ(answer.status, 200u) << what;
      // Known names are filled in first, so what still looks like a mark is new. A name that was
      // captured before is thereby compared by its value.
      const std::string expected = Fill(step.answer, vars_);
      std::vector<std::string> names;
      std::string pattern;
      std::size_t last = 0;
      for (auto it = std::sregex_iterator(expected.begin(), expected.end(), placeholder); it != std::sregex_iterator();
           ++it) {
        // Turns the text between marks into literal pattern and each mark into the shortest
        // possible group. For example {"macro_id": "{macro}"} becomes \{"macro_id": "(.*?)"\}.
        // Because the groups are lazy, the literal text after a mark decides where the capture
        // ends.
        pattern += RegexQuote(expected.substr(last, it->position() - last)) + "(.*?)";
        names.push_back((*it)[1]);
        last = it->position() + it->length();
      }
      // Without new names the answer is compared as a plain string, which gives a more readable
      // failure than a pattern that did not match.
      if (names.empty()) {
        EXPECT_EQ(answer.body, expected) << what;
        continue;
      }
      pattern += RegexQuote(expected.substr(last));
      std::smatch match;
      // regex_match has to cover the whole body, so extra text at either end fails the step. The
      // ASSERT ends this walk, because later steps would lack the values captured here.
      ASSERT_TRUE(std::regex_match(answer.body, match, std::regex(pattern))) << what << ":\n" << answer.body
                                                                             << "\nexpected:\n" << expected;
      // Group 0 is the whole match, hence the offset of one. If a new name stands twice in one
      // answer, the groups match independently and the last one is kept.
      for (std::size_t i = 0; i < names.size(); ++i) vars_[names[i]] = match[i + 1];
    }
  }

  std::string Database() const { return scratch_.database().string(); }
  std::string BusLog() const { return ReadFile(scratch_.bus_log().string()); }
  // Counts the lines of the bus log. Comparing the number before and after a step shows whether
  // anything was written to the simulated device.
  std::size_t ReportLines() const {
    std::ifstream in(scratch_.bus_log());
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  Vars vars_;
};

TEST_F(RouteWalk, DevicesCommandsMacrosAndConfigurations) {
  Start();
  if (HasFatalFailure()) return;

  // The device as its own route answers it; the list holds it alone.
  Answer one = Call("GET", "/device/1");
  ASSERT_EQ(one.status, 200u);
  ASSERT_EQ(one.body.rfind(R"({"device": {"id":1,)", 0), 0u) << one.body;
  EXPECT_NE(one.body.find(R"("name":"sim_mouse")"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find(R"("connected":1,)"), std::string::npos) << one.body;
  // Cuts the inner object out of the answer: {"device": is 11 characters with its space, and one
  // closing brace follows. For {"device": {"id":1}}, 20 characters long, that leaves the 8
  // characters {"id":1}.
  vars_["device"] = one.body.substr(11, one.body.size() - 12);
  // The commands of the device's factory configurations come first.
  Answer commands = Call("GET", "/zelCommands");
  ASSERT_EQ(commands.body.rfind(R"({"zel_commands": [)", 0), 0u) << commands.body;
  // The opening up to the bracket takes 18 characters and the closing "]}" two more, which leaves
  // the bare list of commands, empty if there are none.
  std::string factory = commands.body.substr(18, commands.body.size() - 20);
  std::size_t count = 0;
  // Counts the factory commands by their local_id members. The walk expects the first user command
  // to get the next number, so with three factory commands it would be 4.
  for (std::size_t at = factory.find("\"local_id\":"); at != std::string::npos; at = factory.find("\"local_id\":", at + 1)) {
    ++count;
  }
  // The comma is added only if something stands before it, so the expected list stays valid JSON
  // when there are no factory commands.
  vars_["factory_commands"] = factory.empty() ? "" : factory + ",";
  vars_["local_id"] = std::to_string(count + 1);
  // Read straight from the database and quoted as a JSON string, the form in which a
  // configuration's answer contains its settings. The walk can then check that blank settings were
  // filled from the device.
  vars_["factory"] = JsonText(testing::e2e::Query(Database(), "select settings from devices where id = 1"));
  vars_["factory_undeployed"] = JsonText(testing::e2e::Query(Database(), "select undeployedsettings from devices where id = 1"));
  // Well formed but not stored, so the request gets as far as the route's handler. A badly formed
  // id would get 404 instead.
  vars_["unknown"] = "0c8a7e1e-1b2c-4d3e-8f90-123456789abc";

  // Leading zeros in a device id are accepted, so 0001 is device 1, while an id too large for 64
  // bits matches the route and then fails. Unknown ids are not treated alike: reading a missing
  // command fails, but deleting or changing it answers "{}". The launcher_head and launcher_tail
  // captures hold the configuration's other members, so the later read proves that deleting the
  // command emptied the bindings and changed nothing else.
  Walk({
      {"GET", "/", "", R"({"error": {"message": "Nothing here"}})"},
      {"GET", "/devices", "", R"({"devices": [{device}]})"},
      {"GET", "/device/0001", "", R"({"device": {device}})"},
      {"GET", "/device/99999999999999999999", "", kFailure},
      {"GET", "/device/99", "", kFailure},
      // A disconnected device has nothing on board to read.
      {"POST", "/device/2/readconfigurations", "", "{}"},
      {"POST", "/device/99/readconfigurations", "", kFailure},
      {"POST", "/device/99/optimizeFor/1", "", "{}"},
      {"POST", "/device/99999999999999999999/optimizeFor/1", "", kFailure},
      {"POST", "/device/1/clearFirstPlugin", "", "{}"},
      {"POST", "/device/2/function/get_onboard_configs", "", "{}"},
      {"GET", "/device/2/readFromDevice/dpi", "", R"({"read_data": ""})"},
      {"POST", "/device/command", R"({"id":2,"command":"{\"dpi\": []}"})", R"({"command_data": ""})"},
      {"POST", "/device/writeCommand", R"({"id":2,"command":"{\"dpi\": [1]}"})", R"({"command_data": ""})"},
      {"POST", "/apps/search", "", "{}"},
      // The simulated mouse's firmware is marked incompatible: no update.
      {"PUT", "/device/1/firmware", "", "{}"},
      {"PUT", "/device/99/firmware", "", kFailure},
      // User commands: create ignores the body's local id and user id.
      {"POST", "/zelCommand",
       R"({"command_type":"launch_application","name":"Calc","path":"/usr/bin/calc","params":"-x","local_id":99,"user_id":7})",
       R"({"zel_command_id": "{cmd}"})"},
      {"GET", "/zelCommand/{cmd}", "",
       R"({"zel_command": {"id":"{cmd}","local_id":{local_id},"user_id":1,"command_type":"launch_application","name":"Calc","path":"/usr/bin/calc","params":"-x","linked_application_id":0}})"},
      {"PUT", "/zelCommand/{cmd}", R"({"id":"ignored","command_type":"type_text","name":"Hello","params":"hi"})", "{}"},
      {"GET", "/zelCommands", "",
       R"({"zel_commands": [{factory_commands}{"id":"{cmd}","local_id":{local_id},"user_id":1,"command_type":"type_text","name":"Hello","path":"","params":"hi","linked_application_id":0}]})"},
      // Deleting a command also deletes the bindings that name it.
      {"POST", "/configuration/noDeploy",
       R"({"name":"Launcher","device_id":1,"bindings":[{"trigger":"{\"hidCode\":3,\"page\":1,\"type\":0,\"direction\":1}","type":"zel_command","zel_command_id":"{cmd}"}]})",
       R"({"configuration": {"id":"{launcher}",{launcher_head}"bindings":[{"Id":{launcher_binding},"trigger":"{\"hidCode\":3,\"page\":1,\"type\":0,\"direction\":1}","type":"zel_command","macro_id":"","zel_command_id":"{cmd}",{launcher_binding_rest}}],{launcher_tail}}})"},
      {"DELETE", "/zelCommand/{cmd}", "", "{}"},
      {"GET", "/zelCommand/{cmd}", "", kFailure},
      {"GET", "/configuration/{launcher}", "",
       R"({"configuration": {"id":"{launcher}",{launcher_head}"bindings":[],{launcher_tail}}})"},
      {"DELETE", "/zelCommand/{unknown}", "", "{}"},
      {"PUT", "/zelCommand/{unknown}", R"({"name":"Nobody"})", "{}"},
      // Macros.
      {"POST", "/macro", R"({"name":"Burst","events":"[]","recordingOptions":"{}"})", R"({"macro_id": "{macro}"})"},
      {"GET", "/macro/{macro}", "",
       R"({"macro": {"id":"{macro}","name":"Burst","events":"[]","recordingOptions":"{}","cloud_last_updated_at":"","is_deleted":0}})"},
      {"GET", "/macros", "",
       R"({"macros": [{"id":"{macro}","name":"Burst","events":"[]","recordingOptions":"{}","cloud_last_updated_at":"","is_deleted":0}]})"},
      {"POST", "/macro/validate", R"({"name":"BURST"})", R"({"macroValidation": {"nameValidations":["nameTaken"]}})"},
      {"POST", "/macro/validate", R"({"name":" \t"})", R"({"macroValidation": {"nameValidations":["nameRequired"]}})"},
      {"POST", "/macro/validate", R"({"name":"Burst","id":"{macro}"})", R"({"macroValidation": {"nameValidations":[]}})"},
      {"PUT", "/macro/{macro}", R"({"name":"Burst 2","events":"[{\"type\":4,\"extraData\":5}]","recordingOptions":"{}"})",
       "{}"},
      {"GET", "/macro/{macro}", "",
       R"({"macro": {"id":"{macro}","name":"Burst 2","events":"[{\"type\":4,\"extraData\":5}]","recordingOptions":"{}","cloud_last_updated_at":"","is_deleted":0}})"},
      {"GET", "/macro/{macro}/configs", "", R"({"configs": []})"},
      {"GET", "/macro/{unknown}", "", kFailure},
      {"GET", "/macros/new", "", R"({"macros": []})"},
      {"POST", "/macros/clearNew", "", "{}"},
  });

  // Configurations: blank settings take the device's factory settings, and
  // the deployment reaches the simulated device.
  const std::size_t before = ReportLines();
  // The POST captures the id, the bindings and the deploy command, and the GET must then return
  // the very same values. Both answers show active and last_deployed as 1, because this route
  // deploys what it creates, unlike /configuration/noDeploy further down.
  Walk({
      {"POST", "/configuration", R"({"name":"Mine","device_id":1,"settings":""})",
       R"({"configuration": {"id":"{mine}","name":"Mine","active":1,"settings":{factory},"undeployedSettings":{factory_undeployed},"device_id":1,"applications":[],"last_deployed":1,"mutable":1,"bindings":{mine_bindings},"cloud_last_updated_at":"","is_deleted":0,"on_deploy_zel_command_id":"{mine_command}","config_page_modal_localization_key":""}})"},
      {"GET", "/configuration/{mine}", "",
       R"({"configuration": {"id":"{mine}","name":"Mine","active":1,"settings":{factory},"undeployedSettings":{factory_undeployed},"device_id":1,"applications":[],"last_deployed":1,"mutable":1,"bindings":{mine_bindings},"cloud_last_updated_at":"","is_deleted":0,"on_deploy_zel_command_id":"{mine_command}","config_page_modal_localization_key":""}})"},
  });
  EXPECT_GT(ReportLines(), before) << "the deployment wrote nothing to the simulated device";
  // Settings given are written to the mouse: two CPI stages, 400 and 800,
  // little-endian behind the report's id.
  Walk({{"POST", "/configuration", R"({"name":"Slow","device_id":1,"settings":"{\"cpi\":{\"stages\":[400,800]}}"})",
         R"({"configuration": {"id":"{slow}","name":"Slow","active":1,{slow_rest}}})"}});
  // 400 is 0x0190 and 800 is 0x0320, so with the low byte first the stages read 9001 and 2003
  // behind the report id 10. The closing quote is left out of the search, which leaves any bytes
  // after the stages open.
  EXPECT_NE(BusLog().find(R"({"data":"1090012003)"), std::string::npos) << BusLog();

  // Two keys bound to one macro. The "{macro}" marks stay in this text and are filled when Walk
  // sends the body.
  const std::string twoMacroKeys =
      R"([{"trigger":"{\"hidCode\":1,\"page\":1,\"type\":0,\"direction\":1}","type":"macro","macro_id":"{macro}"},)"
      R"({"trigger":"{\"hidCode\":2,\"page\":1,\"type\":0,\"direction\":1}","type":"macro","macro_id":"{macro}"}])";
  // Names are compared without regard to case, so MINE collides with Mine, but a configuration
  // does not collide with itself once its id is given. The mark "twice" captures a whole
  // configuration and is then required two times over in the macro's list. Deleting the macro only
  // marks it: it leaves the list, yet its own route still returns it with is_deleted 1.
  Walk({
      {"POST", "/configuration/validate", R"({"name":"MINE","device_id":1})",
       R"({"validation": {"nameValidations":["configNameTaken"],"appValidations":[]}})"},
      {"POST", "/configuration/validate", R"({"name":"Mine","device_id":1,"id":"{mine}"})",
       R"({"validation": {"nameValidations":[],"appValidations":[]}})"},
      {"POST", "/configuration/validate", R"({"name":"Fresh\u0000","device_id":1})",
       R"({"validation": {"nameValidations":["invalidCharacters"],"appValidations":[]}})"},
      {"POST", "/configuration/validate", R"({"name":"  ","device_id":1})",
       R"({"validation": {"nameValidations":["configNameRequired"],"appValidations":[]}})"},
      // An application followed by one configuration is refused to another.
      {"POST", "/configuration/noDeploy", R"({"name":"Racing","device_id":1,"applications":[{"name":"Editor"}]})",
       R"({"configuration": {"id":"{racing}","name":"Racing","active":0,"settings":{factory},"undeployedSettings":{factory_undeployed},"device_id":1,"applications":[{"id":{editor},"name":"Editor","path":"","image_path":"","configuration_metadata":[],"last_pid":0}],"last_deployed":0,{racing_rest}}})"},
      {"POST", "/configuration/validate",
       R"({"name":"Sprint","device_id":1,"applications":[{"id":{editor},"name":"Editor"}]})",
       R"({"validation": {"nameValidations":[],"appValidations":["alreadyAutolaunches|Editor|Racing"]}})"},
      // Saving stores without deploying; a deleted configuration cannot be
      // deployed but is still found.
      {"PUT", "/configuration/{racing}/save", R"({"name":"Racing 2","device_id":1,"settings":"{}","undeployedSettings":"{}"})",
       "{}"},
      {"GET", "/configuration/{racing}", "",
       R"({"configuration": {"id":"{racing}","name":"Racing 2","active":0,"settings":"{}","undeployedSettings":"{}",{racing_saved}}})"},
      {"DELETE", "/configuration/{racing}", "", "{}"},
      {"POST", "/configuration/{racing}/deploy", "", kFailure},
      {"PUT", "/configuration/{racing}", R"({"name":"Racing 3","device_id":1,"is_deleted":1})", kFailure},
      {"POST", "/configuration/{unknown}/deploy", "", kFailure},
      {"GET", "/configuration/{unknown}", "", kFailure},
      {"POST", "/configuration/{mine}/deploy", "", "{}"},
      // A configuration that binds the macro to two keys is listed twice.
      {"POST", "/configuration/noDeploy", R"({"name":"Macros","device_id":1,"bindings":)" + twoMacroKeys + "}",
       R"({"configuration": {twice}})"},
      {"GET", "/macro/{macro}/configs", "",
       R"({"configs": [{"config":{twice},"device_name":"sim_mouse"},{"config":{twice},"device_name":"sim_mouse"}]})"},
      {"DELETE", "/macro/{macro}", "", "{}"},
      {"GET", "/macros", "", R"({"macros": []})"},
      {"GET", "/macro/{macro}", "",
       R"({"macro": {"id":"{macro}","name":"Burst 2","events":"[{\"type\":4,\"extraData\":5}]","recordingOptions":"{}","cloud_last_updated_at":"","is_deleted":1}})"},
  });
  // Save and deploy stored the body before its deploy failed.
  const std::string racing = Call("GET", "/configuration/" + vars_["racing"]).body;
  // The last PUT on this configuration answered with a failure, yet its name and its deleted mark
  // are found here. The store happens before the deploy and is not undone when the deploy is
  // refused.
  EXPECT_NE(racing.find(R"("name":"Racing 3",)"), std::string::npos) << racing;
  EXPECT_NE(racing.find(R"("is_deleted":1,)"), std::string::npos) << racing;

  // Applications: the first configuration associated on a device stays,
  // and the client's report of an application in front deploys it.
  Walk({
      {"POST", "/configuration/noDeploy", R"({"name":"Other","device_id":1})",
       R"({"configuration": {"id":"{other}",{other_rest}}})"},
      {"POST", "/application", R"({"name":" Writer ","path":" /opt/writer/bin/writer "})",
       R"({"application": {"id":{app},"name":"Writer","path":"/opt/writer/bin/writer","image_path":"{app_icon}","configuration_metadata":[],"last_pid":0}})"},
      {"POST", "/application/{app}/associateConfiguration/{mine}", "", "{}"},
      {"POST", "/application/{app}/associateConfiguration/{other}", "", "{}"},
      {"POST", "/application/{app}/associateConfiguration/{unknown}", "", kFailure},
      {"POST", "/application/{app}/associateConfiguration/{racing}", "", kFailure},
      {"POST", "/application/99999999999999999999/associateConfiguration/{mine}", "", kFailure},
      {"GET", "/applications", "",
       R"({"applications": [{"id":{editor},"name":"Editor",{editor_rest}},{"id":{app},"name":"Writer","path":"/opt/writer/bin/writer","image_path":"{app_icon}","configuration_metadata":[{"id":"{mine}","name":"Mine","device_id":1,"last_deployed":1}],"last_pid":0}]})"},
      {"POST", "/configuration/{other}/deploy", "", "{}"},
      {"GET", "/configuration/{mine}", "", R"({"configuration": {"id":"{mine}","name":"Mine","active":0,{mine_1}}})"},
      {"POST", "/application/deployConfigs", R"({"path":"/nowhere/else"})", "{}"},
      {"GET", "/configuration/{mine}", "", R"({"configuration": {"id":"{mine}","name":"Mine","active":0,{mine_2}}})"},
      {"POST", "/application/deployConfigs", R"({"path":"/opt/writer/bin/writer"})", "{}"},
      {"GET", "/configuration/{mine}", "", R"({"configuration": {"id":"{mine}","name":"Mine","active":1,{mine_3}}})"},
      {"GET", "/configuration/{other}", "", R"({"configuration": {"id":"{other}","name":"Other","active":0,{other_3}}})"},
      // Another application in front gives the device its last deployed
      // configuration back.
      {"POST", "/application/deployConfigs", R"({"path":"/nowhere/else"})", "{}"},
      {"GET", "/configuration/{other}", "", R"({"configuration": {"id":"{other}","name":"Other","active":1,{other_4}}})"},
      {"GET", "/configuration/{mine}", "", R"({"configuration": {"id":"{mine}","name":"Mine","active":0,{mine_4}}})"},
      {"POST", "/application/{app}/dissociateConfiguration/{mine}", "", "{}"},
      {"POST", "/application/{app}/dissociateConfiguration/{unknown}", "", kFailure},
      {"GET", "/applications", "",
       R"({"applications": [{"id":{editor},"name":"Editor",{editor_rest2}},{"id":{app},"name":"Writer","path":"/opt/writer/bin/writer","image_path":"{app_icon}","configuration_metadata":[],"last_pid":0}]})"},
      // An icon name that would leave the icons folder is refused.
      {"POST", "/applicationIcon", R"({"name":"../../escape","path":"/opt/writer/bin/writer"})", kFailure},
      {"DELETE", "/application/{app}", "", "{}"},
      {"GET", "/applications", "", R"({"applications": [{"id":{editor},"name":"Editor",{editor_rest3}}]})"},
  });
  // Where a climb of two folders ends depends on how deep the icons folder lies, so both the root
  // and the data folder are checked for the stray file.
  EXPECT_FALSE(fs::exists(root_ + "/escape.png"));
  EXPECT_FALSE(fs::exists(root_ + "/data/escape.png"));

  // Ids: capitals and letters past "f" match, a third group from 0 or 6 to
  // 9 does not; the admin routes do not exist with the admin interfaces off.
  Walk({
      {"GET", "/macro/ZC8A7E1E-1B2C-4D3E-8F90-123456789ABC", "", kFailure},
      {"GET", "/configuration/0c8a7e1e-1b2c-0d3e-8f90-123456789abc", "", "404"},
      {"GET", "/macro/0c8a7e1e-1b2c-6d3e-8f90-123456789abc", "", "404"},
      {"GET", "/zelCommand/0c8a7e1e-1b2c-9d3e-8f90-123456789abc", "", "404"},
      {"GET", "/configuration/0c8a7e1e-1b2c-4d3e-8f9-123456789abc", "", "404"},
      {"POST", "/device/1/function/set-color", "", "404"},
      {"GET", "/device/abc", "", "404"},
      {"GET", "/device/1/readconfigurations", "", "404"},
      {"POST", "/resetDatabase", "", "404"},
      {"POST", "/admin/device/1/connect", "", "404"},
      {"POST", "/admin/device/1/disconnect", "", "404"},
      {"POST", "/admin/macroEvents", R"({})", "404"},
  });
}

// Settings, locale, cloud and account routes against a scripted account
// and cloud service on loopback.
TEST_F(RouteWalk, SettingsLocaleCloudAndAccount) {
  auto service = std::make_unique<FakeServer>();
  // Plays the account service and the cloud service at once. The token route grants tokens when
  // the form body carries the right password and refuses any other log-in. The remaining targets
  // get 404, which is enough for the sync check, since that only asks whether a request arrived.
  service->SetScript([](const FakeServer::Recorded& r) -> FakeServer::Answer {
    if (r.target == "/oauth2/token") {
      if (r.body.find("password=Kx9-right-pass") != std::string::npos) {
        return {200, R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,"token_type":"bearer"})"};
      }
      return {400, R"({"error":"invalid_grant","error_description":"bad credentials"})"};
    }
    return {404, R"({"error":"not_found"})"};
  });
  {
    // Written before Start, so the service finds both addresses when it comes up. The connectivity
    // probe is pointed at the fake server's own port so that it meets a listening socket.
    const std::string deployment = (scratch_.data() / "deployment.json").string();
    // The cloud client first dials the account host at the probe port.
    std::ofstream(deployment) << R"({"accountServiceUrl":")" << service->url() << R"(","cloudProductionUrl":")"
                              << service->url() << R"(","cloudTestUrl":")" << service->url()
                              << R"(","connectivityProbePort":)" << service->port() << "}";
    fs::permissions(deployment, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ + "/localization");
    // Both files have the same keys with different words, so an answer shows which file it came
    // from: after the switch to German the name of en_US reads "Englisch". They name two languages
    // only, which is why the other nine supported locales are expected with an empty name.
    std::ofstream(root_ + "/localization/en_US.json")
        << R"({"locale":{"nativeLanguage":{"language":{"en_US":"English","de":"German"}}},"hello":"Hello"})";
    std::ofstream(root_ + "/localization/de.json")
        << R"({"locale":{"nativeLanguage":{"language":{"en_US":"Englisch","de":"Deutsch"}}},"hello":"Hallo"})";
  }
  // The debug log is turned on so that the search for the password further down also covers the
  // more detailed log output.
  Start({}, {"--enableDebugLog=true"});
  if (HasFatalFailure()) return;

  // Posting the same cloud setting twice leaves the second value. A refused password is answered
  // with the account service's own error code and leaves the user's e-mail blank. The accepted
  // log-in fills the e-mail and also brings the AUTO_SYNC setting, which was not there before.
  Walk({
      {"GET", "/", "", R"({"error": {"message": "Nothing here"}})"},
      {"GET", "/user", "",
       R"({"user": {"id":1,"name":"Default User","username":"default","avatar":"default_user.png","email":"","logged_in":false}})"},
      {"GET", "/cloudSyncInfo", "",
       R"({"cloud_sync_info": {"last_sync_at":"","last_sync_error_at":"","last_sync_error_msg":"","cloud_last_updated_at":"","full_sync":0}})"},
      // Cloud settings round trip.
      {"GET", "/cloud_settings", "", R"({"cloud_settings": {}})"},
      {"POST", "/cloud_settings", R"({"key":"THEME","value":"dark"})", "{}"},
      {"POST", "/cloud_settings", R"({"key":"THEME","value":"light"})", "{}"},
      {"GET", "/cloud_settings", "", R"({"cloud_settings": {"THEME":"light"}})"},
      // Log-in: a refused password is an answer; then a real one.
      {"POST", "/login", R"({"email":"ann@example.com","password":"wrong"})", R"({"error": "invalid_grant"})"},
      {"GET", "/user", "",
       R"({"user": {"id":1,"name":"Default User","username":"default","avatar":"default_user.png","email":"","logged_in":false}})"},
      {"POST", "/login", R"({"email":"ann@example.com","password":"Kx9-right-pass"})", R"({"error": ""})"},
      {"GET", "/user", "",
       R"({"user": {"id":1,"name":"Default User","username":"default","avatar":"default_user.png","email":"ann@example.com","logged_in":true}})"},
      {"GET", "/cloud_settings", "", R"({"cloud_settings": {"AUTO_SYNC":"true","THEME":"light"}})"},
  });
  // The log-in queued a sync, which reached the cloud service.
  auto cloudRequest = [&] {
    // Both services share one address, so the path has to tell them apart: the log-in itself goes
    // to /oauth2/token, and a target beginning with /account counts as the sync.
    for (const auto& r : service->requests()) {
      if (r.target.rfind("/account", 0) == 0) return true;
    }
    return false;
  };
  // The sync runs on its own after the log-in was answered, so the test polls for up to ten
  // seconds and stops as soon as the request is seen.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cloudRequest() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // googletest evaluates the streamed message only when the check fails, so the list of requests
  // and the error log are gathered only then.
  EXPECT_TRUE(cloudRequest()) << "no sync reached the cloud service; it saw:\n" << [&] {
    std::string seen;
    for (const auto& r : service->requests()) seen += r.method + " " + r.target + "\n";
    return seen;
  }() << ReadFile((scratch_.data() / "Logs" / "errorlog.txt").string());
  // The password never reaches the log.
  for (const auto& entry : fs::recursive_directory_iterator(scratch_.data() / "Logs")) {
    // By now a refused and an accepted log-in and a sync attempt have gone through, so the logs
    // have had their occasions to contain the password.
    EXPECT_EQ(ReadFile(entry.path().string()).find("Kx9-right-pass"), std::string::npos) << entry.path();
  }

  // Logging out keeps the e-mail and clears only the logged_in state. Each refused setting leaves
  // the stored ones alone, as the next read shows just the changed locale. A region text with
  // quotes comes back escaped inside the member name. The refused region "x" does not keep the
  // previous region: the following read finds it empty. A splash entry for an unknown feature is
  // answered "{}" but does not appear in the list.
  Walk({
      {"POST", "/sync", "", "{}"},
      {"GET", "/logout", "", "{}"},
      {"GET", "/user", "",
       R"({"user": {"id":1,"name":"Default User","username":"default","avatar":"default_user.png","email":"ann@example.com","logged_in":false}})"},
      {"GET", "/resetAndRegisterUrls", "",
       R"({"urls": {"signUp":"{sign_up}","resetPassword":"http://127.0.0.1:{service_port}/password/reset","myAccount":"{my_account}"}})"},
      // Saved settings: a known key, a value a boolean cannot take, and an
      // option that may only be given on the command line.
      {"GET", "/application_setting", "", R"({"application_settings": {"locale":"en_US","shouldAutoStart":false}})"},
      {"POST", "/application_setting", R"({"key":"locale","value":"de"})", "{}"},
      {"POST", "/application_setting", R"({"key":"shouldAutoStart","value":"maybe"})", kFailure},
      {"POST", "/application_setting", R"({"key":"adminApisEnabled","value":"true"})", kFailure},
      {"POST", "/application_setting", R"({"key":"noSuchKey","value":"1"})", kFailure},
      {"GET", "/application_setting", "", R"({"application_settings": {"locale":"de","shouldAutoStart":false}})"},
      // The whole localisation file of the locale, and the locales whose
      // names it holds.
      {"GET", "/locale", "", R"({"locale":{"nativeLanguage":{"language":{"en_US":"Englisch","de":"Deutsch"}}},"hello":"Hallo"})"},
      {"GET", "/supported_locales", "",
       R"({"supported_locales": [{"iso":"en_US","language":"Englisch"},{"iso":"de","language":"Deutsch"},)"
       R"({"iso":"fr","language":""},{"iso":"es","language":""},{"iso":"it","language":""},)"
       R"({"iso":"pt_br","language":""},{"iso":"ru_RU","language":""},{"iso":"ja","language":""},)"
       R"({"iso":"ko","language":""},{"iso":"zh_hans","language":""},{"iso":"zh_hant","language":""}]})"},
      // Keyboard region: the member is named by the text sent.
      {"GET", "/keyboardRegion", "", R"({"region": ""})"},
      {"POST", "/keyboardRegion/regionChanged", R"({"region":"com.apple.KeyLayout.British"})",
       R"({"com.apple.KeyLayout.British": "uk_english"})"},
      {"GET", "/keyboardRegion", "", R"({"region": "uk_english"})"},
      {"POST", "/keyboardRegion/regionChanged", R"({"region":"x\"}, \"y"})", R"({"x\"}, \"y": "us_english"})"},
      {"POST", "/keyboardRegion/regionChanged", R"({"region":"x"})", kFailure},
      {"GET", "/keyboardRegion", "", R"({"region": ""})"},
      // Application data.
      {"GET", "/appInfo", "",
       R"({"application_info": {"version":"{version}","update_version":"{update_version}","release_notes":"{notes}","download_url":"{download}","update_required":false,"guid":"{guid}","device_metadata":[{"id":1,"name":"sim_mouse","display_name":"Simulated Mouse","fw_version":"{fw}"}]}})"},
      {"GET", "/featureSplashInfos", "",
       R"({"feature_splash_info": [{"feature":"cloud_profiles","shown":0,"version":""},{"feature":"game_events","shown":0,"version":""}]})"},
      {"POST", "/featureSplashInfo", R"({"feature":"cloud_profiles","shown":1,"version":"3.1"})", "{}"},
      {"POST", "/featureSplashInfo", R"({"feature":"unknown","shown":1,"version":"9"})", "{}"},
      {"GET", "/featureSplashInfos", "",
       R"({"feature_splash_info": [{"feature":"cloud_profiles","shown":1,"version":"3.1"},{"feature":"game_events","shown":0,"version":""}]})"},
      {"GET", "/color_sequences", "", R"({"sequences": [{"sequence_id":1,{c1},{"sequence_id":2,{c2},{"sequence_id":4,{c4}]})"},
      {"GET", "/breathe_sequences", "", R"({"sequences": [{"sequence_id":3,{b3}]})"},
      {"POST", "/startClient", "", "{}"},
  });
  // The walk captured the port from the password reset address. Comparing it here proves that the
  // address was built from the deployment file.
  EXPECT_EQ(vars_["service_port"], std::to_string(service->port()));

}

// A port on loopback that nothing listens on.
int ClosedPort() {
  // Binding to port 0 lets the system choose a free port, and getsockname tells which one it was.
  // The socket never listens and is closed before the number is returned, so a connection to it is
  // refused. The result is 0 if either call fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST_F(RouteWalk, LogInWithTheAccountServiceUnreachable) {
  const std::string deployment = (scratch_.data() / "deployment.json").string();
  // Only the account address is replaced here, which is enough because this test does nothing
  // beyond logging in.
  std::ofstream(deployment) << R"({"accountServiceUrl":"http://127.0.0.1:)" << ClosedPort() << R"("})";
  fs::permissions(deployment, fs::perms::owner_read | fs::perms::owner_write);
  Start();
  if (HasFatalFailure()) return;
  // An unreachable service gives the general failure, whereas a refused password gives {"error":
  // "invalid_grant"}. The attempted e-mail must not be stored, so the user reads as it does before
  // a log-in.
  Walk({
      {"POST", "/login", R"({"email":"ann@example.com","password":"secret"})", kFailure},
      {"GET", "/user", "",
       R"({"user": {"id":1,"name":"Default User","username":"default","avatar":"default_user.png","email":"","logged_in":false}})"},
  });
}

TEST_F(RouteWalk, AdminRoutesDriveDevicesRecordingsAndTheReset) {
  // The environment variable opens the /admin routes and /resetDatabase, which answer 404 in the
  // walk that starts without it.
  Start({{"ENABLE_ADMIN_APIS", "true"}}, {"--enableDebugLog=true"});
  if (HasFatalFailure()) return;
  WsClient client(port_, "file://");
  ASSERT_TRUE(client.ok());
  // Reading the first heartbeat before doing anything else makes sure the connection is
  // established, so the events caused below are not sent before the client is there.
  ASSERT_EQ(client.Read(), std::optional<std::string>(kHeartbeat));

  // The keyboard is not plugged in; a simulated connection makes it the
  // user's connected device.
  EXPECT_EQ(Call("POST", "/device/2/readconfigurations").body, "{}");
  EXPECT_EQ(Call("POST", "/admin/device/2/connect").body, "{}");
  EXPECT_EQ(ReadEvent(client), std::optional<std::string>(R"({"event":"deviceConnected","data":{"id":2}})"));
  const std::string keyboard = Call("GET", "/device/2").body;
  EXPECT_NE(keyboard.find(R"("connected":1,)"), std::string::npos) << keyboard;
  // No record, no physical device: nothing to simulate.
  Answer missing = Call("POST", "/admin/device/999/connect");
  // This route reports its failure with status 500 and plain text, unlike the routes that answer
  // 200 with an error object, so the step is checked by hand and not through Walk.
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, "Server Error");
  // Disconnecting a device that is not connected changes nothing.
  const std::string before = testing::e2e::Query(Database(), "select group_concat(id || ':' || connected) from devices");
  EXPECT_EQ(Call("POST", "/admin/device/3/disconnect").body, "{}");
  // The query joins each device's id and connected state into one string, such as "1:1,2:1", so
  // one comparison covers the whole table.
  EXPECT_EQ(testing::e2e::Query(Database(), "select group_concat(id || ':' || connected) from devices"), before);
  // The connector was asked with the connected product id 0.
  char expected[64];
  // The database gives the product id as decimal text and the log prints it in hexadecimal, so it
  // is converted before formatting. The text with a full 16-digit id takes 41 characters and fits
  // the buffer.
  std::snprintf(expected, sizeof(expected), "Disconnecting device %llx:0\r\n",
                std::stoull(testing::e2e::Query(Database(), "select product_id from devices where id = 3")));
  // The log file is written by a task of its own: the line may follow the
  // answer by a moment.
  const auto logged = [&] {
    return ReadFile((scratch_.data() / "Logs" / "debuglog.txt").string()).find(expected) != std::string::npos;
  };
  const auto log_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logged() && std::chrono::steady_clock::now() < log_deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged()) << expected;

  // Injected input outside a recording changes nothing; during one it is
  // recorded.
  const std::string keyA = R"({"events":[{"type":2,"page":7,"code":4,"extraData":1,"timestamp":1000},)"
                           R"({"type":2,"page":7,"code":4,"extraData":0,"timestamp":1100}]})";
  EXPECT_EQ(Call("POST", "/admin/macroEvents", keyA).body, "{}");
  EXPECT_EQ(Call("POST", "/startMacroRecording", R"({"timeout":1})").body, "{}");
  EXPECT_EQ(Call("POST", "/admin/macroEvents", keyA).body, "{}");
  // The same two events were posted before the recording began. Exactly one press, one delay and
  // one release arrive before the stop event, so the earlier post left nothing behind.
  EXPECT_EQ(ReadEvent(client),
            std::optional<std::string>(
                R"({"event":"recordedDeviceEvent","data":{"type":2,"page":7,"code":4,"extraData":1,"timestamp":1000}})"));
  // The delay was not part of the posted input. The recording adds it between the two keys as an
  // event of type 4 whose extraData is the difference of their timestamps, 1100 - 1000 = 100.
  EXPECT_EQ(ReadEvent(client),
            std::optional<std::string>(
                R"({"event":"recordedDeviceEvent","data":{"type":4,"page":0,"code":0,"extraData":100,"timestamp":0}})"));
  EXPECT_EQ(ReadEvent(client),
            std::optional<std::string>(
                R"({"event":"recordedDeviceEvent","data":{"type":2,"page":7,"code":4,"extraData":0,"timestamp":1100}})"));
  // No stop was requested; the timeout of 1 given at the start ends the recording.
  EXPECT_EQ(ReadEvent(client), std::optional<std::string>(R"({"event":"stoppedDeviceEventRecording","data":{}})"));

  // The reset empties the user tables and keeps users, devices, cloud
  // settings and commands.
  EXPECT_EQ(Call("POST", "/macro", R"({"name":"M"})").status, 200u);
  EXPECT_EQ(Call("POST", "/application", R"({"name":"Writer","path":"/opt/writer"})").status, 200u);
  EXPECT_EQ(Call("POST", "/cloud_settings", R"({"key":"THEME","value":"dark"})").body, "{}");
  EXPECT_EQ(Call("POST", "/application_setting", R"({"key":"shouldAutoStart","value":"true"})").body, "{}");
  const std::vector<std::string> emptied = {"immutable_configurations", "applications", "users_devices",
                                            "central_auth_tokens",      "apps_configs", "macros",
                                            "configurations",           "application_settings",
                                            "feature_splash_info"};
  // These tables must hold the same number of rows after the reset. They are required to be
  // non-empty first, because 0 compared with 0 would prove nothing.
  const std::vector<std::string> kept = {"users", "devices", "cloud_settings", "zel_commands"};
  std::map<std::string, std::string> counts;
  for (const std::string& table : kept) {
    counts[table] = testing::e2e::Query(Database(), "select count(*) from " + table);
    EXPECT_NE(counts[table], "0") << table;
  }
  // Six of the nine tables in the emptied list are known to have rows at this point, partly from
  // the calls just above. The other three are checked only for being empty afterwards.
  for (const char* table : {"applications", "users_devices", "macros", "configurations",
                            "application_settings", "feature_splash_info"}) {
    EXPECT_NE(testing::e2e::Query(Database(), std::string("select count(*) from ") + table), "0") << table;
  }
  Answer reset = Call("POST", "/resetDatabase");
  EXPECT_EQ(reset.status, 200u);
  EXPECT_EQ(reset.body, "{}");
  for (const std::string& table : emptied) EXPECT_EQ(testing::e2e::Query(Database(), "select count(*) from " + table), "0") << table;
  for (const std::string& table : kept) EXPECT_EQ(testing::e2e::Query(Database(), "select count(*) from " + table), counts[table]) << table;
  // The devices table kept its rows, as just checked, but users_devices was emptied, so the user
  // has no device left to list.
  EXPECT_EQ(Call("GET", "/devices").body, R"({"devices": []})");
}

// A fresh installation answers the client's texts from the English file it
// ships, and names every offered locale in its own language.
TEST_F(FrontendRoutesEndToEnd, AFreshInstallationAnswersItsShippedLocale) {
  Start();
  if (HasFatalFailure()) return;
  const std::string shipped =
      testing::e2e::ReadFile(testing::e2e::SourceFolder() / "packaging/install/localization/en_US.json");
  // Guards the comparison below: if the source file could not be read or lacked the client's
  // texts, the test would stop here and not compare with an empty or wrong text.
  ASSERT_NE(shipped.find(R"("taskbarNotificationTitle")"), std::string::npos);
  Answer locale = Call("GET", "/locale");
  EXPECT_EQ(locale.status, 200u);
  EXPECT_EQ(locale.body, shipped);
  // The raw strings carry the delimiter j because "Português (Brasil)" ends with a bracket
  // followed by a quote, which would close a plain raw string too early.
  EXPECT_EQ(Call("GET", "/supported_locales").body,
            R"j({"supported_locales": [{"iso":"en_US","language":"English"},{"iso":"de","language":"Deutsch"},)j"
            R"j({"iso":"fr","language":"Français"},{"iso":"es","language":"Español"},)j"
            R"j({"iso":"it","language":"Italiano"},{"iso":"pt_br","language":"Português (Brasil)"},)j"
            R"j({"iso":"ru_RU","language":"Русский"},{"iso":"ja","language":"日本語"},)j"
            R"j({"iso":"ko","language":"한국어"},{"iso":"zh_hans","language":"简体中文"},)j"
            R"j({"iso":"zh_hant","language":"繁體中文"}]})j");
}

TEST_F(FrontendRoutesEndToEnd, RecordedInputReachesTheClientUntilTheTimeOut) {
  // Bound before the service starts, in the runtime folder that Start passes on, so the socket is
  // already listening when the recording makes the service connect.
  RecordingInput input(root_ + "/run/Vardane Zelcore 3 App");
  ASSERT_TRUE(input.ok());
  Start();
  if (HasFatalFailure()) return;
  WsClient client(port_, "file://");
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client.Read(), std::optional<std::string>(kHeartbeat));

  // This timeout has to outlive the second start below. If that call's 100000 took effect, the
  // stop event would not come within the five seconds the test waits for it.
  EXPECT_EQ(Call("POST", "/startMacroRecording", R"({"timeout":1})").body, "{}");
  ASSERT_TRUE(input.Accept());
  EXPECT_EQ(input.ReadLine(), R"({"call":"startMacroRecording"})");
  // A second start while one runs changes nothing.
  EXPECT_EQ(Call("POST", "/startMacroRecording", R"({"timeout":100000})").body, "{}");
  input.Send(R"({"type":10,"keyCode":0})");  // A down
  // The pause is 120 ms while the check below asks for at least 100, which leaves room for the
  // difference between sending a line and the service taking its time.
  std::this_thread::sleep_for(120ms);
  input.Send(R"({"type":11,"keyCode":0})");  // A up

  // Key code 0 from the application is expected as code 4, with extraData 1 for the press and 0
  // for the release. The page and the timestamps are left open.
  const std::regex key(R"re(\{"event":"recordedDeviceEvent","data":\{"type":2,"page":\d+,"code":4,"extraData":([01]),"timestamp":(\d+)\}\})re");
  const std::regex delay(R"re(\{"event":"recordedDeviceEvent","data":\{"type":4,"page":\d+,"code":\d+,"extraData":(\d+),"timestamp":\d+\}\})re");
  std::optional<std::string> down = ReadEvent(client);
  std::smatch m;
  // The first operand keeps an empty optional from being dereferenced. The match refers to the
  // text inside the optional, so each message is kept in a variable of its own while m is read.
  ASSERT_TRUE(down && std::regex_match(*down, m, key)) << down.value_or("(nothing)");
  EXPECT_EQ(m[1], "1");
  std::optional<std::string> pause = ReadEvent(client);
  ASSERT_TRUE(pause && std::regex_match(*pause, m, delay)) << pause.value_or("(nothing)");
  EXPECT_GE(std::stoi(m[1]), 100);
  std::optional<std::string> up = ReadEvent(client);
  ASSERT_TRUE(up && std::regex_match(*up, m, key)) << up.value_or("(nothing)");
  EXPECT_EQ(m[1], "0");

  // One second without input ends the recording.
  EXPECT_EQ(ReadEvent(client, 5000ms), std::optional<std::string>(R"({"event":"stoppedDeviceEventRecording","data":{}})"));
  // The service tells the application over the same connection that the recording is over. The
  // stop request that follows finds nothing running and is still answered "{}".
  EXPECT_EQ(input.ReadLine(), R"({"call":"stopMacroRecording"})");
  EXPECT_EQ(Call("POST", "/stopMacroRecording").body, "{}");
}

}  // namespace
