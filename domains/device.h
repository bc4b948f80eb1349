// The device catalogue's records: a device model (as the catalogue has it,
// or as one user sees it), the physical USB devices it consists of with
// their firmware state, its selectable sub-models and lighting templates.
//
// JSON members are written in declaration order. Lists a read never loaded
// are absent and written as null; lists that were read are written as [],
// also when empty.
#ifndef ZEL_DOMAINS_DEVICE_H_
#define ZEL_DOMAINS_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "domains/configuration_metadata.h"
#include "domains/json_list.h"

namespace domains {

// Models a device with its nested firmware, physical, child and lighting records, and converts
// each to and from JSON. A Device owns its lists by value; its methods search them for the display
// name, the connected physical device and the need for a device type update. The searches need the
// ids filled in first: OptimizedFor picks a child, ConnectedProductId a physical device. Of these
// results only the display name is stored, and it is not refreshed when its sources change.
struct Firmware {
  std::string Version;
  bool Incompatible = false;
  bool UpdateRequired = false;
  bool UpdateInProgress = false;
  bool RePairRequired = false;

  friend bool operator==(const Firmware&, const Firmware&) = default;
};

struct PhysicalDevice {
  std::int64_t ProductId = 0;
  std::string Name;
  std::string FullName;
  // The type is qualified because the member takes the same name; unqualified, the name would
  // change its meaning inside the struct.
  domains::Firmware Firmware;
  std::int64_t BootloaderProductId = 0;
  bool BootloaderMode = false;
  std::int64_t CachedMainDevicePId = 0;
  bool IsExclusive = false;
  std::uint8_t CachedTypeId = 0;

  bool HasCachedMainDevicePId() const { return CachedMainDevicePId != 0; }
  // Both flags must hold: bootloader mode with UpdateInProgress false gives false.
  bool IsBeingUpdatedAndInBootloaderMode() const { return BootloaderMode && Firmware.UpdateInProgress; }
  // A device in its bootloader answers under the bootloader's product id.
  std::int64_t ProductIdForFirmwareUpdate() const { return BootloaderMode ? BootloaderProductId : ProductId; }

  friend bool operator==(const PhysicalDevice&, const PhysicalDevice&) = default;
};

struct ChildDevice {
  std::int64_t Id = 0;
  std::string Name;
  std::string FullName;
  // Any value but 0 counts as default in CalculateDisplayName, which then keeps the model's own
  // name.
  std::int64_t IsDefault = 0;
  std::string Offsets;
  std::int64_t IsCmf = 0;

  friend bool operator==(const ChildDevice&, const ChildDevice&) = default;
};

struct LightingTemplate {
  std::string Id;
  std::string EnglishLabel;
  std::string LocaleSubkey;
  std::string Settings;

  friend bool operator==(const LightingTemplate&, const LightingTemplate&) = default;
};

struct Device {
  std::int64_t Id = 0;
  std::int64_t ProductId = 0;
  std::int64_t ConnectedProductId = 0;
  std::string Name;
  std::string FullName;
  std::string DisplayName;
  std::int64_t DeviceType = 0;
  std::int64_t Connected = 0;
  // This list and the three other optional ones can be absent, so test them before dereferencing,
  // as the methods below do.
  OptionalList<ConfigurationMetaData> ConfigurationMetadata;
  std::int64_t OptimizedFor = 0;
  OptionalList<ChildDevice> ChildDevices;
  OptionalList<PhysicalDevice> PhysicalDevices;
  OptionalList<LightingTemplate> LightingTemplates;
  bool Hidden = false;
  bool PersistChanges = false;
  std::string SoftwareUpdateURL;
  std::string DeviceCardApp;
  bool AboutPageDisabled = false;
  bool FirstPlugin = false;
  std::int64_t ModelTypeId = 0;

  // The full name, or the full name of the (non-default) child device the
  // model is optimised for.
  void CalculateDisplayName() {
    // Set first, so that an early return or a search without a match leaves the model's own name
    // and not an earlier result.
    DisplayName = FullName;
    if (OptimizedFor <= 0 || !ChildDevices) return;
    for (const ChildDevice& child : *ChildDevices) {
      // The loop runs on after a match, so with duplicate ids the last one wins. With OptimizedFor
      // 3, a child of Id 3 and IsDefault 0 supplies its FullName; with IsDefault 1 the model's
      // name stays.
      if (child.Id == OptimizedFor && child.IsDefault == 0) DisplayName = child.FullName;
    }
  }

