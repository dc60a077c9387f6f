// The device database "QDDevices.qddev" and the device descriptors the agent hands the driver.
//
// The database is a bundle of XML property lists. Each file has a "Version" entry ("2.0.0"
// is the only one used) and, under one or more device keys (the devices' name tokens), the
// device dictionaries. Nested dictionaries of a device (such as "Info") hold device keys too.
#pragma once

#include "qd_bundle.h"
#include "qd_plist.h"
#include "qd_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using qd_device_table = std::vector<qd_device_descriptor>;

// Name and version of the database.
inline constexpr const char *kQDDevicesName = "QDDevices";
inline constexpr const char *kQDDevicesType = "qddev";
inline constexpr const char *kQDDevicesVersion = "2.0.0";

// Results of the database calls.
enum : int16_t {
    QD_ERR_NO_DEVICE_DATABASE = -10030,
    QD_ERR_NO_DEVICE_TABLE = -10031,
    QD_ERR_DEVICE_TABLE_ALLOCATION = -108, // the table could not grow
};

// The bundle the database sits beside: the running program's own bundle, unless a test or a
// host program named another (nothing = back to the running program's).
void set_dirt_host_bundle(std::optional<std::string> bundle_path);

// The database next to the agent's application bundle, or nothing.
std::optional<qd::cf::Bundle> dirt_bundle_create();

// Called once per device; a non-zero result ends the enumeration and is returned by it.
using qddevice_callback = int16_t (*)(const std::string &device_key,
                                      const qd::cf::Dictionary &device, void *context);

// Walks every usable database file of the bundle (type "plist", not a dot-file, "Version"
// "2.0.0", 1 to 255 entries) and calls back for each entry whose value is a dictionary.
// Unreadable and invalid files are reported on standard error and skipped. Returns 0 or the
// first non-zero callback result.
int16_t enumerate_qddevices(const qd::cf::Bundle &bundle, qddevice_callback callback,
                            void *context);

// A descriptor holding the defaults of every field.
qd_device_descriptor default_device_descriptor();
// Applies every device key of the dictionary, and of the dictionaries nested in it, to the
// descriptor in enumeration order; other keys and values of another type are ignored.
int16_t convert_plist_to_dev_desc(qd_device_descriptor *descriptor,
                                  const qd::cf::Dictionary &device);
// Enumeration callback: appends the device's descriptor to the qd_device_table at context.
int16_t device_descriptors_from_plist(const std::string &device_key,
                                      const qd::cf::Dictionary &device, void *context);
// Every device of the bundle, highest unique id first (equal ids keep their order); nothing
// when the table could not be built.
std::optional<qd_device_table> device_properties_copy(const qd::cf::Bundle &bundle);
// Sorts by unique id, highest first; a stable sort, so equal ids keep their order.
void sort_device_table(qd_device_table &table);

// Hands the driver the descriptors of every device: 0, QD_ERR_NO_DEVICE_DATABASE or
// QD_ERR_NO_DEVICE_TABLE.
int16_t setDeviceDescriptors();

// The device key and the "Info" / "Rechargeable" value (0 when absent) of the first device
// whose own "UniqueID" equals unique_id: 0, or -1 when there is no database or no such device.
int16_t get_lobat_info_from_DIRT(int64_t unique_id, std::string *device_key, int64_t *rechargeable);

// The first value for key in a depth-first search that looks at a dictionary's own keys
// before its nested dictionaries (the lookup the pane and personagen use); null if none.
const qd::cf::Value *qd_device_find_key(const qd::cf::Dictionary &device, std::string_view key);

// The keys a device dictionary may hold at any depth, with the kind each must have (nothing:
// any kind is carried through as it is).
struct qd_device_key_rule {
    const char *key;
    std::optional<qd::cf::Value::Kind> kind;
};
const std::vector<qd_device_key_rule> &qd_device_key_rules();
