/*
 * Finds the device database bundle beside the host bundle, turns its property lists into
 * descriptors for the driver, and answers lookups by unique id. Both uses share one walk:
 * enumerate_qddevices reads the files and calls back per device, and the void pointer carries the
 * caller's state, a growing table in one case and a search record in the other. The conversion
 * table drives the descriptor fields and also supplies the key rules handed to other code, so a
 * new row there changes both. The bundle override is the one piece of changeable state kept
 * between calls, and it has to be set before the call it should affect.
 */
#include "qd_devices.h"

#include "qd_driver_api.h"
#include "qd_plist_file.h"
#include "qd_text.h"
#include "qd_url.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <span>

using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

// A function-local static is built on first use, so it can be set from other static initialisers
// too. An empty optional stands for the running program's own bundle.
std::optional<std::string> &host_bundle_override() {
    static std::optional<std::string> path;
    return path;
}

// How one key of a device dictionary lands in the descriptor.
using apply_fn = void (*)(qd_device_descriptor &d, const Value &v);

// The kind is compared before apply runs, and the apply functions rely on that: they read the
// value without testing its type again.
struct conversion_rule {
    const char *key;
    Value::Kind kind;
    apply_fn apply;
};

// The value must be a Number. For another kind as<Number>() gives no object to dereference, so
// call this only behind the kind check in convert_plist_to_dev_desc.
template <class T> T number_of(const Value &v) {
    return v.as<Number>()->get<T>();
}
// Needs a Boolean for the same reason; the descriptor stores flags as integers, hence 1 or 0
// instead of a bool.
uint32_t flag_of(const Value &v) {
    return *v.as<bool>() ? 1u : 0u;
}
void text_of(const Value &v, std::span<char> field) {
    // A text that does not fit or convert leaves the field empty.
    qd::cf::encode_into_field(*v.as<std::string>(), field);
}

using D = qd_device_descriptor;
using V = const Value;

// Only the kind each key must have is accepted; a value of another kind is ignored.
const conversion_rule kConversions[] = {
    {"ProductID", Value::Kind::String, [](D &d, V &v) { text_of(v, d.product_id); }},
    {"VendorID", Value::Kind::String, [](D &d, V &v) { text_of(v, d.vendor_id); }},
    {"InterfaceNumber", Value::Kind::Number,
     [](D &d, V &v) { d.interface_number = number_of<uint32_t>(v); }},
    {"DevType", Value::Kind::Number, [](D &d, V &v) { d.dev_type = number_of<int16_t>(v); }},
    {"DevKind", Value::Kind::Number, [](D &d, V &v) { d.dev_kind = number_of<int16_t>(v); }},
    {"UniqueID", Value::Kind::Number, [](D &d, V &v) { d.unique_id = number_of<uint32_t>(v); }},
    {"ADBResolution", Value::Kind::Number,
     [](D &d, V &v) { d.adb_resolution = number_of<int32_t>(v); }},
    {"ButtonCount", Value::Kind::Number,
     [](D &d, V &v) { d.button_count = number_of<int32_t>(v); }},
    {"HasWheel", Value::Kind::Boolean, [](D &d, V &v) { d.has_wheel = flag_of(v); }},
    {"HasRing", Value::Kind::Boolean, [](D &d, V &v) { d.has_ring = flag_of(v); }},
    {"HasPanWheel", Value::Kind::Boolean, [](D &d, V &v) { d.has_pan_wheel = flag_of(v); }},
    {"NumPresets", Value::Kind::Number, [](D &d, V &v) { d.num_presets = number_of<int16_t>(v); }},
    {"FirstPreset", Value::Kind::Number,
     [](D &d, V &v) { d.first_preset = number_of<int16_t>(v); }},
    {"MoveMultiplier", Value::Kind::Number,
     [](D &d, V &v) {
         // An explicit 0 becomes 10, the value default_device_descriptor also uses, so a zero
         // multiplier and a missing key give the same result.
         const int16_t m = number_of<int16_t>(v);
         d.move_multiplier = m == 0 ? 10 : m;
     }},
    // Either key may come first: "IsWireless" only marks a device that has no battery id
    // yet, and a battery id never replaces a specific one (above 1) set before it.
    {"IsWireless", Value::Kind::Boolean,
     [](D &d, V &v) {
         // With true and then battery id 7 the field goes 0, 1, 7; with the id first it goes 0, 7
         // and this test leaves the 7 alone. A false value changes nothing.
         if (*v.as<bool>() && d.wireless_battery_id == 0)
             d.wireless_battery_id = 1;
     }},
    {"WirelessBatteryID", Value::Kind::Number,
     [](D &d, V &v) {
         // Once the field holds 7, a later id of 9, for instance from a nested dictionary, is
         // ignored.
         if (d.wireless_battery_id <= 1)
             d.wireless_battery_id = number_of<int16_t>(v);
     }},
    {"IsWheelReversed", Value::Kind::Boolean, [](D &d, V &v) { d.wheel_reversed = flag_of(v); }},
    {"AccelerationTableIndex", Value::Kind::Number,
     [](D &d, V &v) { d.accel_table_index = number_of<int16_t>(v); }},
    {"SpecialKeys", Value::Kind::Number,
     [](D &d, V &v) { d.special_keys = number_of<uint32_t>(v); }},
    {"BluetoothIDSource", Value::Kind::Number,
     [](D &d, V &v) { d.bluetooth_id_source = number_of<uint32_t>(v); }},
    {"KeyboardID", Value::Kind::Number, [](D &d, V &v) { d.keyboard_id = number_of<uint32_t>(v); }},
};

