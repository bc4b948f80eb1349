/*
 * Drives the cloud client against two local fake servers, one in the place of the account service
 * (connectivity probe and token renewal) and one in the place of the cloud, with a temporary
 * database holding the user's token. A CloudTest case queues or scripts the answers first, then
 * makes the call and compares what the fakes recorded, so answers must be queued in the order the
 * requests will arrive. Deployment settings and environment model outlive a test, so the fixture
 * installs them before each case and resets them after it. The version and environment cases pass
 * their own inputs straight to the parsing and model-building functions and need no server.
 */
#include "cloud/cloud.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db/user.h"
#include "frontend/outgoing/recording_model.h"
#include "utils/https/https.h"
#include "utils/https/testing_fake_server.h"

namespace cloud {
namespace {

using utils::https::testing::FakeServer;

// "zel_client" and the test request key below, in Basic form.
constexpr const char* kClientAuthorization =
    "Basic emVsX2NsaWVudDpyZXF1ZXN0LWtleS1mb3ItdGVzdHMtMDEyMzQ1Njc4OWFiY2RlZg==";

// A logged-in user, a fake account service and a fake cloud service.
class CloudTest : public ::testing::Test {
 protected:
  CloudTest() : db_(db::testing::DefaultSchema(true), 1) {}
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    config::DeploymentSettings settings;
    settings.accountServiceUrl = account_.url();
    settings.connectivityProbePort = account_.port();
    settings.cloudProductionUrl = cloud_.url();
    // A name under .invalid never resolves, so a request that wrongly chose the test endpoint
    // would fail instead of reaching a server.
    settings.cloudTestUrl = "https://cloud-test.invalid";
    settings.cloudRequestKey = "request-key-for-tests-0123456789abcdef";
    config::InstallDeploymentSettings(settings);
    // Must follow the installation of the settings: the model is built once and kept, and would
    // otherwise still hold the URLs of an earlier test's fake.
    ResetEnvironmentModelForTesting();
    // The token has to be stored before the user is read, since the user counts as logged in
    // because of it. The values a1 and r1 come back in the renewal tests as the old access and
    // refresh token.
    ASSERT_TRUE(db::SaveToken(1, {"a1", "r1", 3600}).ok());
    user_ = ::models::user::Current().value;
    ASSERT_TRUE(user_.LoggedIn);
  }
  // The fakes and their ports go away with the fixture, so neither the settings nor a model built
  // from them may stay behind for the next test.
  void TearDown() override {
    config::InstallDeploymentSettings(config::DeploymentSettings());
    ResetEnvironmentModelForTesting();
  }
  std::string Url(const std::string& path) { return cloud_.url() + path; }

