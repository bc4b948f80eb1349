/*
 * Checks the cookie, date, content type and answer operations that a route handler reaches through
 * its Context. The cookie functions take the time as an argument, so expiry and age limits are
 * tested against fixed seconds without waiting for a clock. Context tests put a RecordingWriter
 * where the front's writer would be and then read back the status, headers and body that arrived
 * there. The secure cookie test runs the whole path: a cookie is signed into an answer header, cut
 * out of it, sent back in a new request and verified with the server's configured secret.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "web/context.h"
#include "web/mime.h"
#include "web/server.h"
#include "web/test_support.h"
#include "web/web_time.h"

namespace web {
namespace {

using testing::RecordingWriter;

constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 UTC

// The texts for 0 and 2147483647 pin both ends of the non-negative 32-bit range; the upper one is
// the expiry that a cookie of age 0 gets.
TEST(WebTimeTest, FormatAndParse) {
  EXPECT_EQ(WebTime(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(WebTime(2147483647), "Tue, 19 Jan 2038 03:14:07 GMT");
  EXPECT_EQ(WebTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Row {
    const char* text;
    std::optional<std::int64_t> value;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // The three accepted spellings are the HTTP date forms and give the same second. The zone must
  // read GMT: the same time marked UTC gives no value, just as plain words and empty text do.
  for (const Row& row : rows) EXPECT_EQ(ParseHttpDate(row.text), row.value) << row.text;
}

// Tokyo is nine hours ahead, so a formatter using local time would print 17:49:37 instead of
// 08:49:37. tzset() has to follow setenv() for the C library to take up the new zone.
TEST(WebTimeTest, EnglishNamesWhateverTheLocaleAndZone) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(WebTime(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(CookieTest, HeaderValues) {
  struct Row {
    const char* name;
    const char* value;
    std::int64_t age;
    std::int64_t now;
    const char* header;
  } rows[] = {
      {"a", "b", 0, k1994, "a=b; expires=Tue, 19 Jan 2038 03:14:07 GMT"},
      {"a", "b", 3600, k1994, "a=b; expires=Sun, 06 Nov 1994 09:49:37 GMT"},
      {"gone", "", -3600, k1994, "gone=; expires=Sun, 06 Nov 1994 07:49:37 GMT"},
      {"n", "v w;x", 1, k1994, "n=v w;x; expires=Sun, 06 Nov 1994 08:49:38 GMT"},  // unchanged, unquoted
  };
  // Age 0 ignores `now` and gives the fixed largest time. Other ages are added to it: 08:49:37
  // plus 3600 seconds is 09:49:37, and minus 3600 is 07:49:37, a past time that makes a browser
  // drop the cookie.
  for (const Row& row : rows) {
    EXPECT_EQ(CookieHeaderValue(row.name, row.value, row.age, row.now), row.header) << row.header;
  }
}

TEST(CookieTest, SignedValueFormat) {
  // base64("hello") is "aGVsbG8=", the signature HMAC-SHA1("key", "aGVsbG8=784111777").
  EXPECT_EQ(SignCookieValue("key", "hello", k1994),
            "aGVsbG8=|784111777|997a281103b35ff778b52855cec47073d02fc991");
}

TEST(CookieTest, SignedCookieLifetimeAndTampering) {
  const std::string secret = "a cookie secret";
  const std::int64_t t = 1700000000;
  // The value holds a bar on purpose. Base64 text has no bar, so the separators stay unambiguous
  // and "user|42" comes back whole.
  std::string good = SignCookieValue(secret, "user|42", t);
  EXPECT_EQ(VerifyCookieValue(secret, good, t), std::make_pair(std::string("user|42"), true));
  // The limit is inclusive: at an age of exactly 31 * 86400 = 2678400 seconds the cookie still
  // counts, and one second later it does not.
  EXPECT_EQ(VerifyCookieValue(secret, good, t + 2678400), std::make_pair(std::string("user|42"), true));
  EXPECT_EQ(VerifyCookieValue(secret, good, t + 2678401).second, false);
  EXPECT_EQ(VerifyCookieValue(secret, good, t - 1000).second, true);  // signed "in the future"
  EXPECT_FALSE(VerifyCookieValue("another secret", good, t).second);

  std::size_t first = good.find('|');
  std::size_t second = good.find('|', first + 1);
  // The positions hit the first character of the base64 text, of the time and of the signature,
  // and then the signature's last character, so a change in whichever part must be noticed.
  for (std::size_t pos : {std::size_t{0}, first + 1, second + 1, good.size() - 1}) {
    std::string tampered = good;
    // Choosing 'B' where an 'A' already stands makes sure the character really changes.
    tampered[pos] = tampered[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(VerifyCookieValue(secret, tampered, t).second) << "position " << pos;
  }
  EXPECT_FALSE(VerifyCookieValue(secret, "no-bars-at-all", t).second);
  EXPECT_FALSE(VerifyCookieValue(secret, "one|bar", t).second);
  EXPECT_FALSE(VerifyCookieValue(secret, good + "|extra", t).second);  // a "|" stays in the signature
}

// Signs arbitrary text with OpenSSL, independently of SignCookieValue. That function takes the
// time as a number, so a cookie whose stamp is spelled "0x6553f100" or "not-a-number" has to be
// put together by hand. SHA-1 fills 20 bytes, which become 40 lower-case digits; the width of two
// keeps leading zeros.
std::string HmacSha1Hex(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Each cookie is signed correctly over the stamp as spelled, so the outcome depends on how the
// stamp is read. The age limit shows the number it was read as: "0b1" is still good at 1 +
// 2678400. The overlong stamp must become 0; cut to the largest 64-bit number it would lie in the
// future and be accepted.
TEST(CookieTest, TimestampBaseFollowsItsPrefix) {
  const std::string secret = "s";
  const std::string encoded = "dg==";  // "v"
  struct Row {
    std::string stamp;
    std::int64_t now;
    bool valid;
  } rows[] = {
      {"1700000000", 1700000000 + 2678400, true},
      {"0x6553f100", 1700000000 + 2678400, true},   // hexadecimal 1700000000
      {"0x6553f100", 1700000000 + 2678401, false},
      {"014524770400", 1700000000 + 2678400, true},  // octal 1700000000
      {"0b1", 1 + 2678400, true},
      {"not-a-number", 2678400, true},              // counts as 0
      {"not-a-number", 2678401, false},
      {"99999999999999999999", 2678401, false},    // out of range counts as 0
  };
  for (const Row& row : rows) {
    std::string value = encoded + "|" + row.stamp + "|" + HmacSha1Hex(secret, encoded + row.stamp);
    std::pair<std::string, bool> got = VerifyCookieValue(secret, value, row.now);
    EXPECT_EQ(got.second, row.valid) << row.stamp << " at " << row.now;
    if (row.valid) {
      EXPECT_EQ(got.first, "v") << row.stamp;
    }
  }
}

// The signature covers the encoded text including the garbage, so it is good, and decoding then
// stops at the first "!". The 12 characters before it give 12 / 4 * 3 = 9 bytes, and the cookie
// still counts as valid.
TEST(CookieTest, BadBase64KeepsTheBytesBeforeTheFault) {
  const std::string secret = "s";
  std::string encoded = "aGVsbG8gd29y!!!!";  // "hello wor" then garbage
  std::string value = encoded + "|100|" + HmacSha1Hex(secret, encoded + "100");
  EXPECT_EQ(VerifyCookieValue(secret, value, 100), std::make_pair(std::string("hello wor"), true));
}

TEST(ContextTest, AnswerOperations) {
  Request request;
  Server server;
  {
    RecordingWriter w;
    Context ctx(&request, &server, &w);
    ctx.Redirect(302, "/x");
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.header.Get("Location"), "/x");
    EXPECT_EQ(w.body, "Redirecting to: /x");
  }
  {
    RecordingWriter w;
    Context ctx(&request, &server, &w);
    ctx.NotModified();
    EXPECT_EQ(w.status, 304);
    EXPECT_EQ(w.body, "");
  }
  {
    RecordingWriter w;
    Context ctx(&request, &server, &w);
    ctx.NotFound("nothing here");
    ctx.WriteString("!");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "nothing here!");
  }
  {
    RecordingWriter w;
    Context ctx(&request, &server, &w);
    ctx.SetHeader("X-A", "1", false);
    ctx.SetHeader("X-A", "2", false);
    EXPECT_EQ(w.header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
    // The other spelling of the name shows that header names compare without regard to case: both
    // earlier values go.
    ctx.SetHeader("x-a", "3", true);
    EXPECT_EQ(w.header.Values("X-A"), (std::vector<std::string>{"3"}));
    ctx.SetCookie("a", "1", 0);
    ctx.SetCookie("b", "2", 0);
    // Cookies are added and not replaced, so a second one must not push out the first.
    EXPECT_EQ(w.header.Values("Set-Cookie").size(), 2u);
  }
}

TEST(ContextTest, ContentTypeByExtension) {
  Request request;
  Server server;
  struct Row {
    const char* ext;
    const char* type;
  } rows[] = {
      {"css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"jpg", "image/jpeg"},
      {".js", "application/x-javascript"},  // built in, wins over the system files
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".PNG", "image/png"},  // tried in lower case too
      {"no-such-extension", "text/html; charset=utf-8"},  // unchanged
  };
  for (const Row& row : rows) {
    RecordingWriter w;
    // A type is set beforehand so that the unknown extension can be seen to leave it alone, and
    // the known ones to override it.
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    Context ctx(&request, &server, &w);
    ctx.ContentType(row.ext);
    EXPECT_EQ(w.header.Get("Content-Type"), row.type) << row.ext;
  }
  // Compares the spellings with and without the dot; no type is named, so the check holds whatever
  // the table says for json.
  RecordingWriter a, b;
  Context(&request, &server, &a).ContentType("json");
  Context(&request, &server, &b).ContentType(".json");
  EXPECT_EQ(a.header.Get("Content-Type"), b.header.Get("Content-Type"));
}

TEST(ContextTest, SecureCookiesNeedTheConfiguredSecret) {
  Request request;
  Server server;
  // The copy keeps the shared default settings unchanged. The test holds on to the pointer, so a
  // later change to config->CookieSecret is seen by the server at once.
  auto config = std::make_shared<ServerConfig>(*Config());
  server.Config = config;
  testing::LogCapture log;
  {
    RecordingWriter w;
    Context ctx(&request, &server, &w);
    ctx.SetSecureCookie("s", "v", 0);
    EXPECT_FALSE(w.header.Has("Set-Cookie"));
    EXPECT_TRUE(log.Contains(LogLevel::kDebug,
                             "Secret Key for secure cookies has not been set. Please assign a cookie secret "
                             "to web.Config.CookieSecret.\r\n"));
  }
  config->CookieSecret = "configured secret";
  RecordingWriter w;
  Context ctx(&request, &server, &w);
  ctx.SetSecureCookie("s", "value|with bar", 3600);
  std::string set = w.header.Get("Set-Cookie");
  ASSERT_TRUE(set.starts_with("s="));
  // Skips the two characters of "s=" and stops before the expiry, which leaves the signed value as
  // a browser would send it back.
  std::string cookie_value = set.substr(2, set.find("; expires=") - 2);

  Request back;
  back.header.Add("Cookie", "other=1; s=" + cookie_value);
  back.header.Add("Cookie", "s=later");
  RecordingWriter unused;
  Context reader(&back, &server, &unused);
  EXPECT_EQ(reader.GetSecureCookie("s"), std::make_pair(std::string("value|with bar"), true));
  EXPECT_EQ(reader.GetSecureCookie("missing").second, false);

  Request forged;
  // The good cookie behind the bad one is not tried: the lookup ends at the first match of the
  // name, before the signature is checked.
  forged.header.Add("Cookie", "s=bad|1|0000; s=" + cookie_value);  // the first of the name decides
  Context forged_reader(&forged, &server, &unused);
  EXPECT_FALSE(forged_reader.GetSecureCookie("s").second);

  // The same reader succeeded a moment ago, so the secret is looked up at the time of the call and
  // not kept from construction.
  config->CookieSecret.clear();
  EXPECT_FALSE(reader.GetSecureCookie("s").second);
}

TEST(MimeTest, SystemFilesExtendTheTableAndBuiltInsWin) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("web-mime-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // table reads it.
  std::ofstream(file) << "# comment\ntext/javascript\t\tes js mjs\ntext/plain\t\ttxt text\n"
                         "application/json\tjson\nimage/png\tpng\n";
  MimeTable table = MimeTable::FromFiles({file.string(), "/no/such/mime.types"});
  // The table has its entries in memory by now; the lookups below work without the file. The
  // second path, which does not exist, is passed over.
  std::filesystem::remove(file);
  struct Row {
    const char* ext;
    std::optional<std::string> type;
  } rows[] = {
      {".js", "application/x-javascript"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".TXT", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".unknown", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(table.Lookup(row.ext), row.type) << row.ext;
}

}  // namespace
}  // namespace web
