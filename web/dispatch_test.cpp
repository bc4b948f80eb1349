/*
 * Sends requests through a real server and checks which part of it answers and with what. Static
 * files answer GET and HEAD before the routes, routes are tried in the order of registration,
 * index pages are tried when no route matches, and the rest gets a 404. Most tests register
 * routes, call the fixture's Dispatch and look at the recorded answer; tests about the front's own
 * writer call ServeHTTP instead. Settings are changed by giving the server a modified copy,
 * because the default settings object is shared between servers. The closing tests cover path
 * cleaning, quoting for the log and the package defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "web/server.h"
#include "web/test_support.h"

namespace web {
namespace dispatch_test {

using testing::RecordingWriter;

// The target is copied into request_uri and not moved, because the next line still parses it. A
// target that does not parse fails the test but lets it run on; an ASSERT could not be used in a
// function that returns a value.
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.request_uri = target;
  EXPECT_TRUE(ParseRequestTarget(target, &r.url).ok());
  return r;
}

// Gives each test a server with an empty static folder and settings of its own, so that files,
// routes and options from one test do not reach the next.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // The process id keeps test processes running side by side apart, and the counter separates
    // the tests within one process.
    static_dir_ = std::filesystem::temp_directory_path() /
                  ("web-dispatch-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(static_dir_);
    // Changing a copy matters: the object behind Config() is the one new servers start with, and
    // PackageTest checks its defaults.
    auto config = std::make_shared<ServerConfig>(*Config());
    config->StaticDir = static_dir_.string();
    server_.Config = config;
  }
  ~DispatchTest() override { std::filesystem::remove_all(static_dir_); }

  // Runs one request through RouteHandler and returns the recorded answer. The request lives just
  // for this call, so a handler must not keep references to it. The content type is set when one
  // is given, so that other requests carry no empty header.
  RecordingWriter Dispatch(std::string method, std::string target, std::string body = "",
                           std::string content_type = "") {
    Request r = MakeRequest(std::move(method), std::move(target));
    r.body = std::move(body);
    if (!content_type.empty()) r.header.Set("Content-Type", content_type);
    RecordingWriter w;
    server_.RouteHandler(r, w);
    // Handlers store their Params in last_params_seen_ while RouteHandler runs, so the copy has to
    // come after it. A handler that stores nothing leaves the values of an earlier request in
    // place.
    last_params_ = last_params_seen_;
    return w;
  }

  // Creates the folders on the way, so "docs/index.htm" works at once. An existing file is cut to
  // nothing and rewritten, and the stream is closed before the function returns, so the next
  // request finds the full content.
  void WriteStatic(const std::string& relative, const std::string& content) {
    std::filesystem::path p = static_dir_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // Static because the test framework builds a new fixture for each test; an ordinary member would
  // start at 0 every time and the folder names would repeat.
  static inline int counter_ = 0;
  std::filesystem::path static_dir_;
  Server server_;
  std::map<std::string, std::string> last_params_;
  std::map<std::string, std::string> last_params_seen_;
};

// A pattern is searched for in the path, and its first match must cover the path from start to
// end. For "/device/12/hide" the match is 10 of 15 characters, and for "/admin/device/12" it
// starts at offset 6, so both fail. With "/a|/ab" the first alternative matches 2 of the 3
// characters of "/ab", and the longer one is not tried afterwards.
TEST_F(DispatchTest, WholePathMatchRules) {
  server_.Get("/device/([0-9]+)", [](std::string id) { return "device " + id; });
  server_.Get("/a|/ab", [] { return std::string("a-route"); });
  struct Row {
    std::string path;
    int status;
    std::string body;
  } rows[] = {
      {"/device/12", 200, "device 12"},
      {"/device/12/hide", 404, "Page not found"},   // first match is shorter than the path
      {"/admin/device/12", 404, "Page not found"},  // first match does not start at the path's start
      {"/a", 200, "a-route"},
      {"/ab", 404, "Page not found"},               // leftmost-first: the first match is /a
  };
  for (const Row& row : rows) {
    RecordingWriter w = Dispatch("GET", row.path);
    EXPECT_EQ(w.status, row.status) << row.path;
    EXPECT_EQ(w.body, row.body) << row.path;
  }
}

TEST_F(DispatchTest, CaptureGroupsInOrderAndAbsentGroupsAsEmptyText) {
  // The Context parameter is no capture: the two groups go to the text parameters behind it, from
  // left to right.
  server_.Post("/device/([0-9]+)/function/([a-zA-Z_]+)",
               [](Context& ctx, std::string id, std::string name) { return id + ":" + name; });
  // For "/opt/y" the first group takes no part in the match. It still fills its parameter, with
  // empty text, so the count stays at two and "y" does not slip forward.
  server_.Get("/opt/(x)?(y)", [](std::string x, std::string y) { return "[" + x + "][" + y + "]"; });
  EXPECT_EQ(Dispatch("POST", "/device/7/function/blink_all").body, "7:blink_all");
  EXPECT_EQ(Dispatch("GET", "/opt/y").body, "[][y]");
  EXPECT_EQ(Dispatch("GET", "/opt/xy").body, "[x][y]");
}

TEST_F(DispatchTest, StatusAndBodyResults) {
  server_.Get("/empty", [] { return std::pair<std::string, int>("", 200); });
  server_.Get("/no", [] { return std::pair<std::string, int>("no", 404); });
  server_.Get("/only-body", [] { return std::string("hello"); });
  server_.Get("/bytes", [] { return std::vector<std::uint8_t>{'h', 'i'}; });
  // The status counts when it is an int. A long is passed over, so the answer is 200 and not 404,
  // while the body is still taken from the pair.
  server_.Get("/other-status-type", [] { return std::pair<std::string, long>("x", 404L); });
  // A handler that returns nothing has written its own answer. The server has no body to measure
  // then, which is why this row expects no Content-Length, whereas an empty returned body gives
  // "0".
  server_.Get("/writes-itself", [](Context& ctx) { ctx.Abort(202, "mine"); });
  struct Row {
    std::string path;
    int status;
    std::string body;
    std::string length;
  } rows[] = {
      {"/empty", 200, "", "0"},
      {"/no", 404, "no", "2"},
      {"/only-body", 200, "hello", "5"},
      {"/bytes", 200, "hi", "2"},
      {"/other-status-type", 200, "x", "1"},  // a status that is not an int is ignored
      {"/writes-itself", 202, "mine", ""},
  };
  for (const Row& row : rows) {
    RecordingWriter w = Dispatch("GET", row.path);
    EXPECT_EQ(w.status, row.status) << row.path;
    EXPECT_EQ(w.body, row.body) << row.path;
    EXPECT_EQ(w.sent.Get("Content-Length"), row.length) << row.path;
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8") << row.path;
    EXPECT_EQ(w.sent.Get("Server"), "web.ext") << row.path;
    EXPECT_TRUE(w.sent.Get("Date").ends_with(" GMT")) << row.path;
  }
}

TEST_F(DispatchTest, MethodsHeadAndOptions) {
  server_.Get("/thing", [] { return std::string("got"); });
  server_.Post("/thing", [] { return std::string("posted"); });
  EXPECT_EQ(Dispatch("GET", "/thing").body, "got");
  EXPECT_EQ(Dispatch("POST", "/thing").body, "posted");
  // No HEAD route is registered. The length of 3 is that of "got", which shows that the handler
  // really ran.
  RecordingWriter head = Dispatch("HEAD", "/thing");  // runs the GET handler
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.sent.Get("Content-Length"), "3");
  // OPTIONS gets no such fallback and is not answered automatically; a path that needs it must
  // register it as a route.
  RecordingWriter options = Dispatch("OPTIONS", "/thing");
  EXPECT_EQ(options.status, 404);
  EXPECT_EQ(options.body, "Page not found");
  EXPECT_EQ(Dispatch("get", "/thing").status, 404);  // methods compare exactly
}

// Registering a pattern twice is accepted, but the later handler is out of reach, since the
// dispatch stops at the first route that matches.
TEST_F(DispatchTest, FirstRegistrationWins) {
  server_.Get("/twice", [] { return std::string("first"); });
  server_.Get("/twice", [] { return std::string("second"); });
  EXPECT_EQ(Dispatch("GET", "/twice").body, "first");
}

// The exception's text goes to the log and not into the answer, which has the fixed body and the
// usual headers. The last request shows that the same server keeps working.
TEST_F(DispatchTest, FailingHandlerAnswers500AndServingGoesOn) {
  testing::LogCapture log;
  server_.Get("/crash", []() -> std::string { throw std::runtime_error("boom"); });
  server_.Get("/fine", [] { return std::string("fine"); });
  RecordingWriter w = Dispatch("GET", "/crash");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Server Error");
  EXPECT_EQ(w.sent.Get("Server"), "web.ext");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(log.Contains(LogLevel::kError, "Handler crashed with error: boom\r\n"));
  EXPECT_EQ(Dispatch("GET", "/fine").body, "fine");
}

// The handler has already sent its status, so the failure can no longer turn 201 into 500. The
// error text is still written and lands behind the part that went out before.
TEST_F(DispatchTest, FailureAfterPartialAnswerKeepsWhatWasWritten) {
  server_.Get("/half", [](Context& ctx) {
    ctx.WriteHeader(201);
    ctx.WriteString("partial ");
    throw std::logic_error("late");
  });
  RecordingWriter w = Dispatch("GET", "/half");
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "partial Server Error");
}

// One group meets two text parameters in the first route and none in the second. The mismatch is
// not reported at registration; it shows as a 500 on each call, so a wrong signature goes
// unnoticed until the route is requested.
TEST_F(DispatchTest, HandlerWhoseTextParametersDoNotFitThePatternFailsEveryCall) {
  server_.Get("/one/([0-9]+)", [](Context&, std::string a, std::string b) { return a + b; });
  server_.Get("/none/([0-9]+)", [] { return std::string("never"); });
  for (const char* path : {"/one/1", "/one/2", "/none/3"}) {
    RecordingWriter w = Dispatch("GET", path);
    EXPECT_EQ(w.status, 500) << path;
    EXPECT_EQ(w.body, "Server Error") << path;
  }
}

TEST_F(DispatchTest, WithoutRecoverPanicTheFailureIsRaisedAgain) {
  // Copies the server's current settings rather than the defaults, which keeps the test's static
  // folder.
  auto config = std::make_shared<ServerConfig>(*server_.Config);
  config->RecoverPanic = false;
  server_.Config = config;
  server_.Get("/crash", []() -> std::string { throw std::runtime_error("boom"); });
  // The handler's own exception type comes out of the dispatch, not a wrapper, so a caller can
  // still catch it by type.
  EXPECT_THROW(Dispatch("GET", "/crash"), std::runtime_error);
}

// A pattern that does not compile raises nothing at the registering call. It leaves a log line and
// no route, for method routes and handler functions alike. The log quotes the pattern, so the
// quotation mark in the second one appears with a backslash.
TEST_F(DispatchTest, BadPatternIsLoggedAndNotRegistered) {
  testing::LogCapture log;
  server_.Get("/bad(", [] { return std::string("x"); });
  server_.AddHandlerFunction("[\"z", HandlerFromFunction([](ResponseWriter&, Request&) {}));
  EXPECT_TRUE(server_.routes().empty());
  EXPECT_TRUE(server_.handler_functions().empty());
  EXPECT_TRUE(log.Contains(LogLevel::kError, "Error in route regex \"/bad(\"\r\n"));
  EXPECT_TRUE(log.Contains(LogLevel::kError, "Error in handler function regex \"[\\\"z\"\r\n"));
  EXPECT_EQ(Dispatch("GET", "/bad(").status, 404);
}

TEST_F(DispatchTest, FormValuesBecomeParamsWithTheFirstValue) {
  server_.Get("/form", [this](Context& ctx) {
    last_params_seen_ = ctx.Params;
    return std::string("ok");
  });
  // Returns what is left of the body, so the test can tell whether parsing the form has used it
  // up.
  server_.Post("/form", [this](Context& ctx) {
    last_params_seen_ = ctx.Params;
    return ctx.Request->body;
  });
  testing::LogCapture log;
  Dispatch("GET", "/form?a=1&a=2&b=");
  // The second value of "a" is dropped, and "b" is present with empty text, so a handler can tell
  // an empty field from a missing one.
  EXPECT_EQ(last_params_, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_TRUE(log.Contains(LogLevel::kDebug,
                           "\x1b[32;1mGET /form\x1b[0m\n\x1b[37;1mParams: map[a:1 b:]\x1b[0m\n\r\n"));
  // A body value comes before the query's, and the body is consumed.
  RecordingWriter w = Dispatch("POST", "/form?a=query&c=3", "a=body+value&d=%21", "application/x-www-form-urlencoded");
  // "a" stands in both places and the body's value wins, while "c" from the query is kept. "+" is
  // decoded to a space and "%21" to "!".
  EXPECT_EQ(last_params_, (std::map<std::string, std::string>{{"a", "body value"}, {"c", "3"}, {"d", "!"}}));
  EXPECT_EQ(w.body, "");
  // Other content types keep their body.
  w = Dispatch("POST", "/form", "a=1", "application/json");
  // The handler did run and stored its empty Params: JSON is not read as a form, even though "a=1"
  // would parse as one.
  EXPECT_TRUE(last_params_.empty());
  EXPECT_EQ(w.body, "a=1");
}

// The same path has a file and two routes. The file hides the GET route, while a POST does not
// look for the file and reaches its own route.
TEST_F(DispatchTest, StaticFilesOnlyForGetAndHeadAndBeforeRoutes) {
  WriteStatic("x.txt", "from disk");
  server_.Get("/x.txt", [] { return std::string("from route"); });
  server_.Post("/x.txt", [] { return std::string("posted to route"); });
  RecordingWriter get = Dispatch("GET", "/x.txt");
  EXPECT_EQ(get.body, "from disk");
  EXPECT_EQ(get.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.sent.Get("Server"), "web.ext");
  EXPECT_EQ(Dispatch("POST", "/x.txt").body, "posted to route");
}

TEST_F(DispatchTest, IndexPagesWhenNoRouteMatches) {
  WriteStatic("docs/index.htm", "htm index");
  WriteStatic("index.html", "root index");
  EXPECT_EQ(Dispatch("GET", "/docs/").body, "htm index");
  EXPECT_EQ(Dispatch("POST", "/").body, "root index");  // whatever the method
  // Both index pages exist from here on, and index.html is preferred over index.htm. Asking for
  // "/docs" without the final slash gives the page directly and not a redirect.
  WriteStatic("docs/index.html", "html index");
  EXPECT_EQ(Dispatch("GET", "/docs").body, "html index");
}

// The static folder is looked at on every request: files and folders that
// come, change or go between two requests are seen by the second, for every
// way a path can name (or fail to name) a file or an index page.
TEST_F(DispatchTest, StaticFolderChangesAreSeenByTheNextRequest) {
  server_.Get("/routed", [] { return std::string("from route"); });
  struct Row {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // Sends the rows one after another; `when` goes into the failure message, because the same paths
  // come up in several phases with different answers.
  auto check = [&](const std::vector<Row>& rows, const std::string& when) {
    for (const Row& row : rows) {
      RecordingWriter w = Dispatch(row.method, row.path);
      EXPECT_EQ(w.status, row.status) << when << ": " << row.method << " " << row.path;
      EXPECT_EQ(w.body, row.body) << when << ": " << row.method << " " << row.path;
    }
  };
  // Asks for the paths before their files exist. If the server remembered a miss, the next phase
  // would still get a 404.
  check({{"GET", "/routed", 200, "from route"},
         {"GET", "/a.txt", 404, "Page not found"},
         {"GET", "/d", 404, "Page not found"},
         {"GET", "/d/", 404, "Page not found"},
         {"POST", "/d", 404, "Page not found"}},
        "empty folder");

  // A file named like the route takes over its GET answer, and removing it later must bring the
  // route back.
  WriteStatic("routed", "file over route");
  WriteStatic("a.txt", "a");
  WriteStatic("d/index.html", "d index");
  check({{"GET", "/routed", 200, "file over route"},
         {"HEAD", "/a.txt", 200, ""},
         {"GET", "/a.txt", 200, "a"},
         {"GET", "/a.txt/", 404, "Page not found"},   // a file is no folder
         {"GET", "/a.txt/index.html", 404, "Page not found"},
         {"GET", "/d", 200, "d index"},
         {"GET", "/d/", 200, "d index"},
         {"POST", "/d", 200, "d index"},
         {"POST", "/a.txt", 404, "Page not found"}},
        "after writing");

  // Swaps index.html for index.htm, so an answer that relied on the page found before would fail
  // here.
  std::filesystem::remove(static_dir_ / "routed");
  std::filesystem::remove(static_dir_ / "d" / "index.html");
  WriteStatic("d/index.htm", "d htm");
  check({{"GET", "/routed", 200, "from route"}, {"GET", "/d", 200, "d htm"}, {"POST", "/d/", 200, "d htm"}},
        "after changing");

  std::filesystem::remove_all(static_dir_ / "d");
  std::filesystem::remove(static_dir_ / "a.txt");
  check({{"GET", "/a.txt", 404, "Page not found"}, {"GET", "/d/", 404, "Page not found"}}, "after removing");

  // A static folder that is a file: the root path names it.
  std::filesystem::path file_folder = static_dir_ / "plain-file";
  std::ofstream(file_folder) << "the folder is a file";
  auto config = std::make_shared<ServerConfig>(*server_.Config);
  config->StaticDir = file_folder.string();
  server_.Config = config;
  // Below a plain file there can be nothing, so "/x" is not found. The new settings hold from the
  // next request on, without a new server.
  check({{"GET", "/", 200, "the folder is a file"}, {"GET", "/x", 404, "Page not found"}}, "file as folder");
}

// A file left alone is answered from memory, and still each request sees
// what is on disk: a rewrite of the same size, a removal and a new file of
// the same name. The answers are those of a server that never kept a copy.
TEST_F(DispatchTest, StaticFileKeptInMemoryFollowsTheFileOnDisk) {
  WriteStatic("kept.txt", "version 1");
  // Copies are taken only of files unchanged for two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto check = [&](int status, const std::string& body, const std::string& when) {
    // Two rounds, so that an answer given from memory is compared as well as one that may just
    // have read the file. The reference server is new in each round and therefore has no copy to
    // answer from.
    for (int i = 0; i < 2; ++i) {
      RecordingWriter w = Dispatch("GET", "/kept.txt");
      Server fresh;
      fresh.Config = server_.Config;
      Request r = MakeRequest("GET", "/kept.txt");
      RecordingWriter reference;
      fresh.RouteHandler(r, reference);
      EXPECT_EQ(w.status, status) << when;
      EXPECT_EQ(w.body, body) << when;
      EXPECT_EQ(reference.status, status) << when;
      EXPECT_EQ(reference.body, body) << when;
      // Date is left out because the two answers may fall into different seconds. The count of
      // headers below still covers it and would show an extra or missing one.
      for (const char* name : {"Content-Type", "Last-Modified", "Content-Length", "Accept-Ranges", "Server"}) {
        EXPECT_EQ(w.sent.Get(name), reference.sent.Get(name)) << when << ": " << name;
      }
      EXPECT_EQ(w.sent.entries().size(), reference.sent.entries().size()) << when;
    }
  };
  check(200, "version 1", "left alone");
  // "version 2" has the same 9 bytes as "version 1", so the size alone does not give the change
  // away.
  WriteStatic("kept.txt", "version 2");
  check(200, "version 2", "rewritten");
  std::filesystem::remove(static_dir_ / "kept.txt");
  check(404, "Page not found", "removed");
  WriteStatic("kept.txt", "version 3");
  check(200, "version 3", "written anew");
}

TEST_F(DispatchTest, PathsCannotLeaveTheStaticFolder) {
  std::filesystem::path outside = static_dir_.parent_path() / ("outside-" + std::to_string(::getpid()) + ".txt");
  // The file has to exist beside the static folder; otherwise the 404 would come from a missing
  // file and prove nothing about the path.
  std::ofstream(outside) << "secret";
  std::string escape = "/../" + outside.filename().string();
  RecordingWriter w = Dispatch("GET", escape);
  EXPECT_EQ(w.status, 404);
  std::filesystem::remove(outside);
}

// Handler functions are registered without a method, so this one answers a POST. Comparing the
// addresses shows that it gets the caller's writer itself and not a Context around it. The empty
// body shows that the server adds no text of its own after the handler's 101.
TEST_F(DispatchTest, HandlerRoutesComeFirstAndGetThePlatformWriter) {
  ResponseWriter* seen = nullptr;
  server_.Get("/sock", [] { return std::string("method route"); });
  server_.AddHandlerFunction("/sock", HandlerFromFunction([&](ResponseWriter& w, Request&) {
                               seen = &w;
                               w.WriteHeader(101);
                             }));
  Request r = MakeRequest("POST", "/sock");
  RecordingWriter platform;
  server_.ServeHTTP(platform, r);
  EXPECT_EQ(seen, &platform);
  EXPECT_EQ(platform.status, 101);
  EXPECT_EQ(platform.body, "");
}

// The handler sees just the Context, so Close has to pass through it to the writer given to
// ServeHTTP. The text written before must arrive too.
TEST_F(DispatchTest, ContextCloseReachesTheFrontWriter) {
  server_.Get("/close", [](Context& ctx) {
    ctx.WriteString("bye");
    ctx.Close();
  });
  Request r = MakeRequest("GET", "/close");
  RecordingWriter platform;
  server_.ServeHTTP(platform, r);
  EXPECT_TRUE(platform.closed);
  EXPECT_EQ(platform.body, "bye");
}

// Empty input becomes "/", a missing first slash is added and runs of slashes shrink to one. ".."
// at the root is dropped, so "/../../x" gives "/x". A final slash is kept, but "/a/.." gives "/"
// and not empty text.
TEST(CleanPathTest, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "/"},          {"/", "/"},           {"//a", "/a"},        {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../../x", "/x"},   {"/a/b/", "/a/b/"},   {"a/b", "/a/b"},
      {"/a//b//", "/a/b/"}, {"/.", "/"},        {"/a/..", "/"},
  };
  for (const Row& row : rows) EXPECT_EQ(CleanPath(row.in), row.out) << row.in;
}

// Brackets and other printable characters stay as they are. Quotation marks and backslashes get a
// backslash, a newline becomes \n, and a control character without a short form is written as two
// hexadecimal digits, as in \x01.
TEST(QuoteTextTest, EscapesLikeALogReaderExpects) {
  EXPECT_EQ(QuoteText("/device/([0-9]+"), "\"/device/([0-9]+\"");
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(PackageTest, DefaultConfigIsSharedAndRecovers) {
  std::unique_ptr<Server> a = NewServer();
  std::unique_ptr<Server> b = NewServer();
  // Compares pointers: both servers hold the same settings object, so changing it in place through
  // one would change the other.
  EXPECT_EQ(a->Config, b->Config);
  EXPECT_EQ(a->Config, Config());
  EXPECT_TRUE(Config()->RecoverPanic);
  EXPECT_TRUE(Config()->CookieSecret.empty());
  EXPECT_TRUE(a->Env.empty());
  EXPECT_EQ(ExeFile().front(), '/');
  // Ties the test to the name of its program; a renamed test binary needs a change here.
  EXPECT_TRUE(ExeFile().ends_with("/web_test"));
  // With default settings the static folder lies beside the program: "/opt/x/web_test" would give
  // "/opt/x/static".
  EXPECT_EQ(a->StaticFolder(), ExeFile().substr(0, ExeFile().rfind('/')) + "/static");
}

}  // namespace dispatch_test
}  // namespace web
