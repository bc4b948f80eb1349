#include "utils/uuid.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace utils {
namespace {

TEST(NewUUID, VersionFourShapeAndNoRepeats) {
  const RE2 shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(RE2::FullMatch(id, shape)) << id;
    EXPECT_EQ(id[14], '4');
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // All four variant characters turn up, so the variant bits are set, not fixed.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

}  // namespace
}  // namespace utils
