/*
 * Stores and looks up applications and the apps_configs rows that tie them to configurations per
 * device. Single lookups add a where clause to SELECT_APPLICATION_QUERY, turn the row into a
 * record with transformToApplication and attach the configuration metadata. A lookup without a
 * match gives an empty record and no error, so callers here test Id as well as the error. Paths
 * are stored in the form sanitizePath gives, and lookups by path compare that form. Work that
 * checks before it writes, or deletes from both tables, runs inside InTransaction.
 */
#include "db/application.h"

#include "db/configuration.h"
#include "db/statements.h"
#include "logger/logger.h"

namespace db {

// The column order must match the Scan call in transformToApplication, and the blank at the end
// lets a from clause follow directly. The names carry no table, so a joined table must not have
// columns of the same names.
const std::string SELECT_APPLICATION_QUERY = "SELECT id, name, path, image_path, last_pid ";

base::Result<domains::Application> transformToApplication(const Row& row) {
  domains::Application a;
  base::Error err = row.Scan(a.Id, a.Name, a.Path, a.ImagePath, a.LastPid);
  return base::Result<domains::Application>(std::move(a), err);
}

namespace {

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  // The search goes on behind the inserted text, so a replacement is not scanned again. The text
  // to find must not be empty, as it would match at each position without end.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// The first row with its configuration metadata; an empty record when none.
base::Result<domains::Application> FirstWithMetadata(const std::string& sql, const Values& values) {
  auto r = QueryRows<domains::Application>(sql, values, transformToApplication);
  if (r.error.failed()) return base::Result<domains::Application>(domains::Application(), r.error);
  // Leaves before the metadata query, so nothing is looked up for an empty record.
  if (r.value.empty()) return domains::Application();
  domains::Application a = std::move(r.value.front());
  auto metadata = findConfigMetadataForApplication(a.Id);
  a.ConfigurationMetadata = std::move(metadata.value);
  // When only the metadata fails, the application itself is still returned beside the error.
  return base::Result<domains::Application>(std::move(a), metadata.error);
}

}  // namespace

// Lower case comes first because the later patterns are lower case; only A to Z change, other
// bytes stay. "C:\Program Files (x86)\Foo\foo.exe" becomes "c:\programfiles\foo\foo.exe".
std::string sanitizePath(const std::string& path) {
  std::string s = path;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  ReplaceAll(s, " ", "");
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".app") == 0) s.resize(s.size() - 4);
  // Cuts at the first bundle folder, so a program inside a bundle gets the bundle's own path:
  // "/Applications/Foo Bar.app/Contents/MacOS/foo" and "/Applications/Foo Bar.app" both give
  // "/applications/foobar".
  if (auto at = s.find(".app/"); at != std::string::npos) s.resize(at);
  ReplaceAll(s, "(x86)", "");
  return s;
}

base::Result<std::vector<domains::Application>> ApplicationsForUser(std::int64_t userId) {
  auto r = QueryRows<domains::Application>(SELECT_APPLICATION_QUERY + "from applications where user_id = ? order by id",
                                           Params(userId), transformToApplication);
  if (r.error.failed()) return base::Result<std::vector<domains::Application>>({}, r.error);
  std::vector<domains::Application> out;
  base::Error last;
  for (auto& a : r.value) {
    auto metadata = findConfigMetadataForApplication(a.Id);
    last = metadata.error;
    if (metadata.error.failed()) continue;
    a.ConfigurationMetadata = std::move(metadata.value);
    out.push_back(std::move(a));
  }
  return base::Result<std::vector<domains::Application>>(std::move(out), last);
}

base::Result<domains::Application> FindApplicationByName(const std::string& name, std::int64_t userId) {
  return FirstWithMetadata(SELECT_APPLICATION_QUERY + "from applications where name = ? and user_id = ?",
                           Params(name, userId));
}

namespace {

// Takes a path that is already sanitised, because a second pass can change it: "/a/foo.app.app"
// gives "/a/foo.app", and that would give "/a/foo". FindOrCreateApplication thus searches for the
// same text it inserts.
base::Result<domains::Application> FindBySanitizedPath(const std::string& sanitized, std::int64_t userId) {
  return FirstWithMetadata(SELECT_APPLICATION_QUERY + "from applications where path = ? and user_id = ?",
                           Params(sanitized, userId));
}

}  // namespace

base::Result<domains::Application> FindApplicationByPath(const std::string& path, std::int64_t userId) {
  return FindBySanitizedPath(sanitizePath(path), userId);
}

base::Result<domains::Application> FindApplicationById(std::int64_t id) {
  return FirstWithMetadata(SELECT_APPLICATION_QUERY + "from applications where id = ?", Params(id));
}

