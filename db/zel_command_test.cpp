/*
 * Runs the command store against the database of the StoreTest fixture, checking stored rows and
 * returned records alike. The tests create commands and bindings through the public functions,
 * act, then read back with the finds or with Count. They fix behaviour that callers depend on:
 * which fields an update ignores, what a missing row looks like, and exactly which parameter texts
 * are rewritten. The last test goes through the model instead of calling the store directly.
 */
#include "db/zel_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/bindings.h"
#include "db/testdata/store_fixture.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "models/zel_command/zel_command.h"

namespace db {
namespace {

using Json = nlohmann::ordered_json;

class ZelCommandTest : public testing::StoreTest {};

TEST_F(ZelCommandTest, NewCommandsGetAUuidAndALocalIdThatUpdatesKeep) {
  auto id = CreateZelCommand(1, "launch_application", "Editor", "/apps/editor", "--new", 0);
  ASSERT_TRUE(id.ok()) << id.error.message();
  // The 8-4-4-4-12 form has 32 digits and 4 hyphens, 36 characters.
  EXPECT_EQ(id.value.size(), 36u);
  auto found = FindZelCommandById(id.value);
  ASSERT_TRUE(found.ok());
  EXPECT_GT(found.value.LocalId, 0);
  domains::ZelCommand changed = found.value;
  // The local id and the owner are changed on purpose: the update has to succeed and still leave
  // both stored values as they were.
  changed.LocalId = 999;
  changed.UserId = 2;
  changed.DisplayName = "Renamed";
  changed.LinkedApplicationId = 7;
  ASSERT_TRUE(UpdateZelCommand(changed).ok());
  auto after = FindZelCommandById(id.value).value;
  EXPECT_EQ(after.LocalId, found.value.LocalId);
  EXPECT_EQ(after.UserId, 1);
  EXPECT_EQ(after.DisplayName, "Renamed");
  EXPECT_EQ(ZelCommandGetLocalIdById(id.value).value, found.value.LocalId);
  // ordered_json keeps the order in which keys were added, so this comparison fixes the key order
  // as well as the values. It also shows that the display name is written under the key "name".
  EXPECT_EQ(Json(after).dump(), R"({"id":")" + id.value + R"(","local_id":)" + std::to_string(after.LocalId) +
                                    R"(,"user_id":1,"command_type":"launch_application","name":"Renamed",)"
                                    R"("path":"/apps/editor","params":"--new","linked_application_id":7})");
}

// Finds and lists treat a missing row as a normal result, while copying from an unknown factory
// command must report "no rows". The final count proves that the failed copy inserted nothing.
TEST_F(ZelCommandTest, MissingRowsGiveEmptyRecordsWithoutFailure) {
  auto byLocal = FindZelCommandByLocalId(4242);
  EXPECT_TRUE(byLocal.ok());
  EXPECT_EQ(byLocal.value, domains::ZelCommand());
  auto local = ZelCommandGetLocalIdById("nope");
  EXPECT_TRUE(local.ok());
  EXPECT_EQ(local.value, 0);
  auto list = ZelCommandsForUser(2);
  EXPECT_TRUE(list.ok());
  EXPECT_EQ(Json(list.value).dump(), "[]");
  EXPECT_TRUE(IsNoRows(copyInitialZelCommandToZelCommands(77, 1).error));
  EXPECT_EQ(Count("select count(*) from zel_commands"), 0);
}

// Deleting the newest row is the telling case: a plain SQLite row id is the highest existing one
// plus one, so it would be handed out again.
TEST_F(ZelCommandTest, ADeletedCommandsLocalIdIsNeverReused) {
  auto first = CreateZelCommand(1, "text_macro", "a", "", "{}", 0);
  std::int64_t first_local = FindZelCommandById(first.value).value.LocalId;
  domains::Binding b;
  b.ConfigId = "cfg";
  b.Type = "zel_command";
  b.ZelCommandId = first.value;
  ASSERT_TRUE(CreateBinding(b).ok());
  ASSERT_TRUE(DeleteZelCommand(first.value).ok());
  // The binding was the only one, so a count of 0 shows that it went with its command.
  EXPECT_EQ(Count("select count(*) from bindings"), 0);
  auto second = CreateZelCommand(1, "text_macro", "b", "", "{}", 0);
  EXPECT_GT(FindZelCommandById(second.value).value.LocalId, first_local);
  // The old local id must find nothing, rather than lead to the second command.
  EXPECT_EQ(FindZelCommandByLocalId(first_local).value, domains::ZelCommand());
}

// All 1200 bindings point to one command, so each of the three chunks (500, 500, 200) finds it
// again. A result of size 1 therefore checks that repeats are removed across chunks, not just that
// the query works.
TEST_F(ZelCommandTest, BindingIdsAreBoundInChunks) {
  auto id = CreateZelCommand(1, "deploy_configs", "d", "", "{}", 0);
  std::vector<std::int64_t> ids;
  domains::Binding b;
  b.ConfigId = "cfg";
  b.Type = "zel_command";
  b.ZelCommandId = id.value;
  // One transaction: a commit of its own for each of the rows costs a disk
  // flush each, seconds in all, and the rows are only the lookup's input.
  ASSERT_TRUE(InTransaction([&]() -> base::Error {
                for (int i = 0; i < 1200; ++i) {
                  base::Result<std::int64_t> made = CreateBinding(b);
                  if (made.error.failed()) return made.error;
                  ids.push_back(made.value);
                }
                return {};
              }).ok());
  auto found = getZelCommandsForBindingIds(1, ids);
  ASSERT_TRUE(found.ok()) << found.error.message();
  ASSERT_EQ(found.value.size(), 1u);
  // The same bindings asked for as user 2 give nothing, because the query also filters by the
  // command's owner.
  EXPECT_TRUE(getZelCommandsForBindingIds(2, ids).value.empty());
  auto none = getZelCommandsForBindingIds(1, {});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(convertIntArrayToJoinedString({3, 10, 7}, ","), "3,10,7");
  EXPECT_EQ(convertIntArrayToJoinedString({}, ","), "");
}

TEST_F(ZelCommandTest, DeletingAConfigurationFromDeployCommands) {
  struct Case {
    std::string params;
    std::string want;  // "deleted" when the command goes
  };
  // Each case removes "B". The second has unusual spacing and an extra key, so any rewriting of an
  // unaffected command would show. The next three end with no configuration, though just one of
  // them ever named "B". The sixth loses both copies of "B" and its extra key. The last two cannot
  // be read as lists of texts and must stay exactly as stored.
  const std::vector<Case> cases = {
      {R"({"configIds":["A","B"]})", R"({"configIds":["A"]})"},
      {R"({"configIds": ["A"],  "extra": 1})", R"({"configIds": ["A"],  "extra": 1})"},
      {R"({"configIds":["B"]})", "deleted"},
      {R"({"configIds":[]})", "deleted"},
      {R"({"other":1})", "deleted"},
      {R"({"configIds":["B","B","C"],"keep":"no"})", R"({"configIds":["C"]})"},
      {"not json", "not json"},
      {R"({"configIds":[1,"B"]})", R"({"configIds":[1,"B"]})"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // The ids are stored in the order of the cases, so ids[i] belongs to cases[i] in the checks
    // below.
    ids.push_back(CreateZelCommand(1, "deploy_configs", "d", "", c.params, 0).value);
    domains::Binding b;
    b.ConfigId = "X";
    b.Type = "zel_command";
    b.ZelCommandId = ids.back();
    ASSERT_TRUE(CreateBinding(b).ok());
  }
  // This command would be deleted if the query did not restrict itself to the current user's
  // commands.
  auto other_user = CreateZelCommand(2, "deploy_configs", "d", "", R"({"configIds":["B"]})", 0);
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("test", logger::Level::kError, log);
  ASSERT_TRUE(DeleteFromZelCommandsReferencesForConfig("B").ok());
  // Flushed and closed before the records are counted, so that pending messages are included and
  // the filter does not stay on for later tests.
  logger::Flush();
  logger::CloseAllFilters();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto c = FindZelCommandById(ids[i]).value;
    if (cases[i].want == "deleted") {
      // A deleted command is found as an empty record, hence the check on Id.
      EXPECT_TRUE(c.Id.empty()) << cases[i].params;
      EXPECT_EQ(Count("select count(*) from bindings where zel_command_id = '" + ids[i] + "'"), 0);
    } else {
      EXPECT_EQ(c.Params, cases[i].want) << cases[i].params;
    }
  }
  EXPECT_EQ(FindZelCommandById(other_user.value).value.Params, R"({"configIds":["B"]})");
  // One message for each of the two unreadable cases, "not json" and the list containing 1; the
  // other six log nothing.
  EXPECT_EQ(log->records().size(), 2u);
}

// Each model call is checked by its effect on the stored rows: the type reads back, the user's
// list grows to one and is empty again after the delete.
TEST_F(ZelCommandTest, ModelForwardsToTheStore) {
  auto model = models::zel_command::Model();
  auto id = model->Create(1, "game_event", "g", "", "{}", 0);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(model->Find(id.value).value.CommandType, "game_event");
  EXPECT_EQ(model->FindAllByUser(1).value.size(), 1u);
  ASSERT_TRUE(model->Delete(id.value).ok());
  EXPECT_TRUE(model->FindAllByUser(1).value.empty());
}

}  // namespace
}  // namespace db
