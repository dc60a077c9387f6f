// The daemon's state as an XML property list, for `qddriverctl dump`.
#include "qd_driver_state.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qd::driver {

namespace {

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

// One dictionary per table entry. The packed key is split back into button, modifiers and menu
// index; index 0 is the response of the button itself, and indexes from 1 up are the items of its
// pop-up menu.
plist_t response_list(const ResponseTable &table) {
    plist_t list = plist_new_array();
    for (const auto &[key, response] : table) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "Button", integer(key_button(key)));
        plist_dict_set_item(entry, "ButtonName", plist_new_string(qd_button_name(key_button(key))));
        plist_dict_set_item(entry, "Modifiers", integer(key_mods(key)));
        plist_dict_set_item(entry, "MenuIndex", integer(key_menu_index(key)));
        // The three menu keys are written only for a named response, so a reader can tell a
        // response without a name from one whose name is an empty text.
        if (response.named) {
            plist_dict_set_item(entry, "Name", plist_new_string(response.info.name_str));
            plist_dict_set_item(entry, "ShortCut", integer(response.info.short_cut));
            plist_dict_set_item(entry, "Flags", integer(response.info.flags));
        }
        // Steps are listed in stored order. Playback picks them by "ActSeq" and keeps this order
        // among steps of equal "ActSeq", so sorting them here would misstate what a press does.
        plist_t actions = plist_new_array();
        for (const act_item &item : response.actions) {
            plist_t a = plist_new_dict();
            // Going through uint16_t keeps the number between 0 and 65535 even if the action code
            // has its top bit set.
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

// Builds one tree below root and turns it into text. Setting or appending a node hands it over to
// its parent, so no child is freed on its own and the single plist_free(root) at the end releases
// them all. The method is const: a dump leaves the state as it was.
std::string DriverState::dump_plist() const {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "DriverVersion", integer(driver_version_));
    plist_dict_set_item(root, "DriverRevision", integer(driver_revision_));
    // Left out while negative, because integer() would turn it into a huge unsigned number.
    if (active_uid_ >= 0)
        plist_dict_set_item(root, "ActiveUser", integer(active_uid_));
    plist_dict_set_item(root, "InControlPanel", plist_new_bool(in_control_panel_));
    // Both numbers are positions in the "ApplicationSets" array written below, which therefore has
    // to keep the order of sets_. Position 0 is the set labelled "Default".
    plist_dict_set_item(root, "EditedSet", integer(static_cast<int64_t>(edit_set_)));
    plist_dict_set_item(root, "FrontSet", integer(static_cast<int64_t>(play_set_)));

    plist_t sets = plist_new_array();
    for (const ApplicationSet &set : sets_) {
        plist_t s = plist_new_dict();
        plist_dict_set_item(s, "Label", plist_new_string(set.label.c_str()));
        plist_dict_set_item(s, "ApplicationName", plist_new_string(set.app_name.c_str()));
        plist_dict_set_item(s, "Responses", response_list(set.responses));
        plist_dict_set_item(s, "DataItems", numbered_data(set.items));
        plist_dict_set_item(s, "DataSpaces", numbered_data(set.spaces));
        plist_array_append_item(sets, s);
    }
    plist_dict_set_item(root, "ApplicationSets", sets);
    // Responses of preset buttons are kept here and not in the sets, so the full picture of an
    // application needs its own set together with the global tables.
    plist_dict_set_item(root, "GlobalResponses", response_list(global_responses_));
    plist_dict_set_item(root, "GlobalDataItems", numbered_data(global_items_));
    plist_dict_set_item(root, "GlobalDataSpaces", numbered_data(global_spaces_));

    // A dictionary keyed by slot number, not an array, so that unused slots leave no gap to fill
    // and a slot keeps its number.
    plist_t cache = plist_new_dict();
    for (const auto &[slot, entry] : cache_) {
        plist_t c = plist_new_dict();
        plist_dict_set_item(c, "Label", plist_new_string(entry.label.c_str()));
        plist_dict_set_item(c, "ApplicationName", plist_new_string(entry.app_name.c_str()));
        plist_dict_set_item(c, "Data", data(entry.bytes));
        plist_dict_set_item(cache, std::to_string(slot).c_str(), c);
    }
    plist_dict_set_item(root, "CacheData", cache);

    plist_t devices = plist_new_array();
    for (const AttachedDevice &device : devices_) {
        // The descriptor is looked up by hardware identity and may be missing. The device is still
        // listed then, with "UniqueID" 0 and no wheel; detach_device uses the same 0 for such a
        // device.
        const qd_device_descriptor *desc = descriptor_for(device.identity);
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "UniqueID", integer(desc ? desc->unique_id : 0));
        plist_dict_set_item(d, "HasWheel", plist_new_bool(desc && desc->has_wheel != 0));
        plist_dict_set_item(d, "Hardware", plist_new_string(describe(device.identity).c_str()));
        plist_dict_set_item(d, "Personality", plist_new_string(device.personality.c_str()));
        plist_array_append_item(devices, d);
    }
    plist_dict_set_item(root, "Devices", devices);

