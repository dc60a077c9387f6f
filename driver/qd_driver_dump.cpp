// The daemon's state as an XML property list, for `qddriverctl dump`: UTF-8 throughout, the
// texts its clients gave in the system encoding converted, so that any XML parser reads it.
#include "qd_driver_state.h"

#include "qd_text.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qd::driver {

namespace {

// A text as an XML document can hold it. The C0 control characters other than tab and line
// feed cannot stand in XML at all (and a CR would be read as a line end): they are shown as
// their pictures, U+2400 to U+241F.
plist_t text(std::string_view utf8) {
    std::string shown;
    shown.reserve(utf8.size());
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || c == '\t' || c == '\n') {
            shown += c;
            continue;
        }
        shown += "\xE2\x90";
        shown += static_cast<char>(0x80 + byte);
    }
    return plist_new_string(shown.c_str());
}

// A text the driver keeps as its clients wrote it, in the system encoding.
plist_t driver_text(std::string_view bytes) {
    return text(cf::decode_text_lossy(bytes, cf::system_encoding()));
}

// The same, for a NUL-terminated field of the driver's records.
template <std::size_t N> plist_t driver_text(const char (&field)[N]) {
    return driver_text(std::string_view(field, strnlen(field, N)));
}

// The value goes out as its unsigned 64-bit pattern, so -1 would be handed on as
// 18446744073709551615. A field that can be negative has to be tested before it comes here, as
// dump_plist does with the active user.
plist_t integer(int64_t value) {
    return plist_new_uint(static_cast<uint64_t>(value));
}

// The length is passed separately, so zero bytes inside the data do not end it. The cast is there
// because the library takes plain char pointers.
plist_t data(const Bytes &bytes) {
    return plist_new_data(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

plist_t response_list(const ResponseTable &table) {
    plist_t list = plist_new_array();
    for (const auto &[key, response] : table) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "Button", integer(key_button(key)));
        const char *button = qd_button_name(key_button(key));
        plist_dict_set_item(entry, "ButtonName", text(button ? button : ""));
        plist_dict_set_item(entry, "Modifiers", integer(key_mods(key)));
        plist_dict_set_item(entry, "MenuIndex", integer(key_menu_index(key)));
        if (response.named) {
            plist_dict_set_item(entry, "Name", driver_text(response.info.name_str));
            plist_dict_set_item(entry, "ShortCut", integer(response.info.short_cut));
            plist_dict_set_item(entry, "Flags", integer(response.info.flags));
        }
        plist_t actions = plist_new_array();
        for (const act_item &item : response.actions) {
            plist_t a = plist_new_dict();
            plist_dict_set_item(a, "Act", integer(static_cast<uint16_t>(item.act)));
            plist_dict_set_item(a, "ActSeq", integer(item.act_seq));
            plist_dict_set_item(a, "Ch12", integer(act_item_ch12(item)));
            plist_dict_set_item(a, "Mods", integer(item.mods));
            plist_dict_set_item(a, "ExtraInfo", integer(item.extra_info));
            plist_array_append_item(actions, a);
        }
        plist_dict_set_item(entry, "Actions", actions);
        plist_array_append_item(list, entry);
    }
    return list;
}

// Property list dictionaries take only text keys, so the number becomes decimal text: entry 12 is
// stored under "12". Being a template, it serves the data items as well as the data spaces.
template <typename Table> plist_t numbered_data(const Table &table) {
    plist_t dict = plist_new_dict();
    for (const auto &[index, bytes] : table)
        plist_dict_set_item(dict, std::to_string(index).c_str(), data(bytes));
    return dict;
}

} // namespace

