/*
 * Reads and writes device models, physical devices and user links through the shared statement
 * helpers. A query pairs one of the select constants, or its own column list, with a transform
 * function that takes the columns by position, so both must change together. Models are listed
 * first and their details attached afterwards by separate reads. For a user's full list, the
 * details are fetched in bulk for all models, with a model-by-model path as fallback. The display
 * name is worked out from the child devices, so these are loaded before it where the result should
 * reflect them. Writes touch only connection state, firmware state and user links.
 */
#include "db/device.h"

#include "db/configuration.h"
#include "db/statements.h"
#include "db/zel_command.h"

namespace db {

// The connected column is computed, not stored: a connected_product_id of 0 gives 0 and any other
// number gives 1. This constant must stay above the two built from it, because globals in one
// source file are initialised in order of definition. The trailing space and the leading ", " or "
// from" of what follows keep the joined SQL valid.
const std::string BASE_SELECT_QUERY =
    "select id, product_id, name, full_name, type,  (case when connected_product_id == 0 then 0 else 1 end) as "
    "connected, connected_product_id, model_type_id ";
const std::string SELECT_DEVICE_QUERY = BASE_SELECT_QUERY + ", hidden, about_page_disabled ";
// Leaves out hidden, unlike the constant above. The user queries join devices with users_devices,
// both of which have a hidden column, so an unqualified name would be ambiguous. Those queries
// test ud.hidden and d.hidden by alias instead.
const std::string SELECT_USER_DEVICE_QUERY =
    BASE_SELECT_QUERY + ", optimized_for, first_plugin, about_page_disabled, persist_changes ";
// Selects 13 columns, at positions 0 to 12. AttachUserDeviceDetails appends its grouping key after
// them and reads it at position 13, so a column added here moves that number as well as the Scan
// order in transformToPhysicalDevice.
const std::string SELECT_PHYSICAL_DEVICE_QUERY =
    "SELECT product_id, name, full_name, firmware_version, fw_incompatible,  fw_update_required, "
    "fw_update_in_progress, bootloader_product_id, bootloader_mode, cached_main_device_pid, "
    "fw_update_repair_required, is_exclusive, cached_type_id ";

base::Result<domains::Device> transformToDevice(const Row& row) {
  domains::Device d;
  base::Error err = row.Scan(d.Id, d.ProductId, d.Name, d.FullName, d.DeviceType, d.Connected, d.ConnectedProductId,
                             d.ModelTypeId, d.Hidden, d.AboutPageDisabled);
  return base::Result<domains::Device>(std::move(d), err);
}

// Hidden is not scanned and keeps the record's initial value, which fits because the queries using
// this transform return only models whose own hidden column is 0.
base::Result<domains::Device> transformToUserDevice(const Row& row) {
  domains::Device d;
  base::Error err = row.Scan(d.Id, d.ProductId, d.Name, d.FullName, d.DeviceType, d.Connected, d.ConnectedProductId,
                             d.ModelTypeId, d.OptimizedFor, d.FirstPlugin, d.AboutPageDisabled, d.PersistChanges);
  return base::Result<domains::Device>(std::move(d), err);
}

base::Result<domains::PhysicalDevice> transformToPhysicalDevice(const Row& row) {
  domains::PhysicalDevice p;
  // The flags are read as integers first so that the comparison with 1 decides their value: a
  // stored 2 ends up as false. If the scan fails, the comparisons are skipped and the error
  // travels with the result.
  std::int64_t incompatible = 0, update_required = 0, in_progress = 0, bootloader_mode = 0, repair = 0;
  base::Error err = row.Scan(p.ProductId, p.Name, p.FullName, p.Firmware.Version, incompatible, update_required,
                             in_progress, p.BootloaderProductId, bootloader_mode, p.CachedMainDevicePId, repair,
                             p.IsExclusive, p.CachedTypeId);
  if (err.ok()) {
    // Flags are true only for the stored value 1.
    p.BootloaderMode = bootloader_mode == 1;
    p.Firmware.Incompatible = incompatible == 1;
    p.Firmware.UpdateRequired = update_required == 1;
    p.Firmware.UpdateInProgress = in_progress == 1;
    p.Firmware.RePairRequired = repair == 1;
  }
  return base::Result<domains::PhysicalDevice>(std::move(p), err);
}

base::Result<domains::ChildDevice> transformToChildDevice(const Row& row) {
  domains::ChildDevice c;
  base::Error err = row.Scan(c.Id, c.Name, c.FullName, c.IsDefault, c.Offsets, c.IsCmf);
  return base::Result<domains::ChildDevice>(std::move(c), err);
}

base::Result<domains::LightingTemplate> transformToLightingTemplate(const Row& row) {
  domains::LightingTemplate t;
  base::Error err = row.Scan(t.Id, t.EnglishLabel, t.LocaleSubkey, t.Settings);
  return base::Result<domains::LightingTemplate>(std::move(t), err);
}

namespace {

// Physical devices of a model; on failure the model goes on without them.
void AttachPhysicalDevices(domains::Device& d) {
  auto physical = PhysicalDevicesOfADevice(d.ProductId);
  // A successful read of a model without physical devices assigns an absent list, not an empty
  // one. A failed read leaves the field as it was.
  if (physical.ok()) d.PhysicalDevices = std::move(physical.value);
}

// Turns a listing into a single model for the two finders. A query error is passed on, an empty
// listing becomes an error of its own, and if several rows match, the first is taken. The listing
// is already complete here, so the physical devices are read by a second statement after the first
// has finished.
base::Result<domains::Device> deviceFrom(base::Result<std::vector<domains::Device>> listing) {
  if (listing.error.failed()) return base::Result<domains::Device>(domains::Device(), listing.error);
  if (listing.value.empty()) return base::Result<domains::Device>(domains::Device(), base::Error("deviceFrom: Device not found"));
  domains::Device d = std::move(listing.value.front());
  AttachPhysicalDevices(d);
  return d;
}

// Shared by both physical device finders, whose SQL must hold exactly one placeholder, for the id.
// As in deviceFrom, no match is an error and only the first of several matches is returned.
base::Result<domains::PhysicalDevice> physicalDeviceFrom(std::string_view sql, std::int64_t id) {
  auto r = QueryRows<domains::PhysicalDevice>(sql, Params(id), transformToPhysicalDevice);
  if (r.error.failed()) return base::Result<domains::PhysicalDevice>(domains::PhysicalDevice(), r.error);
  if (r.value.empty()) {
    return base::Result<domains::PhysicalDevice>(domains::PhysicalDevice(), base::Error("Physical Device not found"));
  }
  return std::move(r.value.front());
}

}  // namespace

base::Result<domains::Device> FindDeviceById(std::int64_t id) {
  return deviceFrom(QueryRows<domains::Device>(SELECT_DEVICE_QUERY + " from devices where id = ? ", Params(id),
                                               transformToDevice));
}

base::Result<domains::Device> FindDeviceByProductId(std::int64_t productId) {
  return deviceFrom(QueryRows<domains::Device>(SELECT_DEVICE_QUERY + " from devices where product_id = ?",
                                               Params(productId), transformToDevice));
}

// Finds the models that contain a physical device, going through the link table from the part to
// the whole. Each model then gets all its physical devices, not just the one searched for. No
// match is a success with an empty list, unlike in the single-model finders.
base::Result<std::vector<domains::Device>> FindDevicesByPhysicalDeviceProductId(std::int64_t productId) {
  auto listing = QueryRows<domains::Device>(
      SELECT_DEVICE_QUERY +
          " from devices d,  devices_to_physical_devices dpd WHERE dpd.main_device_product_id = d.product_id  AND "
          "dpd.physical_device_product_id = ? ",
      Params(productId), transformToDevice);
  if (listing.error.failed()) return base::Result<std::vector<domains::Device>>({}, listing.error);
  for (auto& d : listing.value) AttachPhysicalDevices(d);
  return std::move(listing.value);
}

base::Result<domains::OptionalList<domains::PhysicalDevice>> PhysicalDevicesOfADevice(std::int64_t mainProductId) {
  using Out = base::Result<domains::OptionalList<domains::PhysicalDevice>>;
  auto r = QueryRows<domains::PhysicalDevice>(
      SELECT_PHYSICAL_DEVICE_QUERY +
          " from physical_devices pd,  devices_to_physical_devices dpd WHERE dpd.physical_device_product_id = "
          "pd.product_id  AND dpd.main_device_product_id = ? ",
      Params(mainProductId), transformToPhysicalDevice);
  if (r.error.failed()) return Out(std::nullopt, r.error);
  // No rows is a success with an absent list, which callers can tell from a failure by the error
  // alone. metadataFromDevice therefore has to test for presence before it looks at the list.
  if (r.value.empty()) return Out(std::nullopt);
  return Out(std::move(r.value));
}

base::Result<domains::PhysicalDevice> FindPhysicalDeviceByProductId(std::int64_t productId) {
  return physicalDeviceFrom(SELECT_PHYSICAL_DEVICE_QUERY + " from physical_devices where product_id = ?", productId);
}

base::Result<domains::PhysicalDevice> FindPhysicalDeviceByBootloaderPId(std::int64_t bootloaderProductId) {
  return physicalDeviceFrom(SELECT_PHYSICAL_DEVICE_QUERY + " from physical_devices where bootloader_product_id = ?",
                            bootloaderProductId);
}

std::vector<domains::ChildDevice> childDevicesFor(std::int64_t modelId) {
  auto r = QueryRows<domains::ChildDevice>(
      "select id, name, full_name, is_default, offsets, is_cmf from child_devices where parent_device_id = ?",
      Params(modelId), transformToChildDevice);
  // Discards whatever was read before the failure, so the caller gets either the whole list or an
  // empty one.
  if (r.error.failed()) r.value.clear();
  return std::move(r.value);
}

// Templates are shared between models: lighting_templates_per_device holds the pairs, and the join
// picks those of one model. A failed read yields an empty list, as in childDevicesFor.
std::vector<domains::LightingTemplate> lightingTemplatesFor(std::int64_t modelId) {
  auto r = QueryRows<domains::LightingTemplate>(
      "select id, englishLabel, localeSubkey, settings from lighting_templates as l, lighting_templates_per_device "
      "as d where d.device_id = ? and d.template_id = l.id",
      Params(modelId), transformToLightingTemplate);
  if (r.error.failed()) r.value.clear();
  return std::move(r.value);
}

// An unknown model is an error that IsNoRows recognises, so it can be told apart from a model
// whose settings text is empty.
base::Result<std::string> FactorySettingsForDevice(std::int64_t modelId) {
  std::string settings;
  base::Error err = QueryRow("select settings from devices where id = ?", Params(modelId), settings);
  return base::Result<std::string>(std::move(settings), err);
}

base::Result<std::string> FactoryUndeployedSettingsForDevice(std::int64_t modelId) {
  std::string settings;
  base::Error err = QueryRow("select undeployedsettings from devices where id = ?", Params(modelId), settings);
  return base::Result<std::string>(std::move(settings), err);
}

// ---- The user's devices -------------------------------------------------------

base::Error calculateUserDeviceMetadata(std::int64_t userId, domains::Device& device) {
  // A failure here does not stop the work: the metadata is left absent, the remaining details are
  // still loaded, and the error is returned at the end. Absent metadata thus means a failed read,
  // while a model without configurations has an empty list.
  auto metadata = ConfigurationsMetaDataForDevice(device.Id, userId);
  if (metadata.ok()) {
    device.ConfigurationMetadata = std::move(metadata.value);
  } else {
    device.ConfigurationMetadata.reset();
  }
  // Must come before CalculateDisplayName, which looks for the child device named by OptimizedFor.
  // Without the children the name would fall back to the model's full name.
  device.ChildDevices = childDevicesFor(device.Id);
  device.CalculateDisplayName();
  device.LightingTemplates = lightingTemplatesFor(device.Id);
  return metadata.error;
}

namespace {

// Groups the rows of a statement over "in (?...)" by the key each row ends
// with (column `keyColumn`), keeping their order. False when the statement
// or a row fails.
template <typename T>
bool GroupRows(const std::string& sql, const Values& values, int keyColumn,
               const RowTransformFunc<T>& transform, std::map<std::int64_t, std::vector<T>>& out) {
  base::Error err = ForEachRow(sql, values, [&](const Row& row, bool&) -> base::Error {
    std::int64_t key = 0;
    // An error returned from the callback becomes the result of the whole statement. Groups filled
    // before that stay in the output map, so a caller that gets false must ignore the map.
    if (base::Error e = row.Read(keyColumn, key); e.failed()) return e;
    auto item = transform(row);
    if (item.error.failed()) return item.error;
    out[key].push_back(std::move(item.value));
    return {};
  });
  return err.ok();
}

// What calculateUserDeviceMetadata and AttachPhysicalDevices add to each
// listed device, read in one statement per kind instead of five per
// device. False when any statement or row fails: the caller then reads
// device by device, whose failures touch only the device they concern.
bool AttachUserDeviceDetails(std::int64_t userId, std::vector<domains::Device>& devices) {
  // With no devices the placeholder list would be empty and there would be nothing to fetch, so
  // this counts as done.
  if (devices.empty()) return true;
  // Each device binds one id per statement. A longer list is not split but reported as false,
  // which sends UserDevices down its device-by-device path.
  if (devices.size() > kMaxIdsPerStatement) return false;
  Values ids;
  Values productIds;
  std::vector<std::int64_t> deviceIds;
  for (const auto& d : devices) {
    ids.emplace_back(d.Id);
    deviceIds.push_back(d.Id);
    productIds.emplace_back(d.ProductId);
  }
  // One placeholder per device, used by all three statements below. The values bound to it must
  // have the same count: ids for the child and template statements, productIds for the physical
  // devices.
  const std::string in = "(" + Placeholders(devices.size()) + ")";

  auto metadata = ConfigurationsMetaDataForDevices(deviceIds, userId);
  if (metadata.error.failed()) return false;
  std::map<std::int64_t, std::vector<domains::ChildDevice>> children;
  // The six columns read by transformToChildDevice come first, at 0 to 5, and the parent id
  // follows at 6. Putting the key last lets the same transform serve the single and the grouped
  // read.
  if (!GroupRows<domains::ChildDevice>(
          "select id, name, full_name, is_default, offsets, is_cmf, parent_device_id from child_devices where "
          "parent_device_id in " + in + " order by id",
          ids, 6, transformToChildDevice, children)) {
    return false;
  }
  std::map<std::int64_t, std::vector<domains::LightingTemplate>> templates;
  // Four template columns at 0 to 3, then the model id at 4. A template linked to two models comes
  // back as two rows, one for each group.
  if (!GroupRows<domains::LightingTemplate>(
          "select id, englishLabel, localeSubkey, settings, d.device_id from lighting_templates as l, "
          "lighting_templates_per_device as d where d.device_id in " + in +
              " and d.template_id = l.id order by d.device_id, d.template_id",
          ids, 4, transformToLightingTemplate, templates)) {
    return false;
  }
  std::map<std::int64_t, std::vector<domains::PhysicalDevice>> physical;
  // The link table refers to models by product id, not by row id, so this statement binds
  // productIds and its groups are looked up with ProductId below.
  if (!GroupRows<domains::PhysicalDevice>(
          SELECT_PHYSICAL_DEVICE_QUERY +
              ", dpd.main_device_product_id from physical_devices pd, devices_to_physical_devices dpd WHERE "
              "dpd.physical_device_product_id = pd.product_id AND dpd.main_device_product_id in " + in +
              " order by dpd.main_device_product_id, dpd.physical_device_product_id",
          productIds, 13, transformToPhysicalDevice, physical)) {
    return false;
  }

  // The devices are changed only from here on, after every statement has succeeded. A false return
  // therefore leaves them as they were listed, and the fallback starts from unmodified records.
  for (auto& d : devices) {
    auto m = metadata.value.find(d.Id);
    // A model without rows has no entry in the map and gets an empty list, matching what the
    // single reads give it. For example, a keyboard without configurations shows [] in JSON, not
    // null.
    d.ConfigurationMetadata =
        m == metadata.value.end() ? std::vector<domains::ConfigurationMetaData>{} : std::move(m->second);
    auto c = children.find(d.Id);
    d.ChildDevices = c == children.end() ? std::vector<domains::ChildDevice>{} : std::move(c->second);
    // Depends on the ChildDevices assignment just above.
    d.CalculateDisplayName();
    auto t = templates.find(d.Id);
    d.LightingTemplates = t == templates.end() ? std::vector<domains::LightingTemplate>{} : std::move(t->second);
    auto p = physical.find(d.ProductId);
    // Here a missing group leaves the list absent, because PhysicalDevicesOfADevice also reports a
    // model without physical devices as absent.
    if (p != physical.end()) d.PhysicalDevices = std::move(p->second);
  }
  return true;
}

}  // namespace

base::Result<std::vector<domains::Device>> UserDevices(std::int64_t userId) {
  auto listing = QueryRows<domains::Device>(
      SELECT_USER_DEVICE_QUERY +
          " from devices d, users_devices ud where user_id = ? AND ud.hidden = 0 AND d.hidden = 0 AND d.id = "
          "ud.device_id",
      Params(userId), transformToUserDevice);
  if (listing.error.failed()) return base::Result<std::vector<domains::Device>>({}, listing.error);
  // The follow-up reads run after the listing has given its connection back.
  if (!AttachUserDeviceDetails(userId, listing.value)) {
    // Errors are dropped on this path: a model whose details cannot be read stays in the list with
    // whatever could be loaded. Only a failed listing makes UserDevices itself fail.
    for (auto& d : listing.value) {
      (void)calculateUserDeviceMetadata(userId, d);
      AttachPhysicalDevices(d);
    }
  }
  return std::move(listing.value);
}

base::Result<domains::Device> UserDevice(std::int64_t userId, std::int64_t modelId) {
  auto listing = QueryRows<domains::Device>(
      SELECT_USER_DEVICE_QUERY +
          " from devices d, users_devices ud where user_id = ? and device_id = ? AND ud.hidden = 0 AND d.hidden = 0 "
          "AND d.id = ud.device_id",
      Params(userId, modelId), transformToUserDevice);
  if (listing.error.failed()) return base::Result<domains::Device>(domains::Device(), listing.error);
  // The query drops hidden links and hidden models, so these end in the same error as a link that
  // does not exist.
  if (listing.value.empty()) {
    return base::Result<domains::Device>(domains::Device(), base::Error::Format("Device not found: {}", modelId));
  }
  domains::Device d = std::move(listing.value.front());
  AttachPhysicalDevices(d);
  (void)calculateUserDeviceMetadata(userId, d);
  return d;
}

// Counts hidden links too, unlike UserDevice. AddDeviceToUser relies on that: a link the user has
// hidden counts as present and is not inserted again.
base::Result<bool> DoesUserHaveDevice(std::int64_t userId, std::int64_t modelId) {
  auto r = QueryRows<std::int64_t>("select count(*) from users_devices where user_id = ? and device_id = ?",
                                   Params(userId, modelId), TransformToInt);
  if (r.error.failed()) return base::Result<bool>(false, r.error);
  // A count yields a row even when it is 0, so this only guards the front() below.
  if (r.value.empty()) return base::Result<bool>(false, base::Error(std::string(kNoRows)));
  return r.value.front() > 0;
}

base::Error AddDeviceToUser(std::int64_t userId, std::int64_t modelId, bool hidden) {
  // The device connector and the account watcher may link the same pair at
  // the same moment: test and insert under one write lock.
  return InTransaction(
      [&]() -> base::Error {
        // The transaction is immediate because the decision rests on this read. If the write lock
        // were taken only at the insert, two tasks could both count 0 here and then both insert.
        auto has = DoesUserHaveDevice(userId, modelId);
        if (has.error.failed()) return has.error;
        if (has.value) return {};
        return Insert("insert into users_devices(user_id, device_id, hidden) values (?, ?, ?)",
                      Params(userId, modelId, hidden))
            .error;
      },
      TransactionKind::kImmediate);
}

base::Error OptimizeForChildDevice(std::int64_t modelId, std::int64_t childDeviceId) {
  return UpdateQuery("update users_devices set optimized_for = ? where device_id = ?", Params(childDeviceId, modelId));
}

base::Error ClearFirstPluginForDevice(std::int64_t modelId) {
  return UpdateQuery("update users_devices set first_plugin = 0 where device_id = ?", Params(modelId));
}

// Takes the device by value because it recalculates the display name on its own copy. The name
// uses only the child devices already loaded into the argument. The firmware version is that of
// the first physical device, or "N/A" if the list is absent or empty.
domains::DeviceMetadata metadataFromDevice(domains::Device device) {
  device.CalculateDisplayName();
  domains::DeviceMetadata m;
  m.Id = device.Id;
  m.Name = device.Name;
  m.DisplayName = device.DisplayName;
  m.FWVersion = device.PhysicalDevices && !device.PhysicalDevices->empty()
                    ? device.PhysicalDevices->front().Firmware.Version
                    : std::string("N/A");
  return m;
}

base::Result<std::vector<domains::DeviceMetadata>> UserDevicesMetadata(std::int64_t userId) {
  auto listing = QueryRows<domains::Device>(
      SELECT_USER_DEVICE_QUERY +
          " FROM devices d, users_devices ud WHERE user_id = ? AND ud.hidden = 0 AND d.hidden = 0 AND d.id = "
          "ud.device_id",
      Params(userId), transformToUserDevice);
  if (listing.error.failed()) return base::Result<std::vector<domains::DeviceMetadata>>({}, listing.error);
  std::vector<domains::DeviceMetadata> out;
  // Child devices are not loaded here, so the display name is the model's full name even if the
  // link is optimised for a child.
  for (auto& d : listing.value) {
    auto physical = PhysicalDevicesOfADevice(d.ProductId);
    // A model whose physical devices cannot be read is left out of the result. A model that simply
    // has none stays in, with "N/A" as its version.
    if (physical.error.failed()) continue;
    d.PhysicalDevices = std::move(physical.value);
    out.push_back(metadataFromDevice(std::move(d)));
  }
  return out;
}

// Stores the connection only; changes to other fields of the record are not written. Connected
// needs no column of its own, as reading derives it from connected_product_id.
base::Error UpdateDevice(const domains::Device& device) {
  return UpdateQuery("update devices set connected_product_id = ? where id = ?",
                     Params(device.ConnectedProductId, device.Id));
}

// Writes the state fields and leaves the names, bootloader product id, exclusive flag and re-pair
// flag as stored. The flags are bound from bools, and the transform reads a flag as true only when
// it is 1.
base::Error UpdatePhysicalDevice(const domains::PhysicalDevice& p) {
  return UpdateQuery(
      "update physical_devices set firmware_version = ?, fw_incompatible = ?, fw_update_in_progress = ?,  "
      "fw_update_required = ?, bootloader_mode = ?, cached_main_device_pid = ?, cached_type_id = ? where product_id "
      "= ? ",
      Params(p.Firmware.Version, p.Firmware.Incompatible, p.Firmware.UpdateInProgress, p.Firmware.UpdateRequired,
             p.BootloaderMode, p.CachedMainDevicePId, p.CachedTypeId, p.ProductId));
}

// Keeps fw_update_required and the firmware versions, which stay valid across a restart. The
// returned error is that of the physical_devices statement.
base::Error ResetAllDevices() {
  (void)UpdateQuery("update devices set connected_product_id = 0", {});
  return UpdateQuery("update physical_devices set bootloader_mode = 0, fw_update_in_progress = 0, fw_incompatible = 0",
                     {});
}

// Physical devices are not attached, so PhysicalDevices is absent in these records even for models
// that have some.
base::Result<std::vector<domains::Device>> GetConnectedDevices() {
  return QueryRows<domains::Device>(SELECT_DEVICE_QUERY + " from devices where connected_product_id != 0", {},
                                    transformToDevice);
}

// ---- Links as whole records -----------------------------------------------------

base::Result<domains::UserDevice> transformToUserDeviceDomain(const Row& row) {
  domains::UserDevice u;
  base::Error err = row.Scan(u.UserId, u.DeviceId, u.Hidden, u.OptimizedFor, u.CloudLastUpdatedAt);
  return base::Result<domains::UserDevice>(std::move(u), err);
}

// Applies no hidden filter, so the caller sees hidden links and can carry their flag along.
base::Result<std::vector<domains::UserDevice>> AllUserDevices(std::int64_t userId) {
  return QueryList<domains::UserDevice>(
      "select user_id, device_id, hidden, optimized_for, cloud_last_updated_at from users_devices where user_id = ?",
      Params(userId), transformToUserDeviceDomain);
}

// Inserts without looking for an existing link, unlike AddDeviceToUser. The column list puts
// optimized_for before hidden, the reverse of the select above; both are integers, so swapping two
// parameters would store wrong values without an error.
base::Error InsertUserDevice(const domains::UserDevice& link) {
  return Insert(
             "insert into users_devices(user_id, device_id, optimized_for, hidden, cloud_last_updated_at) values (?, "
             "?, ?, ?, ?)",
             Params(link.UserId, link.DeviceId, link.OptimizedFor, link.Hidden, link.CloudLastUpdatedAt))
      .error;
}

// The user and model ids select the row and are bound last. A pair that has no link changes
// nothing and still reports success. first_plugin is not part of the record and keeps its value.
base::Error UpdateUserDevice(const domains::UserDevice& link) {
  return UpdateQuery(
      "update users_devices set optimized_for = ?, hidden = ?,  cloud_last_updated_at = ? where user_id = ? and "
      "device_id = ?",
      Params(link.OptimizedFor, link.Hidden, link.CloudLastUpdatedAt, link.UserId, link.DeviceId));
}

base::Error UpdateUserDeviceCloudLastUpdatedAt(std::int64_t userId, std::int64_t deviceId, const std::string& stamp) {
  return UpdateQuery("update users_devices set cloud_last_updated_at = ? where user_id = ? and device_id = ?",
                     Params(stamp, userId, deviceId));
}

}  // namespace db
