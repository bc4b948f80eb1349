/*
 * Checks the sequence and feature splash queries against a temporary database: filtering, order,
 * row failures, missing tables and the JSON form of the records. The fixture fills both tables
 * before each of its tests, while the two plain tests start from a database without tables. Splash
 * updates go through the model functions rather than the db ones, so that path is covered too.
 */
#include "db/color_sequences.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "models/feature_splash_info/feature_splash_info.h"

namespace db {
namespace {

class ColorSequencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    // The ids are inserted out of order and 20 has the other type, so the expected 10, 15, 30
    // proves both the sorting and the filter.
    ASSERT_TRUE(db_.Exec("insert into color_sequences values"
                         " (30, 'c.png', '{\"c\":1}', 'g3', 'color_sequence'),"
                         " (10, 'a.png', '{\"a\":1}', '', 'color_sequence'),"
                         " (20, 'b.png', '{\"b\":1}', 'g2', 'breathe_sequence'),"
                         " (15, 'd.png', '{}', '', 'color_sequence');"
                         "insert into feature_splash_info values ('cloud', 0, ''), ('games', 1, '1.0');")
                    .ok());
  }

  testing::TempDatabase db_;
};

TEST_F(ColorSequencesTest, ListsOneTypeInSequenceOrder) {
  auto colors = GetColorSequences();
  ASSERT_TRUE(colors.ok()) << colors.error.message();
  std::vector<std::int64_t> ids;
  for (const auto& s : colors.value) ids.push_back(s.SequenceId);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 15, 30}));
  EXPECT_EQ(colors.value[2], (domains::ColorSequence{30, "c.png", "{\"c\":1}", "g3"}));

  auto breathe = GetBreatheSequences();
  ASSERT_TRUE(breathe.ok());
  ASSERT_EQ(breathe.value.size(), 1u);
  EXPECT_EQ(breathe.value[0].CustomGradientData, "g2");

  // A type without rows is an empty list and no error.
  auto none = GetColorSequencesOfType("no_such_type");
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST(ColorSequencesLooseTableTest, AFailingRowGivesAnEmptyListAndTheError) {
  // A table that lets NULL in: the strict reader refuses the row.
  testing::TempDatabase db(std::vector<std::string>{});
  // The first row is readable and only the second holds a NULL, so an empty result shows that the
  // good row was discarded as well.
  ASSERT_TRUE(db.Exec("create table color_sequences (sequence_id integer, background_image text, data text,"
                      " custom_gradient_data text, type text);"
                      "insert into color_sequences values (1, 'a.png', '{}', '', 'color_sequence'),"
                      " (2, 'b.png', NULL, '', 'color_sequence');")
                  .ok());
  auto colors = GetColorSequences();
  EXPECT_TRUE(colors.value.empty());
  // Columns count from zero: sequence_id is 0, background_image 1 and data 2.
  EXPECT_EQ(colors.error.message(), "column 2 (data): NULL cannot be read as text");
}

TEST_F(ColorSequencesTest, RecordsSerialiseWithTheirKeys) {
  // ordered_json keeps the keys in insertion order, which the exact string comparison needs; plain
  // json would sort them.
  nlohmann::ordered_json j = domains::ColorSequence{1, "bg", "d", "g"};
  EXPECT_EQ(j.dump(), R"({"sequence_id":1,"background_image":"bg","data":"d","custom_gradient_data":"g"})");
  nlohmann::ordered_json f = domains::FeatureSplashInfo{"cloud", 1, "2.0"};
  EXPECT_EQ(f.dump(), R"({"feature":"cloud","shown":1,"version":"2.0"})");
  auto back = nlohmann::json::parse(f.dump()).get<domains::FeatureSplashInfo>();
  EXPECT_EQ(back, (domains::FeatureSplashInfo{"cloud", 1, "2.0"}));
}

TEST_F(ColorSequencesTest, FeatureSplashRowsAreUpdatedNeverInserted) {
  namespace model = models::feature_splash_info;
  ASSERT_TRUE(model::SetFeatureSplashInfo("cloud", 1, "2.0").ok());
  ASSERT_TRUE(model::SetFeatureSplashInfo("cloud", 0, "2.1").ok());
  // Updating a feature without a row succeeds, and the size of 2 checked below shows that no row
  // was added.
  EXPECT_TRUE(model::SetFeatureSplashInfo("unknown", 1, "9").ok());
  auto infos = model::GetFeatureSplashInfos();
  ASSERT_TRUE(infos.ok()) << infos.error.message();
  ASSERT_EQ(infos.value.size(), 2u);
  for (const auto& info : infos.value) {
    // The select has no order by, so rows are told apart by feature and not by position.
    if (info.Feature == "cloud") EXPECT_EQ(info, (domains::FeatureSplashInfo{"cloud", 0, "2.1"}));
    else EXPECT_EQ(info, (domains::FeatureSplashInfo{"games", 1, "1.0"}));
  }
}

TEST(ColorSequencesMissingTableTest, TheEnginesErrorPassesThrough) {
  // The database gets an empty list of statements, so neither table exists and each call must hand
  // back the engine's own message.
  testing::TempDatabase db(std::vector<std::string>{});
  auto colors = GetColorSequences();
  EXPECT_EQ(colors.error.message(), "no such table: color_sequences");
  auto infos = GetFeatureSplashInfos();
  EXPECT_EQ(infos.error.message(), "no such table: feature_splash_info");
  EXPECT_EQ(UpdateFeatureSplashInfo("x", 1, "v").message(), "no such table: feature_splash_info");
}

}  // namespace
}  // namespace db