  // Declared first, so it is constructed before the fakes, the event recorder and the client, and
  // destroyed after them.
  db::testing::TempDatabase db_;
  FakeServer account_;
  FakeServer cloud_;
  ::models::user::User user_;
  frontend::outgoing::ScopedRecordingModel events_;
  Cloud client_;
};

TEST_F(CloudTest, ClientRequestsCarryJsonAndTheClientCredentials) {
  cloud_.Queue({200, R"({"x":[1,2]})"});
  // The members are deliberately not in alphabetical order: the body expected below has "b" before
  // "a", which holds only while Json keeps insertion order.
  Json body = {{"b", 1}, {"a", "é"}};
  Json answer;
  ASSERT_TRUE(client_.SubmitRequest("POST", Url("/events/ping"), &body, &answer).ok());
  EXPECT_EQ(answer.dump(), R"({"x":[1,2]})");
  cloud_.Queue({201, ""});
  // Preset to a value so that the check below can tell "left alone" from "overwritten with null":
  // an empty reply body must not touch the caller's response.
  Json untouched = "kept";
  ASSERT_TRUE(client_.SubmitRequest("GET", Url("/v"), nullptr, &untouched).ok());
  EXPECT_EQ(untouched, "kept");

  auto got = cloud_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/events/ping");
  EXPECT_EQ(got[0].body, R"({"b":1,"a":"é"})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("authorization"), kClientAuthorization);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
  // The content type is sent even for a GET without a body.
  EXPECT_EQ(got[1].header("content-type"), "application/json");
}

TEST_F(CloudTest, StatusErrorTextsAndBadAnswers) {
  Json body = {{"a", 1}};
  cloud_.Queue({404, "nope"});
  EXPECT_EQ(client_.SubmitRequest("PUT", Url("/account"), &body, nullptr).message(),
            "HTTP status not ok - 404 Not Found nope PUT " + Url("/account") + R"( --- {"a":1})");
  // 204 is an error here although it is a 2xx status; the successful answers in these tests are
  // 200 and 201. With an empty reply body the text has two blanks before "GET", one from each side
  // of the missing part.
  cloud_.Queue({204, ""});
  EXPECT_EQ(client_.SubmitRequest("GET", Url("/x"), nullptr, nullptr).message(),
            "HTTP status not ok - 204 No Content  GET " + Url("/x") + " --- ");
  // The caller passes no response, yet a 200 whose body is not JSON still fails, so the reply is
  // checked whether or not anyone wants it.
  cloud_.Queue({200, "{not json"});
  EXPECT_TRUE(client_.SubmitRequest("GET", Url("/x"), nullptr, nullptr).failed());
  EXPECT_TRUE(client_.SubmitRequest("GET", "::not a url::", nullptr, nullptr).failed());

  // Long bodies are cut short; the credentials never appear.
  Json big = {{"blob", std::string(5000, 'b')}};
  cloud_.Queue({500, std::string(5000, 'r')});
  std::string text = client_.SubmitRequest("PUT", Url("/account"), &big, nullptr).message();
  // Reply and sent body are about 5000 bytes each, so staying below 1500 means that both were cut.
  EXPECT_LT(text.size(), 1500u);
  EXPECT_NE(text.find("500 Internal Server Error"), std::string::npos);
  // The full length is still told. It is the reply's: the sent document serialises to 5011 bytes,
  // 5000 plus 11 for {"blob":""}.
  EXPECT_NE(text.find("(5000 bytes)"), std::string::npos);
  EXPECT_EQ(text.find("request-key"), std::string::npos);
  EXPECT_EQ(StatusErrorText(401, "b", "GET", "u", ""), "HTTP status not ok - 401 Unauthorized b GET u --- ");
}

TEST_F(CloudTest, NothingIsSentWhenTheProbeFails) {
  int closed_port;
  {
    // Lives only for this block: it obtains a port, and once it is destroyed nothing should be
    // listening there.
    FakeServer gone;
    closed_port = gone.port();
  }
  // Starts from the installed settings and changes only the probe port. The cloud fake stays
  // reachable, so an empty request list shows that the probe stopped both calls.
  config::DeploymentSettings settings = config::Deployment();
  settings.connectivityProbePort = closed_port;
  config::InstallDeploymentSettings(settings);
  EXPECT_TRUE(client_.SubmitRequest("GET", Url("/x"), nullptr, nullptr).failed());
  EXPECT_TRUE(client_.SubmitUserRequestWithRetry(user_, "GET", Url("/x"), nullptr, nullptr).failed());
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudTest, AStalledCloudServerEndsTheRequest) {
  auto saved = utils::https::CurrentTimeouts();
  utils::https::SetTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)});
  cloud_.Queue({200, "", true});
  // An EXPECT rather than an ASSERT, so that a failure does not return before the timeouts are put
  // back; TearDown does not restore them.
  EXPECT_TRUE(client_.SubmitUserRequestWithRetry(user_, "GET", Url("/account/metadata"), nullptr, nullptr).failed());
  utils::https::SetTimeouts(saved);
}

