/*
 * Checks header lookup and the request parsers with literal inputs, most of them without a server
 * or socket in play. Valid and malformed pieces are often mixed in one input, so a test shows both
 * what is dropped and that its neighbours survive in order. Targets and CGI variables are instead
 * accepted or refused as a whole, and tables of rows cover those cases.
 */
#include <gtest/gtest.h>

#include "web/header.h"
#include "web/request.h"

namespace web {
namespace {

// Add keeps both "Set-Cookie" values under one canonical name, and Del removes them together. A
// name with a blank comes back unchanged from CanonicalHeaderKey, and Get on an absent name gives
// an empty string.
TEST(HeaderTest, CanonicalNamesAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  h.Add("set-cookie", "a");
  h.Add("Set-Cookie", "b");
  h.Set("CONTENT-LENGTH", "3");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("content-length"), "3");
  EXPECT_EQ(h.entries().front().name, "Set-Cookie");
  h.Del("set-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("missing"), "");
}

// "%2F" decodes to a slash like any other in path, while "+" stays a plus because this is not
// query decoding. The last four rows fail for a bad digit, a cut-off escape, a missing leading "/"
// and an empty target.
TEST(RequestTargetTest, Table) {
  struct Row {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
    std::string host;
  } rows[] = {
      {"/a/b?x=1", true, "/a/b", "x=1", ""},
      {"/a%20b/%2F", true, "/a b//", "", ""},
      {"/p+q", true, "/p+q", "", ""},
      {"/x#frag", true, "/x", "", ""},
      {"http://example.com/y?z", true, "/y", "z", "example.com"},
      {"http://example.com", true, "/", "", "example.com"},
      {"*", true, "*", "", ""},
      {"/bad%zz", false, "", "", ""},
      {"/bad%2", false, "", "", ""},
      {"relative", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& row : rows) {
    Url url;
    base::Error e = ParseRequestTarget(row.target, &url);
    EXPECT_EQ(e.ok(), row.ok) << row.target;
    // A refused target may leave the Url partly filled, so its fields are compared for accepted
    // rows alone.
    if (!row.ok) continue;
    EXPECT_EQ(url.path, row.path) << row.target;
    EXPECT_EQ(url.raw_query, row.query) << row.target;
    EXPECT_EQ(url.host, row.host) << row.target;
  }
}

TEST(QueryTest, ValuesInOrderAndMalformedPairsSkipped) {
  Values v;
  EXPECT_TRUE(ParseQuery("a=1&a=2&b=", &v));
  EXPECT_EQ(v, (Values{{"a", {"1", "2"}}, {"b", {""}}}));
  Values w;
  // The false result comes from "x=%zz" and "bad;pair=3". The empty pair in "&&" is skipped
  // without counting as malformed, "z" without "=" gets an empty value, and "a+b%21" decodes to "a
  // b!".
  EXPECT_FALSE(ParseQuery("x=%zz&y=2&bad;pair=3&&z&sp=a+b%21", &w));
  EXPECT_EQ(w, (Values{{"y", {"2"}}, {"z", {""}}, {"sp", {"a b!"}}}));
}

// The blank in "bad name" and the backslash in d's value drop those two cookies. Quotes around b's
// value are removed, and c is kept with an empty value. Values are not percent-decoded, so "+"
// stays. The second header's "a" follows as a separate entry instead of replacing the first.
TEST(CookieParseTest, RequestCookies) {
  Request r;
  r.header.Add("Cookie", "a=1; b=\"quoted\"; bad name=x; c=; d=has\\slash; e=ok|bar+/=");
  r.header.Add("Cookie", "a=2");
  std::vector<Cookie> cookies = r.Cookies();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Cookie& c : cookies) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "quoted"}, {"c", ""}, {"e", "ok|bar+/="}, {"a", "2"}}));
}

// HTTP_X_CUSTOM_THING must be found as "X-Custom-Thing", which needs both the change of "_" to "-"
// and the header table's canonical names. The minor version 0 shows that SERVER_PROTOCOL replaced
// the default of 1.
TEST(CgiRequestTest, BuildsTheRequestFromVariables) {
  base::Result<Request> r = RequestFromCgi({
      {"REQUEST_METHOD", "POST"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"REQUEST_URI", "/x/y?q=1"},
      {"HTTP_HOST", "example.com"},
      {"HTTP_X_CUSTOM_THING", "v"},
      {"CONTENT_TYPE", "application/json"},
      {"CONTENT_LENGTH", "3"},
      {"REMOTE_ADDR", "10.0.0.1"},
      {"REMOTE_PORT", "5555"},
  });
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.method, "POST");
  EXPECT_EQ(r.value.proto_minor, 0);
  EXPECT_EQ(r.value.url.path, "/x/y");
  EXPECT_EQ(r.value.url.raw_query, "q=1");
  EXPECT_EQ(r.value.host, "example.com");
  EXPECT_EQ(r.value.header.Get("X-Custom-Thing"), "v");
  EXPECT_EQ(r.value.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.value.content_length, 3);
  EXPECT_EQ(r.value.remote_addr, "10.0.0.1:5555");

  // With no REQUEST_URI, the path and query must come from the three separate variables.
  base::Result<Request> from_parts = RequestFromCgi({{"REQUEST_METHOD", "GET"},
                                                     {"SERVER_PROTOCOL", "HTTP/1.1"},
                                                     {"SCRIPT_NAME", "/app"},
                                                     {"PATH_INFO", "/p"},
                                                     {"QUERY_STRING", "a=b"}});
  ASSERT_TRUE(from_parts.ok());
  EXPECT_EQ(from_parts.value.url.path, "/app/p");
  EXPECT_EQ(from_parts.value.url.raw_query, "a=b");
}

// Each row has one first fault in the order RequestFromCgi checks, so the exact message tells
// which check refused it. A missing SERVER_PROTOCOL reads as an empty string and gives the same
// message as "SPDY".
TEST(CgiRequestTest, RefusesVariablesThatAreNoRequest) {
  struct Row {
    std::map<std::string, std::string> params;
    std::string error;
  } rows[] = {
      {{{"SERVER_PROTOCOL", "HTTP/1.1"}}, "cgi: no REQUEST_METHOD in environment"},
      {{{"REQUEST_METHOD", "GET"}, {"SERVER_PROTOCOL", "SPDY"}}, "cgi: invalid SERVER_PROTOCOL version"},
      {{{"REQUEST_METHOD", "GET"}}, "cgi: invalid SERVER_PROTOCOL version"},
      {{{"REQUEST_METHOD", "GET"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"CONTENT_LENGTH", "x"}},
       "cgi: bad CONTENT_LENGTH in environment"},
  };
  for (const Row& row : rows) {
    base::Result<Request> r = RequestFromCgi(row.params);
    EXPECT_EQ(r.error.message(), row.error);
  }
  // Kept out of the table because its message also carries the text of ParseRequestTarget's error;
  // here the refusal itself is what counts.
  base::Result<Request> bad_uri =
      RequestFromCgi({{"REQUEST_METHOD", "GET"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_URI", "/%zz"}});
  EXPECT_FALSE(bad_uri.ok());
}

}  // namespace
}  // namespace web
