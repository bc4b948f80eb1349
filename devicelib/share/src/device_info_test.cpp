/*
 * Tests the two steps that fill a device record. The name table feeds good, broken and overlong
 * text to PackName and compares raw UTF-16 units, and a second test converts a name back to UTF-8.
 * The last one checks the handle arithmetic and which fields differ between the usage pairs of one
 * interface.
 */
#include "devicelib/share/src/device_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devicelib {
namespace {

std::vector<uint16_t> Units(const DeviceInfo& record) {
  // Views the 128 wide characters as 256 units; the name can fill just the first half.
  const auto* units = reinterpret_cast<const uint16_t*>(record._product_name);
  return std::vector<uint16_t>(units, units + 256);
}

// The units up to the first zero unit, and whether every unit after it is zero.
std::vector<uint16_t> NameUnits(const DeviceInfo& record, bool& rest_zero) {
  std::vector<uint16_t> all = Units(record);
  std::vector<uint16_t> name;
  size_t i = 0;
  while (i < all.size() && all[i] != 0) name.push_back(all[i++]);
  // Stays true only if nothing but zeros follows the name, so leftovers behind the terminator are
  // caught.
  rest_zero = true;
  for (; i < all.size(); ++i) rest_zero = rest_zero && all[i] == 0;
  return name;
}

TEST(PackName, Table) {
  struct Row {
    const char* name;
    std::string utf8;
    std::vector<uint16_t> expected;
  };
  std::vector<uint16_t> many(127, 'a');
  // After 126 units a pair would make 128, over the limit of 127, so packing stops there and the
  // last place stays zero.
  std::vector<uint16_t> pair_cut(126, 'a');  // a surrogate pair that would need units 127 and 128 is left out
  const Row rows[] = {
      {"ascii", "Maker", {'M', 'a', 'k', 'e', 'r'}},
      {"empty", "", {}},
      {"two-byte and three-byte", "\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}},
      {"outside the basic plane: a surrogate pair", "\xF0\x9F\x8E\xAE", {0xD83C, 0xDFAE}},
      {"invalid byte", "a\xFF" "b", {'a', '?', 'b'}},
      {"truncated sequence", "a\xE2\x82", {'a', '?', '?'}},
      {"overlong encoding", "\xC0\xAF", {'?', '?'}},
      {"encoded surrogate", "\xED\xA0\x80", {'?', '?', '?'}},
      {"embedded NUL ends the name", std::string("ab\0cd", 5), {'a', 'b'}},
      {"200 characters keep 127 units", std::string(200, 'a'), many},
      {"a pair never split at the end", std::string(126, 'a') + "\xF0\x9F\x8E\xAE", pair_cut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceInfo record;
    // Filled with a nonzero pattern, so the test shows that PackName itself clears the unused part
    // of the field.
    std::memset(&record, 0xEE, sizeof(record));
    PackName(row.utf8, record);
    bool rest_zero = false;
    EXPECT_EQ(NameUnits(record, rest_zero), row.expected);
    EXPECT_TRUE(rest_zero);
  }
}

TEST(PackName, ReadsBackAsTheService) {
  DeviceInfo record{};
  PackName("Souris \xC3\xA9l\xC3\xA9gante \xF0\x9F\x8E\xAE", record);
  // Covers one-, two- and four-byte sequences, the last through a surrogate pair in the record.
  EXPECT_EQ(NameToUtf8(record), "Souris \xC3\xA9l\xC3\xA9gante \xF0\x9F\x8E\xAE");
}

TEST(MakeDeviceInfo, HandleIsSummedIn32BitsAndSharedByThePairs) {
  hid::InterfaceProps props;
  props.vendor_id = 0x1038;
  props.product_id = 0xFFFF;
  // The page comes first in a pair, then the usage.
  props.primary = {0xFFC0, 0xFFFF};
  props.usage_pairs = {{0xFFC0, 0xFFFF}, {1, 2}};
  props.version = 0x105;
  props.max_input = 9;
  props.max_output = 10;
  props.max_feature = 11;
  DeviceInfo first = MakeDeviceInfo(props, 0);
  DeviceInfo second = MakeDeviceInfo(props, 1);
  // The first two terms make 0xFFFFFFFF; adding 0xFFC0 wraps to 0x0000FFBF.
  uint32_t expected = 0xFFFF0000u + 0xFFFFu + 0xFFC0u;  // wraps past 2^32
  EXPECT_EQ(first._handle, expected);
  EXPECT_EQ(second._handle, expected);
  EXPECT_EQ(second._usagePage, 1u);
  EXPECT_EQ(second._usage, 2u);
  EXPECT_EQ(second._inputReportSize, 9u);
  EXPECT_EQ(second._outputReportSize, 10u);
  EXPECT_EQ(second._featureReportSize, 11u);
  EXPECT_EQ(second._versionNumber, 0x105u);
  // An index past the list falls back to the primary pair.
  EXPECT_EQ(MakeDeviceInfo(props, 5)._usage, 0xFFFFu);
}

}  // namespace
}  // namespace devicelib