TEST_F(CloudTest, A401IsRetriedOnceWithARenewedToken) {
  cloud_.Queue({401, ""});
  cloud_.Queue({200, R"({"last":"now"})"});
  // Answers the renewal that comes between the two cloud requests: a1 is refused, r1 is exchanged
  // for a2 and r2, and the same PUT is sent again with a2.
  account_.Queue({200, R"({"access_token":"a2","refresh_token":"r2","expires_in":60})"});
  Json body = {{"doc", true}};
  Json answer;
  ASSERT_TRUE(client_.SubmitUserRequestWithRetry(user_, "PUT", Url("/account"), &body, &answer).ok());
  EXPECT_EQ(answer.dump(), R"({"last":"now"})");
  auto got = cloud_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(got[1].header("authorization"), "Bearer a2");
  EXPECT_EQ(got[1].body, R"({"doc":true})");
  EXPECT_EQ(got[1].header("content-type"), "application/json");
  ASSERT_EQ(account_.requests().size(), 1u);
  EXPECT_EQ(account_.requests()[0].body, "grant_type=refresh_token&refresh_token=r1");
  // The renewed token must also reach the database, because later users are read from there.
  EXPECT_EQ(db::GetToken(1).value.AccessToken, "a2");
}

TEST_F(CloudTest, ASecond401IsTheStatusError) {
  cloud_.Queue({401, "no"});
  cloud_.Queue({401, "still no"});
  account_.Queue({200, R"({"access_token":"a2","refresh_token":"r2"})"});
  // The text carries "still no", the second reply, so the error describes the repeated request.
  // The counts below show that a second 401 starts neither another renewal nor a third attempt.
  EXPECT_EQ(client_.SubmitUserRequestWithRetry(user_, "GET", Url("/account/metadata"), nullptr, nullptr).message(),
            "HTTP status not ok - 401 Unauthorized still no GET " + Url("/account/metadata") + " --- ");
  EXPECT_EQ(cloud_.requests().size(), 2u);
  EXPECT_EQ(account_.requests().size(), 1u);
}

TEST_F(CloudTest, ARefusedRenewalLogsTheUserOutOnce) {
  cloud_.Queue({401, ""});
  account_.Queue({400, R"({"error":"invalid_grant"})"});
  // When the renewal is refused, the caller gets this fixed text instead of the 401's status text,
  // and the request is not repeated.
  EXPECT_EQ(client_.SubmitUserRequestWithRetry(user_, "GET", Url("/account/metadata"), nullptr, nullptr).message(),
            "refresh_token_error");
  EXPECT_EQ(cloud_.requests().size(), 1u);
  // Reads the user afresh, since user_ is a copy taken in SetUp.
  EXPECT_FALSE(::models::user::Current().value.LoggedIn);
  auto events = events_.model().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "cloud_logged_out");
}

TEST_F(CloudTest, TwoRequestsRefusedAtOnceRenewOnce) {
  // Holds back both 401 answers until both requests have arrived with a1, so neither task can
  // renew before the other has sent its request. This needs a fake that runs the script for two
  // connections at the same time, and exactly two requests with a1: a third would count the latch
  // below zero.
  std::latch both_refused(2);
  cloud_.SetScript([&](const FakeServer::Recorded& r) -> FakeServer::Answer {
    if (r.header("authorization") == "Bearer a1") {
      both_refused.arrive_and_wait();  // both were sent with the old token
      return {401, ""};
    }
    return {200, R"({"ok":true})"};
  });
  account_.SetScript([](const FakeServer::Recorded&) -> FakeServer::Answer {
    return {200, R"({"access_token":"a2","refresh_token":"r2"})"};
  });
  std::vector<base::Error> results(2);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 2; ++i) {
    // Takes i by value because the loop goes on changing it. Each thread writes only its own
    // element of results and uses its own user, so no lock is needed.
    tasks.emplace_back([&, i] {
      ::models::user::User u = ::models::user::Current().value;
      results[i] = CloudInstance()->SubmitUserRequestWithRetry(u, "GET", Url("/account/metadata"), nullptr, nullptr);
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(results[0].ok()) << results[0].message();
  EXPECT_TRUE(results[1].ok()) << results[1].message();
  // The task that comes second must notice that the stored token is no longer the a1 it sent, and
  // use a2 without renewing. The cloud then sees four requests: two refused with a1 and two
  // repeated with a2.
  EXPECT_EQ(account_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests().size(), 4u);
}

TEST_F(CloudTest, TheUpdateCheckAsksForTheVersionAsItIs) {
  // The member "extra" is not part of the update answer and must be ignored rather than refused.
  cloud_.Queue({200, R"({"download_URL":"https://dl/x.pkg","value":"3.8.0","upgrade_required":true,"extra":1})"});
  auto update = CheckForAppUpdate("3.7.0");
  ASSERT_TRUE(update.ok()) << update.error.message();
  EXPECT_EQ(update.value.DownloadUrl, "https://dl/x.pkg");
  EXPECT_EQ(update.value.NewVersion, "3.8.0");
  EXPECT_TRUE(update.value.UpdateRequired);
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].method, "GET");
  EXPECT_EQ(cloud_.requests()[0].target, "/versions/3.7.0/upgrade");
  EXPECT_EQ(cloud_.requests()[0].header("authorization"), kClientAuthorization);

  // A member of the wrong type makes the whole check fail; it is not read as false or skipped.
  cloud_.Queue({200, R"({"upgrade_required":"yes"})"});
  EXPECT_TRUE(CheckForAppUpdate("3.7.0").error.failed());
  cloud_.Queue({503, ""});
  EXPECT_TRUE(CheckForAppUpdate("3.7.0").error.failed());
}

TEST_F(CloudTest, ClientErrorReportsAndUpdateChecksOfOtherModulesGoThroughTheClient) {
  auto logs = NewLoggerClient();
  EXPECT_EQ(logs->ClientErrorUrl(), Url("/events/client-error"));
  cloud_.Queue({200, ""});
  // The logger hands over its report as JSON text, not as a Json value, and the same text must
  // arrive at the cloud, members in the same order.
  ASSERT_TRUE(logs->SubmitRequest("POST", logs->ClientErrorUrl(), R"({"GUID":"g","message":"m","source":"s"})").ok());
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].body, R"({"GUID":"g","message":"m","source":"s"})");
  EXPECT_EQ(cloud_.requests()[0].header("authorization"), kClientAuthorization);
}