  // The physical device the model is connected through; an empty record
  // when it is not connected or none matches.
  PhysicalDevice ConnectedPhysicalDevice() const {
    // 0 means not connected. Without this test it would match a record whose ProductId was never
    // set, which is 0 as well.
    if (ConnectedProductId == 0 || !PhysicalDevices) return {};
    for (const PhysicalDevice& p : *PhysicalDevices) {
      // Hands out a copy of the first match, so changes to it do not reach the list. Only
      // ProductId is compared, not BootloaderProductId.
      if (p.ProductId == ConnectedProductId) return p;
    }
    // CachedTypeId is 0 in this record, so RequiresDeviceTypeUpdate comes out false without a
    // separate test for no match.
    return {};
  }

  // Needs both cached values and no outstanding firmware update. CachedTypeId 2 with
  // CachedMainDevicePId 100 gives true, but false as long as Firmware.UpdateRequired is set.
  bool RequiresDeviceTypeUpdate() const {
    PhysicalDevice p = ConnectedPhysicalDevice();
    return p.CachedTypeId != 0 && !p.Firmware.UpdateRequired && p.CachedMainDevicePId != 0;
  }

  friend bool operator==(const Device&, const Device&) = default;
};

template <typename Json>
void to_json(Json& j, const Firmware& f) {
  j = Json::object();
  j["version"] = f.Version;
  j["incompatible"] = f.Incompatible;
  // UpdateRequired travels under a different name, should_update, which the reader uses too.
  j["should_update"] = f.UpdateRequired;
  j["update_in_progress"] = f.UpdateInProgress;
  j["re_pair_required"] = f.RePairRequired;
}

template <typename Json>
void from_json(const Json& j, Firmware& f) {
  f.Version = j.value("version", std::string());
  f.Incompatible = j.value("incompatible", false);
  f.UpdateRequired = j.value("should_update", false);
  f.UpdateInProgress = j.value("update_in_progress", false);
  f.RePairRequired = j.value("re_pair_required", false);
}

template <typename Json>
void to_json(Json& j, const PhysicalDevice& p) {
  j = Json::object();
  j["product_id"] = p.ProductId;
  j["name"] = p.Name;
  j["full_name"] = p.FullName;
  j["firmware"] = Json(p.Firmware);
  j["bootloader_product_id"] = p.BootloaderProductId;
  j["bootloader_mode"] = p.BootloaderMode;
  j["CachedMainDevicePId"] = p.CachedMainDevicePId;
  j["is_exclusive"] = p.IsExclusive;
  // The JSON library treats uint8_t as an integer, so 5 is written as the number 5 and not as a
  // character.
  j["CachedTypeId"] = p.CachedTypeId;
}

template <typename Json>
void from_json(const Json& j, PhysicalDevice& p) {
  p.ProductId = j.value("product_id", std::int64_t{0});
  p.Name = j.value("name", std::string());
  p.FullName = j.value("full_name", std::string());
  // Reset first, so that JSON without firmware does not leave the state of an earlier read in p.
  p.Firmware = Firmware();
  // A null or other non-object is skipped, because value() in Firmware's from_json throws on
  // anything but an object.
  if (auto it = j.find("firmware"); it != j.end() && it->is_object()) p.Firmware = it->template get<Firmware>();
  p.BootloaderProductId = j.value("bootloader_product_id", std::int64_t{0});
  p.BootloaderMode = j.value("bootloader_mode", false);
  p.CachedMainDevicePId = j.value("CachedMainDevicePId", std::int64_t{0});
  p.IsExclusive = j.value("is_exclusive", false);
  p.CachedTypeId = j.value("CachedTypeId", std::uint8_t{0});
}

template <typename Json>
void to_json(Json& j, const ChildDevice& c) {
  j = Json::object();
  j["id"] = c.Id;
  j["name"] = c.Name;
  j["full_name"] = c.FullName;
  j["is_default"] = c.IsDefault;
  j["offsets"] = c.Offsets;
  j["is_cmf"] = c.IsCmf;
}

template <typename Json>
void from_json(const Json& j, ChildDevice& c) {
  c.Id = j.value("id", std::int64_t{0});
  c.Name = j.value("name", std::string());
  c.FullName = j.value("full_name", std::string());
  c.IsDefault = j.value("is_default", std::int64_t{0});
  c.Offsets = j.value("offsets", std::string());
  c.IsCmf = j.value("is_cmf", std::int64_t{0});
}

template <typename Json>
void to_json(Json& j, const LightingTemplate& t) {
  j = Json::object();
  j["id"] = t.Id;
  // JSON keys are case-sensitive: the camelCase spelling has to stay the same in both converters,
  // or the label reads as empty.
  j["englishLabel"] = t.EnglishLabel;
  j["localeSubkey"] = t.LocaleSubkey;
  j["settings"] = t.Settings;
}

template <typename Json>
void from_json(const Json& j, LightingTemplate& t) {
  t.Id = j.value("id", std::string());
  t.EnglishLabel = j.value("englishLabel", std::string());
  t.LocaleSubkey = j.value("localeSubkey", std::string());
  t.Settings = j.value("settings", std::string());
}

template <typename Json>
void to_json(Json& j, const Device& d) {
  j = Json::object();
  j["id"] = d.Id;
  j["product_id"] = d.ProductId;
  j["connected_product_id"] = d.ConnectedProductId;
  j["name"] = d.Name;
  j["full_name"] = d.FullName;
  // Written as last calculated, so CalculateDisplayName has to run before this whenever FullName,
  // OptimizedFor or the child list has changed.
  j["display_name"] = d.DisplayName;
  j["type"] = d.DeviceType;
  j["connected"] = d.Connected;
  j["configuration_metadata"] = ListJson<Json>(d.ConfigurationMetadata);
  j["optimized_for"] = d.OptimizedFor;
  j["child_devices"] = ListJson<Json>(d.ChildDevices);
  j["physical_devices"] = ListJson<Json>(d.PhysicalDevices);
  j["lighting_templates"] = ListJson<Json>(d.LightingTemplates);
  j["hidden"] = d.Hidden;
  j["persist_changes"] = d.PersistChanges;
  j["software_update_url"] = d.SoftwareUpdateURL;
  j["device_card_app"] = d.DeviceCardApp;
  j["about_page_disabled"] = d.AboutPageDisabled;
  j["first_plugin"] = d.FirstPlugin;
  // Keeps the field's spelling among snake_case keys; the reader would take a model_type_id member
  // as missing and give 0.
  j["ModelTypeId"] = d.ModelTypeId;
}

template <typename Json>
void from_json(const Json& j, Device& d) {
  d.Id = j.value("id", std::int64_t{0});
  d.ProductId = j.value("product_id", std::int64_t{0});
  d.ConnectedProductId = j.value("connected_product_id", std::int64_t{0});
  d.Name = j.value("name", std::string());
  d.FullName = j.value("full_name", std::string());
  // Taken as it stands and not recalculated: without this key the name is empty even when
  // full_name is present.
  d.DisplayName = j.value("display_name", std::string());
  d.DeviceType = j.value("type", std::int64_t{0});
  d.Connected = j.value("connected", std::int64_t{0});
  ReadList(j, "configuration_metadata", d.ConfigurationMetadata);
  d.OptimizedFor = j.value("optimized_for", std::int64_t{0});
  ReadList(j, "child_devices", d.ChildDevices);
  ReadList(j, "physical_devices", d.PhysicalDevices);
  ReadList(j, "lighting_templates", d.LightingTemplates);
  d.Hidden = j.value("hidden", false);
  d.PersistChanges = j.value("persist_changes", false);
  d.SoftwareUpdateURL = j.value("software_update_url", std::string());
  d.DeviceCardApp = j.value("device_card_app", std::string());
  d.AboutPageDisabled = j.value("about_page_disabled", false);
  d.FirstPlugin = j.value("first_plugin", false);
  d.ModelTypeId = j.value("ModelTypeId", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_DEVICE_H_
