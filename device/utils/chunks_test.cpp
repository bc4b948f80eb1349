#include "device/utils/chunks.h"

#include <gtest/gtest.h>

namespace device::utils {
namespace {

TEST(ChunksTest, ClearChunkIsAHeaderWithoutData) {
  EXPECT_EQ(ClearChunkBytes(20), (Bytes{0x14, 0, 0, 0, 0, 0, 0, 0}));
  // Four different bytes show the order, which a small type such as 20 cannot: the lowest, 4,
  // comes first.
  EXPECT_EQ(ClearChunkBytes(0x01020304), (Bytes{4, 3, 2, 1, 0, 0, 0, 0}));
}

// Emits exactly the bytes it was given, with no header, so joined output is easy to predict.
class Fixed final : public Serializable {
 public:
  explicit Fixed(Bytes b) : b_(std::move(b)) {}
  std::size_t SerializedSize() const override { return b_.size(); }
  void SerializeInto(Bytes& out) const override { out.insert(out.end(), b_.begin(), b_.end()); }

 private:
  Bytes b_;
};

TEST(ChunksTest, SerializeJoinsRecordsInOrderAndNothingGivesNothing) {
  std::vector<std::unique_ptr<Serializable>> records;
  EXPECT_TRUE(Serialize(records).empty());
  records.push_back(std::make_unique<Fixed>(Bytes{1, 2}));
  records.push_back(std::make_unique<Fixed>(Bytes{3}));
  EXPECT_EQ(Serialize(records), (Bytes{1, 2, 3}));
}

TEST(ChunksTest, StringIsCopiedWithItsZeroOnlyWhereThereIsRoom) {
  Bytes buf(6, 0xAA);
  EXPECT_TRUE(AddStringToByteArray("abc", 2, buf));
  EXPECT_EQ(buf, (Bytes{0xAA, 0xAA, 'a', 'b', 'c', 0}));
  // One byte short of the terminating zero: nothing is written.
  EXPECT_FALSE(AddStringToByteArray("abcd", 2, buf));
  EXPECT_FALSE(AddStringToByteArray("", 7, buf));
  EXPECT_EQ(buf, (Bytes{0xAA, 0xAA, 'a', 'b', 'c', 0}));
  // Offset 5 of 6 leaves one byte, just enough for the zero.
  EXPECT_TRUE(AddStringToByteArray("", 5, buf));
}

}  // namespace
}  // namespace device::utils