std::string DriverState::dump_plist() const {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "DriverVersion", integer(driver_version_));
    plist_dict_set_item(root, "DriverRevision", integer(driver_revision_));
    if (active_uid_ >= 0)
        plist_dict_set_item(root, "ActiveUser", integer(active_uid_));
    plist_dict_set_item(root, "InControlPanel", plist_new_bool(in_control_panel_));
    plist_dict_set_item(root, "EditedSet", integer(static_cast<int64_t>(edit_set_)));
    plist_dict_set_item(root, "FrontSet", integer(static_cast<int64_t>(play_set_)));

    plist_t sets = plist_new_array();
    for (const ApplicationSet &set : sets_) {
        plist_t s = plist_new_dict();
        plist_dict_set_item(s, "Label", driver_text(set.label));
        plist_dict_set_item(s, "ApplicationName", driver_text(set.app_name));
        plist_dict_set_item(s, "Responses", response_list(set.responses));
        plist_dict_set_item(s, "DataItems", numbered_data(set.items));
        plist_dict_set_item(s, "DataSpaces", numbered_data(set.spaces));
        plist_array_append_item(sets, s);
    }
    plist_dict_set_item(root, "ApplicationSets", sets);
    plist_dict_set_item(root, "GlobalResponses", response_list(global_responses_));
    plist_dict_set_item(root, "GlobalDataItems", numbered_data(global_items_));
    plist_dict_set_item(root, "GlobalDataSpaces", numbered_data(global_spaces_));

    plist_t cache = plist_new_dict();
    for (const auto &[slot, entry] : cache_) {
        plist_t c = plist_new_dict();
        plist_dict_set_item(c, "Label", driver_text(entry.label));
        plist_dict_set_item(c, "ApplicationName", driver_text(entry.app_name));
        plist_dict_set_item(c, "Data", data(entry.bytes));
        plist_dict_set_item(cache, std::to_string(slot).c_str(), c);
    }
    plist_dict_set_item(root, "CacheData", cache);

    plist_t devices = plist_new_array();
    for (const AttachedDevice &device : devices_) {
        const qd_device_descriptor *desc = descriptor_for(device.identity);
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "UniqueID", integer(desc ? desc->unique_id : 0));
        plist_dict_set_item(d, "HasWheel", plist_new_bool(desc && desc->has_wheel != 0));
        plist_dict_set_item(d, "Hardware", text(describe(device.identity)));
        plist_dict_set_item(d, "Personality", text(device.personality));
        plist_array_append_item(devices, d);
    }
    plist_dict_set_item(root, "Devices", devices);

    plist_t personalities = plist_new_array();
    for (const Personality &p : personalities_) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "PlugIn", text(p.plugin));
        plist_dict_set_item(d, "Name", text(p.name));
        plist_dict_set_item(d, "Bluetooth", plist_new_bool(p.bluetooth));
        if (p.bluetooth)
            plist_dict_set_item(d, "VendorIDSource", integer(p.vendor_id_source));
        plist_dict_set_item(d, "VendorID", integer(p.vendor));
        plist_dict_set_item(d, "ProductID", integer(p.product));
        if (p.interface_number)
            plist_dict_set_item(d, "InterfaceNumber", integer(*p.interface_number));
        plist_array_append_item(personalities, d);
    }
    plist_dict_set_item(root, "Personalities", personalities);

    plist_t descriptors = plist_new_array();
    for (const qd_device_descriptor &desc : descriptors_) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "UniqueID", integer(desc.unique_id));
        plist_dict_set_item(d, "VendorID", driver_text(desc.vendor_id));
        plist_dict_set_item(d, "ProductID", driver_text(desc.product_id));
        plist_dict_set_item(d, "ButtonCount", integer(desc.button_count));
        plist_dict_set_item(d, "HasWheel", plist_new_bool(desc.has_wheel != 0));
        plist_array_append_item(descriptors, d);
    }
    plist_dict_set_item(root, "DeviceDescriptors", descriptors);

    plist_t events = plist_new_array();
    for (const QueuedEvent &event : events_) {
        plist_t e = plist_new_dict();
        plist_dict_set_item(e, "Code", integer(event.code));
        plist_dict_set_item(e, "Data", data(event.data));
        plist_array_append_item(events, e);
    }
    plist_dict_set_item(root, "PendingEvents", events);
    plist_dict_set_item(root, "ADBID32FirmwareCalls", integer(adbid32_calls_));

    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    plist_free(root);
    return text;
}

} // namespace qd::driver