// Matches the key exactly, including case. Null means the driver has no field for it, which is
// normal for keys such as "DeviceIcon".
const conversion_rule *conversion_for(std::string_view key) {
    for (const auto &rule : kConversions)
        if (key == rule.key)
            return &rule;
    return nullptr;
}

// The context of find_device_recharge: unique_id is the input, and the other fields mean something
// only once found is true.
struct recharge_search {
    int64_t unique_id;
    std::string device_key;
    int64_t rechargeable = 0;
    bool found = false;
};

// Returns 1 on a match to end the enumeration, otherwise 0 to go on with the next device.
int16_t find_device_recharge(const std::string &device_key, const Dictionary &device,
                             void *context) {
    auto *search = static_cast<recharge_search *>(context);
    const auto *id = device.find_as<Number>("UniqueID");
    // A number stored as floating point does not count as an id. The comparison is made in 64
    // bits, so a large unique_id is not cut down into a false match.
    if (!id || id->is_float() || id->get<int64_t>() != search->unique_id)
        return 0;
    search->device_key = device_key;
    search->rechargeable = 0;
    if (const auto *info = device.find_as<Dictionary>("Info"))
        if (const auto *r = info->find_as<Number>("Rechargeable"))
            search->rechargeable = r->get<int64_t>();
    search->found = true;
    return 1;
}

} // namespace

// The path is not cached anywhere else, so a change takes effect at the next dirt_bundle_create.
void set_dirt_host_bundle(std::optional<std::string> bundle_path) {
    host_bundle_override() = std::move(bundle_path);
}

std::optional<qd::cf::Bundle> dirt_bundle_create() {
    std::string host;
    if (host_bundle_override()) {
        host = *host_bundle_override();
    } else {
        auto main = qd::cf::Bundle::main();
        if (!main)
            return std::nullopt;
        host = main->path();
    }
    // The host's last path component is replaced by the database name: a host of "/Apps/Agent.app"
    // gives "/Apps/QDDevices.qddev".
    const std::string path =
        qd::cf::appending_path_component(qd::cf::deleting_last_path_component(host),
                                         std::string(kQDDevicesName) + "." + kQDDevicesType);
    auto bundle = qd::cf::Bundle::open(path);
    if (!bundle)
        return std::nullopt;
    return std::move(*bundle);
}

// A bad file costs only that file, while a non-zero callback result ends the whole walk. The order
// of resource_paths decides the order of devices, which sort_device_table later keeps among equal
// ids.
int16_t enumerate_qddevices(const qd::cf::Bundle &bundle, qddevice_callback callback,
                            void *context) {
    for (const std::string &path : bundle.resource_paths("plist")) {
        // Editors and copy tools leave ".name.plist" files behind; they are never devices.
        if (qd::cf::last_path_component(path).starts_with("."))
            continue;
        auto bytes = qd::cf::read_file_bytes(path);
        if (!bytes) {
            std::fprintf(
                stderr, "Quilldeck Background: Error %ld loading Device Property List: %s\n",
                static_cast<long>(bytes.status()), qd::cf::file_url_from_path(path).c_str());
            continue;
        }
        auto parsed = qd::cf::parse_plist(*bytes);
        if (!parsed) {
            std::fprintf(stderr, "Quilldeck Background: Invalid Device Property List: %s\n",
                         qd::cf::file_url_from_path(path).c_str());
            if (!parsed.error().message.empty())
                std::fprintf(stderr, "...Failed with the following error string: %s\n",
                             parsed.error().message.c_str());
            continue;
        }
        // A root that is not a dictionary is skipped without a message. The size includes the
        // "Version" entry, so a file at the limit of 255 holds at most 254 devices.
        const auto *file = parsed->as<Dictionary>();
        if (!file || file->size() < 1 || file->size() > 255)
            continue;
        const auto version = file->find_as<std::string>("Version");
        if (!version || *version != kQDDevicesVersion)
            continue;
        for (const auto &entry : *file) {
            if (entry.key == "Version")
                continue;
            const auto *device = entry.value.as<Dictionary>();
            if (!device)
                continue;
            // The key and the dictionary belong to the parsed file, which is destroyed at the end
            // of this round. A callback must copy whatever it wants to keep.
            if (const int16_t result = callback(entry.key, *device, context))
                return result;
        }
    }
    return 0;
}

qd_device_descriptor default_device_descriptor() {
    // The braces zero the whole record; just the fields with a non-zero default are set below.
    qd_device_descriptor d{};
    d.dev_type = 1;
    d.dev_kind = 1;
    d.button_count = 1;
    d.move_multiplier = 10;
    return d;
}

