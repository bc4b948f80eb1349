/*
 * Checks OriginScheme and IsFileOrigin against one table, so that each row fixes both answers for
 * a header value.
 */
#include "web/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace web {
namespace {

TEST(Origin, SchemeOfOriginHeaderValues) {
  struct Row {
    std::string origin;
    std::optional<std::string> scheme;
    bool file;
  };
  const std::vector<Row> rows = {
      {"file://", "file", true},
      {"FILE://", "file", true},
      {"file:///Applications/Client.app/index.html", "file", true},
      {"http://evil.example", "http", false},
      {"https://evil.example:8443", "https", false},
      {"chrome-extension://abcdef", "chrome-extension", false},
      {"fileX://", "filex", false},
      {"/rooted/path", "", false},
      {"", std::nullopt, false},
      {"null", std::nullopt, false},
      {"evil.example", std::nullopt, false},
      {"1http://x", std::nullopt, false},
      {"file:// x", std::nullopt, false},
      {std::string("file://\x01", 8), std::nullopt, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(OriginScheme(row.origin), row.scheme) << row.origin;
    EXPECT_EQ(IsFileOrigin(row.origin), row.file) << row.origin;
  }
}

}  // namespace
}  // namespace web
