/*
 * Runs the application and macro storage functions against the store fixture's database and checks
 * both what they return and, through direct SQL, what the tables hold. Each test builds up its own
 * rows, and later expectations in it count on the earlier calls, so the order of statements within
 * a test matters. Users 1 and 2 appear side by side to show that names and lists are kept per
 * user. One test calls from several threads to check that names stay distinct.
 */
#include "db/application.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/macro.h"
#include "db/testdata/store_fixture.h"

namespace db {
namespace {

using Json = nlohmann::ordered_json;

TEST(SanitizePathTest, Table) {
  struct Case {
    std::string path, want;
  };
  // The first three spellings meet in one key: letters are lowered, spaces dropped, and ".app" is
  // cut with everything after it. The Windows path loses "(x86)" but keeps ".exe". Blank text and
  // a bare ".app" leave nothing.
  for (const Case& c : {Case{"/Applications/Photo Editor.app", "/applications/photoeditor"},
                        Case{"/applications/photo editor.app/Contents/MacOS/Photo Editor", "/applications/photoeditor"},
                        Case{"/Applications/PhotoEditor.app", "/applications/photoeditor"},
                        Case{"C:/Program Files (x86)/Game/game.exe", "c:/programfiles/game/game.exe"},
                        Case{"  ", ""}, Case{".app", ""}}) {
    EXPECT_EQ(sanitizePath(c.path), c.want) << c.path;
  }
}

class ApplicationTest : public testing::StoreTest {};

TEST_F(ApplicationTest, FindOrCreate) {
  auto editor = FindOrCreateApplication(1, "Editor", "/Applications/Editor.app", "e.png");
  ASSERT_TRUE(editor.ok());
  // Comparing the dumped text also pins the order of the keys, because ordered_json keeps them as
  // inserted.
  EXPECT_EQ(Json(editor.value).dump(), R"({"id":1,"name":"Editor","path":"/applications/editor","image_path":)"
                                       R"("e.png","configuration_metadata":[],"last_pid":0})");
  // The same path in another spelling: the existing application, unchanged.
  auto same = FindOrCreateApplication(1, "Other Name", "/applications/editor.app/Contents/MacOS/Editor", "x.png");
  EXPECT_EQ(same.value, editor.value);
  // A new path with a taken name gets a numbered name: "Editor" is in use, so this is "Editor
  // (1)", and the next call, finding both in use, gets "Editor (2)".
  EXPECT_EQ(FindOrCreateApplication(1, "Editor", "/Applications/Editor One.app", "").value.Name, "Editor (1)");
  EXPECT_EQ(FindOrCreateApplication(1, "Editor", "/Applications/Editor Two.app", "").value.Name, "Editor (2)");
  // Another user's names do not count.
  EXPECT_EQ(FindOrCreateApplication(2, "Editor", "/Applications/Editor Two.app", "").value.Name, "Editor");
  // No path: found by name.
  EXPECT_EQ(FindOrCreateApplication(1, "Editor (1)", "", "").value.Path, "/applications/editorone");
  // A path that sanitises to nothing counts as no path.
  auto blank = FindOrCreateApplication(1, "Editor", "   ", "");
  EXPECT_EQ(blank.value.Id, editor.value.Id);
  auto nameless = FindOrCreateApplication(1, "", "  ", "");
  EXPECT_EQ(nameless.error.message(), "an application needs a name or a path");
  // Three rows of user 1 and one of user 2. The repeated, blank and nameless calls added none.
  EXPECT_EQ(Count("select count(*) from applications"), 4);
}

TEST_F(ApplicationTest, CreationsAtOnceTakeDistinctNames) {
  db::testing::TempDatabase db(db::testing::DefaultSchema(), 3);
  constexpr int kTasks = 6;
  // Holds every thread until all six have arrived, so that the calls overlap; otherwise an early
  // thread could finish before a later one starts.
  std::latch start(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // The index is captured by value because the loop goes on changing it. The latch is captured
    // by reference, which holds because the threads are joined before it goes out of scope.
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(FindOrCreateApplication(1, "Game", "/games/game" + std::to_string(i), "").ok());
    });
  }
  for (auto& t : tasks) t.join();
  std::int64_t distinct = 0;
  ASSERT_TRUE(QueryRow("select count(distinct name) from applications", {}, distinct).ok());
  // The six paths differ but the requested name is the same, so two threads settling on one name
  // would bring this count below six.
  EXPECT_EQ(distinct, kTasks);
}