// Nested dictionaries are flattened into the same descriptor, and for plain fields the entry
// visited last wins: "ButtonCount" 3 followed by a nested 5 leaves 5. This differs from
// qd_device_find_key, which prefers the outer key.
int16_t convert_plist_to_dev_desc(qd_device_descriptor *descriptor, const Dictionary &device) {
    for (const auto &entry : device) {
        if (const auto *nested = entry.value.as<Dictionary>()) {
            convert_plist_to_dev_desc(descriptor, *nested);
            continue;
        }
        const conversion_rule *rule = conversion_for(entry.key);
        if (rule && entry.value.kind() == rule->kind)
            rule->apply(*descriptor, entry.value);
    }
    return 0;
}

int16_t device_descriptors_from_plist(const std::string &, const Dictionary &device,
                                      void *context) {
    auto *table = static_cast<qd_device_table *>(context);
    // Starting from fresh defaults keeps one device's values from leaking into the next.
    qd_device_descriptor descriptor = default_device_descriptor();
    convert_plist_to_dev_desc(&descriptor, device);
    try {
        table->push_back(descriptor);
    } catch (const std::bad_alloc &) {
        std::fputs("Quilldeck Background: Allocation error while expanding device descriptor "
                   "table\n",
                   stderr);
        // The exception is turned into a result code here. It stops the enumeration, and
        // device_properties_copy then drops the partly filled table.
        return QD_ERR_DEVICE_TABLE_ALLOCATION;
    }
    return 0;
}

void sort_device_table(qd_device_table &table) {
    // The same order as swapping neighbours until no id exceeds its predecessor's.
    std::stable_sort(table.begin(), table.end(),
                     [](const qd_device_descriptor &a, const qd_device_descriptor &b) {
                         // The comparison must stay strict, as std::stable_sort requires; with >=
                         // equal ids would break its ordering rules.
                         return a.unique_id > b.unique_id;
                     });
}

// A bundle without usable devices is not a failure: it gives an empty table, not an empty
// optional.
std::optional<qd_device_table> device_properties_copy(const qd::cf::Bundle &bundle) {
    qd_device_table table;
    if (enumerate_qddevices(bundle, device_descriptors_from_plist, &table) != 0)
        return std::nullopt;
    sort_device_table(table);
    return table;
}

int16_t setDeviceDescriptors() {
    const auto bundle = dirt_bundle_create();
    if (!bundle)
        return QD_ERR_NO_DEVICE_DATABASE;
    const auto table = device_properties_copy(*bundle);
    if (!table)
        return QD_ERR_NO_DEVICE_TABLE;
    // The driver takes a 16-bit count. Without the limit 40000 entries would arrive as -25536;
    // with it the surplus entries, those with the lowest ids, are left out.
    InitializeDriver(table->data(), static_cast<int16_t>(std::min<size_t>(table->size(), 32767)));
    return 0;
}

// Either output pointer may be null, and both targets stay untouched unless the device was found.
int16_t get_lobat_info_from_DIRT(int64_t unique_id, std::string *device_key,
                                 int64_t *rechargeable) {
    const auto bundle = dirt_bundle_create();
    if (!bundle)
        return -1;
    recharge_search search{unique_id, {}, 0, false};
    enumerate_qddevices(*bundle, find_device_recharge, &search);
    if (!search.found)
        return -1;
    if (device_key)
        *device_key = std::move(search.device_key);
    if (rechargeable)
        *rechargeable = search.rechargeable;
    return 0;
}

// The result points into the given dictionary and lives no longer than it does. It may be of any
// kind, so the caller has to test the type.
const Value *qd_device_find_key(const Dictionary &device, std::string_view key) {
    if (const Value *own = device.find(key))
        return own;
    for (const auto &entry : device)
        if (const auto *nested = entry.value.as<Dictionary>())
            if (const Value *found = qd_device_find_key(*nested, key))
                return found;
    return nullptr;
}

// Built once on the first call and kept for the life of the program, so callers may hold pointers
// to its elements.
const std::vector<qd_device_key_rule> &qd_device_key_rules() {
    static const std::vector<qd_device_key_rule> rules = [] {
        std::vector<qd_device_key_rule> out;
        for (const auto &rule : kConversions)
            out.push_back({rule.key, rule.kind});
        // Read by the low-battery alert, the pane and personagen rather than the driver.
        out.push_back({"Info", Value::Kind::Dictionary});
        out.push_back({"Rechargeable", Value::Kind::Number});
        out.push_back({"ButtonLayoutNib", Value::Kind::String});
        out.push_back({"HasWheelButton", Value::Kind::Boolean});
        out.push_back({"DeviceIcon", Value::Kind::String});
        out.push_back({"MouseReportID", std::nullopt});
        out.push_back({"KeyIdent", std::nullopt});
        out.push_back({"KeyBehavior", std::nullopt});
        return out;
    }();
    return rules;
}
