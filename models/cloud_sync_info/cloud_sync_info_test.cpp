/*
 * Checks that the process-wide model reports a user without a row as absent, without an error, and
 * finds the row once it is written.
 */
#include "models/cloud_sync_info/cloud_sync_info.h"

#include <gtest/gtest.h>

#include "db/cloud_setting.h"
#include "db/testdata/test_database.h"

namespace models::cloud_sync_info {
namespace {

TEST(CloudSyncInfoModelTest, FindsTheStoredRecord) {
  // Must be open before the model is asked, since the model is given no handle.
  db::testing::TempDatabase db(db::testing::DefaultSchema());
  ASSERT_TRUE(db.error().ok());
  auto none = Model()->FindSyncInfoByUserId(1);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.value.exists);
  ASSERT_TRUE(db::UpdateSyncInfo(1, {"t1", "", "", "", 1}).ok());
  auto found = Model()->FindSyncInfoByUserId(1);
  EXPECT_TRUE(found.value.exists);
  EXPECT_EQ(found.value.info.LastSyncAt, "t1");
}

}  // namespace
}  // namespace models::cloud_sync_info