    plist_t personalities = plist_new_array();
    for (const Personality &p : personalities_) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "PlugIn", plist_new_string(p.plugin.c_str()));
        plist_dict_set_item(d, "Name", plist_new_string(p.name.c_str()));
        plist_dict_set_item(d, "Bluetooth", plist_new_bool(p.bluetooth));
        // Written for Bluetooth personalities only, since a USB personality leaves the field at 0
        // and is matched without it.
        if (p.bluetooth)
            plist_dict_set_item(d, "VendorIDSource", integer(p.vendor_id_source));
        plist_dict_set_item(d, "VendorID", integer(p.vendor));
        plist_dict_set_item(d, "ProductID", integer(p.product));
        // A missing key means that the personality takes any interface; writing 0 instead would
        // read as a match for interface 0 alone.
        if (p.interface_number)
            plist_dict_set_item(d, "InterfaceNumber", integer(*p.interface_number));
        plist_array_append_item(personalities, d);
    }
    plist_dict_set_item(root, "Personalities", personalities);

    plist_t descriptors = plist_new_array();
    for (const qd_device_descriptor &desc : descriptors_) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "UniqueID", integer(desc.unique_id));
        // The id fields are fixed-width text that may fill all ten characters without a closing
        // zero. strnlen stops at ten, and the temporary string supplies the zero that
        // plist_new_string needs. The ids stay text here, while "Personalities" gives them as
        // numbers.
        plist_dict_set_item(
            d, "VendorID",
            plist_new_string(std::string(desc.vendor_id, strnlen(desc.vendor_id, 10)).c_str()));
        plist_dict_set_item(
            d, "ProductID",
            plist_new_string(std::string(desc.product_id, strnlen(desc.product_id, 10)).c_str()));
        plist_dict_set_item(d, "ButtonCount", integer(desc.button_count));
        plist_dict_set_item(d, "HasWheel", plist_new_bool(desc.has_wheel != 0));
        plist_array_append_item(descriptors, d);
    }
    plist_dict_set_item(root, "DeviceDescriptors", descriptors);

    // The events are only copied into the dump; they stay queued for their client.
    plist_t events = plist_new_array();
    for (const QueuedEvent &event : events_) {
        plist_t e = plist_new_dict();
        plist_dict_set_item(e, "Code", integer(event.code));
        plist_dict_set_item(e, "Data", data(event.data));
        plist_array_append_item(events, e);
    }
    plist_dict_set_item(root, "PendingEvents", events);
    plist_dict_set_item(root, "ADBID32FirmwareCalls", integer(adbid32_calls_));

    // xml stays null when the conversion yields nothing, and the result is then an empty string.
    // Otherwise the text is copied into the string before the library's buffer and the tree are
    // released.
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    plist_free(root);
    return text;
}

} // namespace qd::driver