// Gives a fixed text, so that the "os" member does not depend on the machine running the test.
class FixedVersion : public IVersionModel {
 public:
  base::Result<std::string> GetOSVersion() override { return std::string("Testix 1.0"); }
};

TEST_F(CloudTest, InstallationInfoIsPostedWithTheUsersDevices) {
  // Version and installation id are read from the key-value store while the info is built, so both
  // must be stored before the post.
  ASSERT_TRUE(db::keyvalue_datastore::SetAppVersion("3.7.0").ok());
  ASSERT_TRUE(db::keyvalue_datastore::SetAppUUID("0b7c3c1e-0000-4000-8000-000000000001").ok());
  auto previous = SetOSVersionModelForTesting(std::make_shared<FixedVersion>());
  cloud_.Queue({200, ""});
  ASSERT_TRUE(PostInstallationInfo().ok());
  SetOSVersionModelForTesting(previous);
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].method, "POST");
  EXPECT_EQ(cloud_.requests()[0].target, "/events/ping");
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide the order
  // compared below.
  auto sent = nlohmann::ordered_json::parse(cloud_.requests()[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "version", "timestamp", "devices", "os"}));
  EXPECT_EQ(sent["client_id"], "0b7c3c1e-0000-4000-8000-000000000001");
  EXPECT_EQ(sent["version"], "3.7.0");
  EXPECT_EQ(sent["os"], "Testix 1.0");
  EXPECT_GT(sent["timestamp"].get<std::int64_t>(), 1600000000);
  // Holds for an empty list too, but not for null: without devices the member must still be an
  // array.
  EXPECT_TRUE(sent["devices"].is_array());
}