base::Result<domains::Application> FindOrCreateApplication(std::int64_t userId, const std::string& name,
                                                           const std::string& path, const std::string& imagePath) {
  domains::Application found;
  base::Error err = InTransaction(
      [&]() -> base::Error {
        const std::string sanitized = sanitizePath(path);
        // A usable path decides alone: when its row exists, it is returned as stored, even if the
        // given name differs.
        if (!sanitized.empty()) {
          auto byPath = FindBySanitizedPath(sanitized, userId);
          if (byPath.error.failed()) return byPath.error;
          // An empty record also arrives without an error, so the Id tells a real row from no
          // match.
          if (byPath.value.Id != 0 && byPath.value.Path == sanitized) {
            found = std::move(byPath.value);
            return {};
          }
        } else {
          if (name.empty()) return base::Error("an application needs a name or a path");
          auto byName = FindApplicationByName(name, userId);
          if (byName.error.failed()) return byName.error;
          if (byName.value.Id != 0 && byName.value.Name == name) {
            found = std::move(byName.value);
            return {};
          }
        }
        // The suffix is always added to the original name. With "N" and "N (1)" taken by this
        // user, the loop tries "N", then "N (1)", and stops at "N (2)". Names of other users do
        // not count.
        std::string free_name = name;
        for (int counter = 0;;) {
          std::int64_t taken = 0;
          if (auto e = QueryRow("select count(*) from applications where name = ? and user_id = ?",
                                Params(free_name, userId), taken);
              e.failed()) {
            return e;
          }
          if (taken == 0) break;
          free_name = fmt::format("{} ({})", name, ++counter);
        }
        auto id = Insert("insert into applications(name, path, image_path, user_id) values (?, ?, ?, ?)",
                         Params(free_name, sanitized, imagePath, userId));
        if (id.error.failed()) return id.error;
        // Reads the new row back so that the caller gets the same kind of record, metadata
        // included, as for an application that was found.
        auto created = FindApplicationById(id.value);
        found = std::move(created.value);
        return created.error;
      },
      TransactionKind::kImmediate);
  if (err.failed()) {
    logger::Error("{}\r\n", err.message());
    return base::Result<domains::Application>(std::move(found), err);
  }
  return found;
}

base::Result<std::int64_t> GetLastPidForApplicationById(std::int64_t id) {
  // The lookup reads metadata too, so its error can come back beside a pid that was read. An
  // unknown id gives the empty record's pid and no error.
  auto a = FindApplicationById(id);
  return base::Result<std::int64_t>(a.value.LastPid, a.error);
}

base::Error UpdateApplicationWithPID(std::int64_t appId, std::uint32_t pid) {
  return UpdateQuery("update applications set last_pid = ? where id = ?", Params(pid, appId));
}

base::Result<bool> doesAssociationExists(std::int64_t appId, std::int64_t deviceId) {
  // Starts at zero, so the error has to be tested before a false answer is taken to mean that no
  // association exists.
  std::int64_t count = 0;
  base::Error err =
      QueryRow("select count(*) from apps_configs where app_id = ? and device_id = ?", Params(appId, deviceId), count);
  return base::Result<bool>(count > 0, err);
}

base::Error AssociateAppToConfig(std::int64_t appId, const std::string& configId, std::int64_t deviceId) {
  return InTransaction(
      [&]() -> base::Error {
        // Id 0 (and any id without a row) is no application: an association
        // stored for it would follow every unknown application in front.
        std::int64_t rows = 0;
        if (auto e = QueryRow("select count(*) from applications where id = ?", Params(appId), rows); e.failed()) {
          return e;
        }
        if (rows == 0) return base::Error::Format("Application not found: {}", appId);
        auto exists = doesAssociationExists(appId, deviceId);
        // Covers two cases: a failed query passes its error up, and an existing association
        // returns success. If application 5 is tied to "a" on device 2, a call with "b" changes
        // nothing.
        if (exists.error.failed() || exists.value) return exists.error;
        // kCurrentUserId is joined in as part of the SQL text, so only three values are bound to
        // the three placeholders.
        return Insert("insert into apps_configs(app_id, config_id, device_id, user_id) values (?, ?, ?, " +
                          std::string(kCurrentUserId) + ")",
                      Params(appId, configId, deviceId))
            .error;
      },
      TransactionKind::kImmediate);
}

base::Error DissociateAppFromConfig(std::int64_t appId, const std::string& configId) {
  // There is no condition on device or user, so the pair is removed on all devices, unlike the
  // removal below, which keeps to the current user.
  return DeleteQuery("delete from apps_configs where app_id = ? and config_id= ?", Params(appId, configId));
}

base::Error dissociateAllAppsForConfig(const std::string& configId) {
  return DeleteQuery("delete from apps_configs where config_id = ? and user_id = " + std::string(kCurrentUserId),
                     Params(configId));
}

base::Error DeleteApplication(std::int64_t appId) {
  return InTransaction([&]() -> base::Error {
    // The associations go first, and a failure here returns before the application row is touched.
    if (auto err = DeleteQuery("delete from apps_configs where app_id = ?", Params(appId)); err.failed()) return err;
    return DeleteQuery("delete from applications where id = ?", Params(appId));
  });
}

base::Result<std::vector<domains::Application>> findApplicationsForConfig(const std::string& configId) {
  // The user condition applies to the association, not to the application's owner. The join gives
  // one row per association, so each device with one adds a row.
  return QueryList<domains::Application>(
      SELECT_APPLICATION_QUERY +
          "from applications, apps_configs where applications.id == apps_configs.app_id and apps_configs.config_id = "
          "? and apps_configs.user_id = " +
          std::string(kCurrentUserId),
      Params(configId), transformToApplication);
}

base::Result<std::vector<domains::ConfigurationMetaData>> findConfigMetadataForApplication(std::int64_t appId) {
  auto r = ConfigurationsMetaDataForApplication(appId);
  // Drops a partly read list, because FirstWithMetadata moves the value into its record without
  // looking at the error first.
  if (r.error.failed()) r.value.clear();
  return r;
}

}  // namespace db