TEST_F(ApplicationTest, PidsListsAndDeletion) {
  auto app = FindOrCreateApplication(1, "Game", "/games/game", "");
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so a pid narrowed on its way
  // to or from the table would not come back equal.
  ASSERT_TRUE(UpdateApplicationWithPID(app.value.Id, 4000000000u).ok());
  EXPECT_EQ(GetLastPidForApplicationById(app.value.Id).value, 4000000000);
  EXPECT_EQ(GetLastPidForApplicationById(77).value, 0);
  EXPECT_EQ(FindApplicationByName("Game", 1).value.Id, app.value.Id);
  EXPECT_EQ(FindApplicationByName("Game", 2).value.Id, 0);
  FindOrCreateApplication(1, "Another", "/games/another", "");
  auto list = ApplicationsForUser(1);
  ASSERT_EQ(list.value.size(), 2u);
  // "Game" comes first although "Another" precedes it in the alphabet, so the list is not sorted
  // by name.
  EXPECT_EQ(list.value[0].Name, "Game");
  EXPECT_EQ(Json(ApplicationsForUser(2).value).dump(), "[]");
  Exec("insert into apps_configs (app_id, config_id, device_id, user_id) values (" + std::to_string(app.value.Id) +
       ", 'c', 1, 1)");
  ASSERT_TRUE(DeleteApplication(app.value.Id).ok());
  EXPECT_EQ(Count("select count(*) from apps_configs"), 0);
  EXPECT_EQ(ApplicationsForUser(1).value.size(), 1u);
}

TEST_F(ApplicationTest, AssociationsNeedAnApplicationRow) {
  auto app = FindOrCreateApplication(1, "Game", "/games/game", "");
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, "first", 7).ok());
  // A second configuration for the same device: the first one stays.
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, "second", 7).ok());
  EXPECT_EQ(Text("select config_id from apps_configs where device_id = 7"), "first");
  // Zero, an id past the existing row and a negative id all lack an application row; each must be
  // refused without leaving an association behind.
  for (std::int64_t id : {std::int64_t{0}, app.value.Id + 100, std::int64_t{-1}}) {
    EXPECT_EQ(AssociateAppToConfig(id, "first", 8).message(), "Application not found: " + std::to_string(id));
  }
  EXPECT_EQ(Count("select count(*) from apps_configs"), 1);
  EXPECT_FALSE(doesAssociationExists(0, 8).value);
}

class MacroTest : public testing::StoreTest {};

TEST_F(MacroTest, StoreAndNames) {
  auto id = CreateMacro(1, "Combo", "[]", "{\"delay\":15}");
  ASSERT_TRUE(id.ok());
  auto m = FindMacroById(id.value);
  EXPECT_EQ(Json(m.value).dump(), R"({"id":")" + id.value +
                                      R"(","name":"Combo","events":"[]","recordingOptions":"{\"delay\":15}",)"
                                      R"("cloud_last_updated_at":"","is_deleted":0})");
  // Names are compared without regard to case. Passing the macro's own id, as the next check does,
  // leaves it out of the comparison so that it can keep its name.
  EXPECT_FALSE(IsMacroNameAvailable("COMBO", "", 1).value);
  EXPECT_TRUE(IsMacroNameAvailable("Combo", id.value, 1).value);
  EXPECT_TRUE(IsMacroNameAvailable("combo", "", 2).value);
  EXPECT_EQ(FindMacroById("nope").value, domains::Macro());
  EXPECT_TRUE(MarkMacroAsNew("nope").ok());
  ASSERT_TRUE(MarkMacroAsNew(id.value).ok());
  EXPECT_EQ(FindNewMacros().value.size(), 1u);
  ASSERT_TRUE(ClearNewMacroFlags().ok());
  EXPECT_EQ(Json(FindNewMacros().value).dump(), "[]");
  // Deletion only marks the row: the name becomes free and the default list is empty, yet the
  // macro is still listed when deleted ones are asked for. The stamp and id changes below work on
  // this marked row.
  ASSERT_TRUE(DeleteMacro(id.value).ok());
  EXPECT_TRUE(IsMacroNameAvailable("combo", "", 1).value);
  EXPECT_TRUE(MacrosForUser(1, false).value.empty());
  EXPECT_EQ(MacrosForUser(1, true).value.size(), 1u);
  ASSERT_TRUE(UpdateMacroCloudLastUpdatedTime(id.value, "t").ok());
  ASSERT_TRUE(ReplaceMacroId(id.value, "cloud").ok());
  EXPECT_EQ(FindMacroById("cloud").value.CloudLastUpdatedAt, "t");
}

}  // namespace
}  // namespace db