TEST(VersionTest, KeyValueOutputs) {
  auto map = extractVersionMap("ProductName:\tMac OS X\nProductVersion:\t10.11.6\nBuildVersion:\t15G31\n");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map.value["ProductName"] + " " + map.value["ProductVersion"], "Mac OS X 10.11.6");
  EXPECT_EQ(map.value["BuildVersion"], "15G31");
  // The blanks after the colon may span the line break.
  EXPECT_EQ(extractVersionMap("ProductName:\n\tNext Line\n").value["ProductName"], "Next Line");
  // NAME must not be taken from the PRETTY_NAME line, and the comment line must do no harm.
  auto os = extractOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n# c\n");
  EXPECT_EQ(os["NAME"] + " " + os["VERSION_ID"], "Debian GNU/Linux 12");
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = db::testing::MakeTempFolder();
    // Replaces the default path, so an override file installed on the machine cannot influence the
    // result. The file does not exist until a test writes it.
    inputs_.overridePath = folder_ + "/usr-local-cloud.json";
    inputs_.dataPath = folder_;
    inputs_.deployment.cloudProductionUrl = "https://prod.test";
    inputs_.deployment.cloudTestUrl = "https://test.test";
    inputs_.deployment.cloudRequestKey = "K";
    inputs_.deployment.cloudTestPassword = "T";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // model is built. Writing to the same path again replaces the earlier content.
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string folder_;
  EnvironmentInputs inputs_;
};

TEST_F(EnvironmentTest, EndpointAndPasswordFollowTheEnvironment) {
  struct Case {
    bool production, admin;
    std::string base, password;
  };
  // The third case is the telling one: with the admin interfaces on, even a production build gets
  // the test endpoint and the test password.
  for (const Case& c : {Case{true, false, "https://prod.test", "K"}, Case{false, false, "https://test.test", "T"},
                        Case{true, true, "https://test.test", "T"}}) {
    inputs_.production = c.production;
    inputs_.adminApis = c.admin;
    CloudEnvironment env = BuildEnvironmentModel(inputs_);
    // Positional initialisation in the order of CloudEnvironment's members: a member added or
    // moved there must be followed here. "24h" and "15m" are the built-in intervals.
    EXPECT_EQ(env, (CloudEnvironment{c.base + "/versions/#CURRENT_VERSION#/upgrade", "24h", "15m",
                                     c.base + "/account", c.base + "/account/metadata",
                                     c.base + "/events/client-error", c.base + "/events/ping", "zel_client",
                                     c.password}));
  }
}

// The steps build on one another: files written earlier stay in the folder, so from the second
// step on both override files exist.
TEST_F(EnvironmentTest, OverrideFiles) {
  // The data folder's file, base URL only: intervals become empty.
  Write(folder_ + "/cloud.json", R"({"baseUrl":"https://over.cloud-override.net/api"})");
  CloudEnvironment env = BuildEnvironmentModel(inputs_);
  EXPECT_EQ(env.AccountUploadUrl, "https://over.cloud-override.net/api/account");
  // An accepted override switches to the test password although the inputs still say production,
  // so the production key is not sent to an overridden host.
  EXPECT_EQ(env.Password, "T");
  EXPECT_EQ(env.AppUpdateCheckInterval, "");
  EXPECT_EQ(env.CloudPollingInterval, "");

  // The first file wins even when it does not decode.
  Write(inputs_.overridePath, "{broken");
  // The data folder's file is still valid, but it is not used as a fallback: the result is the
  // built-in production model, password included.
  env = BuildEnvironmentModel(inputs_);
  EXPECT_EQ(env.AccountUploadUrl, "https://prod.test/account");
  EXPECT_EQ(env.Password, "K");

  Write(inputs_.overridePath, R"({"baseUrl":"http://127.0.0.1:8123","appUpdateCheckInterval":"1h","cloudPollingInterval":"1m"})");
  env = BuildEnvironmentModel(inputs_);
  EXPECT_EQ(env.AccountMetadataUrl, "http://127.0.0.1:8123/account/metadata");
  EXPECT_EQ(env.AppUpdateCheckInterval, "1h");
  EXPECT_EQ(env.CloudPollingInterval, "1m");

  // Plain http to another host is refused: the built-in endpoint stays.
  Write(inputs_.overridePath, R"({"baseUrl":"http://cloud.evil.test","cloudPollingInterval":"1m"})");
  env = BuildEnvironmentModel(inputs_);
  EXPECT_EQ(env.AccountUploadUrl, "https://prod.test/account");
  // Refusing the base URL drops the file's intervals as well: the polling interval is the built-in
  // 15m, not the 1m written above.
  EXPECT_EQ(env.CloudPollingInterval, "15m");
  EXPECT_EQ(env.Password, "K");
}

}  // namespace
}  // namespace cloud
