/*
 * Pins down how the web server address is chosen, how it is published in coreProps.json and how a
 * starting process learns that another instance runs. The cases use real resources: temporary
 * folders, loopback ports and a small HTTP listener with its own thread. The probe cases share a
 * fixture that first silences the platform probe, then write the address file by hand and ask
 * isInstanceAlreadyRunning. That call is expected to weigh three signs: the platform probe, a lock
 * file in the data folder and an HTTP answer at the address in the file.
 */
#include "config/core_properties.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/testing_http_listener.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Owns one fresh folder and deletes it with its contents at the end of the scope. Keep it in a
// single object: a copy would remove the same folder in its own destructor.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string. It returns a
    // pointer into that string, which path_ copies before the pattern goes out of scope.
    std::string pattern = (fs::temp_directory_path() / "zelcfg.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code, file system errors do not throw; an exception leaving a destructor would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line of a test already sees the content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// All three folders are the test's own folder, so that files of the record land where TempDir
// removes them.
std::unique_ptr<ConfigStruct> RecordFor(const std::string& data, const std::string& address) {
  ConfigStruct::Defaults d;
  d.data_path = d.install_path = d.lib_path = data;
  d.db_env = "production";
  d.server_address = address;
  return std::make_unique<ConfigStruct>(d);
}

// A port that nothing listens on (opened and closed again).
unsigned short ClosedPort() {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. It is read back before the acceptor's destructor
  // releases it on return.
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(ServerAddressTest, EnvironmentValueWithLocalhostReplaced) {
  struct Row {
    const char* env;
    const char* want;
  };
  // A bare port gains the loopback host, while the wildcard host stays as given. Each occurrence
  // of localhost is replaced, not just the first, as the last row shows.
  const Row rows[] = {
      {"localhost:9000", "127.0.0.1:9000"},
      {"0.0.0.0:9000", "0.0.0.0:9000"},
      {"9000", "127.0.0.1:9000"},
      {"localhost.localhost:1", "127.0.0.1.127.0.0.1:1"},
  };
  for (const Row& row : rows) {
    auto address = ChooseServerAddress(row.env);
    ASSERT_TRUE(address.ok()) << row.env;
    EXPECT_EQ(address.value, row.want) << row.env;
  }
}

TEST(ServerAddressTest, WithoutEnvironmentAFreeLoopbackPortIsPicked) {
  auto address = ChooseServerAddress("");
  ASSERT_TRUE(address.ok()) << address.error.message();
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
  ASSERT_EQ(address.value.rfind("127.0.0.1:", 0), 0u) << address.value;
  int port = std::stoi(address.value.substr(10));
  EXPECT_GT(port, 0);
  // The listener was closed again: the port can be bound.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol());
  // Address reuse keeps a remnant of an earlier connection from failing the bind; a socket still
  // listening on the port would fail it.
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ServerAddressTest, LoopbackTest) {
  struct Row {
    const char* address;
    bool loopback;
  };
  const Row rows[] = {
      {"127.0.0.1:9000", true}, {"127.1.2.3:9000", true}, {"[::1]:9000", true},
      {"localhost:9000", true}, {"9000", true},           {"0.0.0.0:9000", false},
      {":9000", false},         {"192.0.2.1:80", false},  {"example.test:80", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsLoopbackAddress(row.address), row.loopback) << row.address;
}

TEST(CorePropertiesTest, ContentNamesLoopbackAndThePort) {
  struct Row {
    const char* server;
    const char* want;
  };
  const Row rows[] = {
      {"127.0.0.1:41234", R"({"address":"127.0.0.1:41234"})"},
      {"0.0.0.0:9000", R"({"address":"127.0.0.1:9000"})"},
      {"[::1]:9000", R"({"address":"127.0.0.1:9000"})"},
      {"9000", R"({"address":"127.0.0.1:9000"})"},
      {"a\"b:9\"0", R"({"address":"127.0.0.1:9\"0"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(CorePropertiesContent(row.server), row.want) << row.server;
}

TEST(CorePropertiesTest, FileIsReplacedWholeAndWritableByItsOwnerOnly) {
  TempDir dir;
  auto record = RecordFor(dir.path(), "0.0.0.0:9000");
  const std::string path = dir.path() + "/coreProps.json";
  EXPECT_EQ(corePropsFilePath(*record), path);
  // The earlier text is longer than the new one, so writing over it without truncating would leave
  // a tail behind and fail the comparison below.
  WriteFile(path, R"({"address":"127.0.0.1:1", "padding": "a much longer earlier content"})");
  ::chmod(path.c_str(), 0666);

  ASSERT_TRUE(storeWebServerAddress(*record).ok());
  EXPECT_EQ(ReadFile(path), R"({"address":"127.0.0.1:9000"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits. The 0666 given to the earlier file must not carry
  // over to the new one.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing is left beside it.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  auto address = ReadCorePropertiesAddress(path);
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(address.value, "127.0.0.1:9000");
}

TEST(CorePropertiesTest, TemporaryFilesAKilledWriterLeftAreRemoved) {
  TempDir dir;
  auto record = RecordFor(dir.path(), "127.0.0.1:9000");
  const std::string path = dir.path() + "/coreProps.json";
  // Leftovers are recognised by the file name, a dot and six characters. Each file in the next
  // loop misses that in one way: "bak" is too short, "abcdefg" gives the right total length but no
  // dot, and the last has another base name.
  for (const char* left : {"/coreProps.json.a1B2c3", "/coreProps.json.XXXXXX"}) WriteFile(dir.path() + left, "{");
  // Only the writer's own pattern goes; other files stay.
  for (const char* other : {"/coreProps.json.bak", "/coreProps.jsonabcdefg", "/other.json.a1B2c3"}) {
    WriteFile(dir.path() + other, "{");
  }
  ASSERT_TRUE(storeWebServerAddress(*record).ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"coreProps.json", "coreProps.json.bak", "coreProps.jsonabcdefg",
                                             "other.json.a1B2c3"}));
}

TEST(CorePropertiesTest, WriteIntoAMissingFolderFails) {
  TempDir dir;
  // The folder is never created: storing the address has to report the failure instead of making
  // the folder itself.
  auto record = RecordFor(dir.path() + "/missing", "127.0.0.1:9000");
  EXPECT_TRUE(storeWebServerAddress(*record).failed());
}

TEST(CorePropertiesTest, ReadingTheAddress) {
  TempDir dir;
  const std::string path = dir.path() + "/coreProps.json";
  struct Row {
    const char* content;  // null: no file
    bool ok;
    const char* address;
  };
  // An object without an address and a JSON null both succeed with an empty address, while a
  // missing file, broken JSON, an array or a number as address are errors. Callers therefore have
  // to handle an empty address apart from a failure.
  const Row rows[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"{not json", false, ""},
      {"[1]", false, ""},
      {R"({"address":5})", false, ""},
      {"{}", true, ""},
      {"null", true, ""},
      {R"({"address":"127.0.0.1:7","other":1})", true, "127.0.0.1:7"},
  };
  for (const Row& row : rows) {
    // Clears the previous row's file, so that the row with null content really runs without one.
    // Removing a missing file is no error.
    fs::remove(path);
    if (row.content) WriteFile(path, row.content);
    auto address = ReadCorePropertiesAddress(path);
    std::string where = row.content ? row.content : "(no file)";
    EXPECT_EQ(address.ok(), row.ok) << where;
    EXPECT_EQ(address.value, row.address) << where;
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  // True means that the platform sees no other instance, which leaves the decision to the lock
  // file and the HTTP answer.
  void SetUp() override { SetSingleInstanceProbe([](bool) { return true; }); }
  // The probe outlives the fixture, so it is reset here. Otherwise later tests would inherit it,
  // including one that captured a local variable by reference.
  void TearDown() override { SetSingleInstanceProbe(nullptr); }

  // The record's own address differs from the ones written to the file, so a contacted listener
  // shows that the address came from coreProps.json. Each call builds a new record over the same
  // folder.
  bool Probe(bool start_client, milliseconds timeout = milliseconds(2000)) {
    auto record = RecordFor(dir.path(), "127.0.0.1:1");
    return isInstanceAlreadyRunning(*record, start_client, timeout);
  }
  // The address is pasted in without escaping, so it must not contain quotes or backslashes.
  void PointFileAt(const std::string& address) {
    WriteFile(dir.path() + "/coreProps.json", R"({"address":")" + address + R"("})");
  }

  // The framework builds a new fixture object for each test, so no address file or lock file
  // passes from one test to the next.
  TempDir dir;
};

TEST_F(ProbeTest, AnyAnswerMeansAnInstanceRunsAndItIsAskedToStartItsClient) {
  // Error statuses count as well: what matters is that something speaks HTTP there. Each turn gets
  // a new listener, so its list of requests starts empty.
  for (int status : {200, 404, 500}) {
    testing::HttpListener listener(status);
    PointFileAt(listener.address());
    EXPECT_TRUE(Probe(true)) << status;
    ASSERT_TRUE(listener.WaitForRequests(2, milliseconds(2000))) << status;
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/user");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/startClient");
    EXPECT_EQ(requests[1].content_type, "text/html");
    EXPECT_EQ(requests[1].body, "");
  }
}

TEST_F(ProbeTest, WithoutStartClientOnlyTheUserRequestIsSent) {
  testing::HttpListener listener(200);
  PointFileAt("localhost:" + std::to_string(listener.port()));
  EXPECT_TRUE(Probe(false));
  ASSERT_TRUE(listener.WaitForRequests(1, milliseconds(2000)));
  // Gives an unwanted second request time to arrive; without the pause the count could be checked
  // too early and pass.
  std::this_thread::sleep_for(milliseconds(100));
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/user");
}

TEST_F(ProbeTest, NothingAnswersMeansNoInstance) {
  // A stale file pointing at a closed port.
  PointFileAt("127.0.0.1:" + std::to_string(ClosedPort()));
  EXPECT_FALSE(Probe(true));
  // No file, a file that is no JSON, a file without an address, a bad port.
  std::filesystem::remove(dir.path() + "/coreProps.json");
  EXPECT_FALSE(Probe(true));
  WriteFile(dir.path() + "/coreProps.json", "garbage");
  EXPECT_FALSE(Probe(true));
  WriteFile(dir.path() + "/coreProps.json", "{}");
  EXPECT_FALSE(Probe(true));
  // 99999 is above the highest port, 65535. Such a file must count as no instance.
  PointFileAt("127.0.0.1:99999");
  EXPECT_FALSE(Probe(true));
}

TEST_F(ProbeTest, AnInstanceThatNeverAnswersDoesNotHoldUpStartUp) {
  testing::HttpListener listener(200, /*answer=*/false);
  PointFileAt(listener.address());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Probe(true, milliseconds(300)));
  // The listener accepts but stays silent, so only the 300 ms timeout can end the probe. The wider
  // limit of 2000 ms leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST_F(ProbeTest, AddressesOffThisMachineAreNotContacted) {
  // The message is what proves the refusal: an unreachable host would also make the probe below
  // return false, but with a different error here.
  auto status = HttpRequestStatus("192.0.2.1:80", "GET", "/user", "", milliseconds(300));
  EXPECT_EQ(status.error.message(), "address 192.0.2.1:80: not a loopback address");
  PointFileAt("192.0.2.1:80");
  EXPECT_FALSE(Probe(true, milliseconds(300)));
}

TEST_F(ProbeTest, PlatformProbeSaysAnotherInstanceRuns) {
  // Overrides the answer from SetUp. No address file exists here, so the platform's word alone has
  // to be enough.
  SetSingleInstanceProbe([](bool) { return false; });
  EXPECT_TRUE(Probe(false));
}

TEST_F(ProbeTest, AnotherHolderOfTheInstanceLockMeansAnInstanceRuns) {
  // Nothing answers at any address: only the lock tells.
  int fd = ::open((dir.path() + "/" + std::string(kInstanceLockFile)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, not to the process, so this descriptor can
  // play the part of another process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(Probe(false));
  ::close(fd);
  // Free again: this process takes it, and keeps it for later probes.
  EXPECT_FALSE(Probe(false));
  // A second record must recognise the lock as this process's own; simply locking again through a
  // new descriptor would conflict with the first and report an instance.
  EXPECT_FALSE(Probe(false));
  int other = ::open((dir.path() + "/" + std::string(kInstanceLockFile)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // Failing to lock shows that the descriptor from the first successful probe is still open,
  // although the record of that call is gone.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(ProbeTest, PlatformProbeIsToldAboutTheDevelopmentEnvironment) {
  bool development = false;
  // Captures the flag by reference. It starts as false, so finding it true afterwards shows both
  // that the probe was called and what it was told.
  SetSingleInstanceProbe([&](bool dev) {
    development = dev;
    return true;
  });
  ConfigStruct::Defaults d;
  d.data_path = dir.path();
  d.db_env = "development";
  ConfigStruct record(d);
  EXPECT_FALSE(isInstanceAlreadyRunning(record, false, milliseconds(300)));
  EXPECT_TRUE(development);
}

}  // namespace
}  // namespace config
