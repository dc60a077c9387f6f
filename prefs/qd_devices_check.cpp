#include "qd_devices_check.h"

#include "qd_devices.h"
#include "qd_plist_file.h"
#include "qd_url.h"

#include <cctype>
#include <map>

using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

class checker {
public:
    checker(const qd::cf::Bundle &bundle, device_database_report &report,
            const std::vector<std::string> &picture_types)
        : bundle_(bundle), report_(report), picture_types_(picture_types) {}

    void check_file(const std::string &path) {
        // Set before anything can fail, because problem() puts it in front of every message.
        where_ = qd::cf::last_path_component(path);
        auto file = qd::cf::read_plist_dictionary(path);
        if (!file) {
            problem("not a property list dictionary: " + file.error().message);
            return;
        }
        // Counted only after a successful read, so an unreadable file adds a problem but no file.
        ++report_.files;
        const auto version = file->find_as<std::string>("Version");
        // A wrong version is reported and the checks go on, so one run shows the file's other
        // problems too.
        if (!version || *version != kQDDevicesVersion)
            problem(std::string("\"Version\" must be the string \"") + kQDDevicesVersion + "\"");
        std::size_t devices = 0;
        for (const auto &entry : *file) {
            if (entry.key == "Version")
                continue;
            // The local count takes in every entry except "Version", the report's count only
            // dictionaries. A file with one device and one stray string adds 1 to the report but
            // reaches 2 here, and gives two problems.
            ++devices;
            const auto *device = entry.value.as<Dictionary>();
            if (!device) {
                problem("\"" + entry.key + "\" is a " + entry.value.kind_name() +
                        ", not a device dictionary");
                continue;
            }
            ++report_.devices;
            check_device(entry.key, *device);
        }
        if (devices != 1)
            problem("holds " + std::to_string(devices) + " devices; every file holds one");
    }

private:
    void problem(const std::string &text) { report_.problems.push_back(where_ + ": " + text); }

    void check_device(const std::string &key, const Dictionary &device) {
        const std::string file = where_;
        where_ += " (" + key + ")";
        check_keys(device);
        check_hex_id(device, "VendorID");
        check_hex_id(device, "ProductID");
        check_unique_id(device);
        check_acceleration_class(device);
        check_name(key);
        check_bundle_files(device);
        where_ = file;
    }

    // Every key, nested ones included, is a device key of its declared kind.
    void check_keys(const Dictionary &dict) {
        for (const auto &entry : dict) {
            const qd_device_key_rule *rule = nullptr;
            for (const auto &r : qd_device_key_rules())
                if (entry.key == r.key)
                    rule = &r;
            if (!rule) {
                // An unknown name is accepted for a dictionary, since the conversion also descends
                // into nested dictionaries whatever they are called.
                if (!entry.value.is<Dictionary>())
                    problem("unknown key \"" + entry.key + "\"");
            } else if (rule->kind && entry.value.kind() != *rule->kind) {
                problem("\"" + entry.key + "\" is a " + entry.value.kind_name() + ", not a " +
                        kind_label(*rule->kind));
            }
            // Done even if the entry itself was of the wrong kind, so problems further down are
            // reported in the same run.
            if (const auto *nested = entry.value.as<Dictionary>())
                check_keys(*nested);
        }
    }

    // Names the kind a rule asks for, where there is no value whose kind_name() could be used.
    static const char *kind_label(Value::Kind kind) {
        switch (kind) {
        case Value::Kind::String:
            return "String";
        case Value::Kind::Number:
            return "Number";
        case Value::Kind::Boolean:
            return "Boolean";
        case Value::Kind::Data:
            return "Data";
        case Value::Kind::Date:
            return "Date";
        case Value::Kind::Array:
            return "Array";
        case Value::Kind::Dictionary:
            return "Dictionary";
        }
        return "?";
    }

    void check_hex_id(const Dictionary &device, const char *key) {
        const Value *value = qd_device_find_key(device, key);
        // A missing key and a value that is not a string end in the same message; check_keys
        // reports the wrong kind separately.
        const auto text = value ? value->as<std::string>() : std::nullopt;
        if (!text) {
            problem(std::string("no \"") + key + "\"");
            return;
        }
        // The length must be exactly 4, so "46D" fails while "046d" and "046D" pass.
        bool hex = text->size() == 4;
        for (char c : *text)
            hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (!hex)
            problem(std::string("\"") + key + "\" \"" + *text + "\" is not 4 hexadecimal digits");
    }

    void check_unique_id(const Dictionary &device) {
        const Value *value = qd_device_find_key(device, "UniqueID");
        const auto *number = value ? value->as<Number>() : nullptr;
        const auto id = number ? number->exact<uint32_t>() : std::nullopt;
        if (!id || *id == 0) {
            problem("\"UniqueID\" must be a positive 32-bit number");
            return;
        }
        // emplace keeps the first holder of an id. If three devices share 7, the second and the
        // third are both reported against the first.
        const auto [it, inserted] = unique_ids_.emplace(*id, where_);
        if (!inserted)
            problem("\"UniqueID\" " + std::to_string(*id) + " is also used by " + it->second);
    }

    // The pane takes the number as the class itself (1 to 5); any other one silently falls to
    // the eight-button trackball's.
    void check_acceleration_class(const Dictionary &device) {
        const Value *value = qd_device_find_key(device, "AccelerationTableIndex");
        const auto *number = value ? value->as<Number>() : nullptr;
        const auto index = number ? number->exact<int16_t>() : std::nullopt;
        if (value != nullptr && (!index || *index < 1 || *index > 5))
            problem("\"AccelerationTableIndex\" must be an acceleration class from 1 to 5");
    }

    // The pane shows the device key's "InfoPlist" string up to its first "@", looked up again.
    void check_name(const std::string &key) {
        const auto token = bundle_.find_localized_string(key, "InfoPlist");
        if (!token) {
            problem("not named in the \"InfoPlist\" strings table");
            return;
        }
        // "abc@x" leads to the name key "abc". Without an "@" find gives npos and the whole token
        // is used.
        const std::string name_key = token->substr(0, token->find('@'));
        const auto name = bundle_.find_localized_string(name_key, "InfoPlist");
        if (!name || name->empty())
            problem("the name \"" + name_key + "\" is missing from the \"InfoPlist\" table");
    }

    // The layout and the picture a device names ship in the bundle beside it.
    void check_bundle_files(const Dictionary &device) {
        // The layout is optional: a device without the key, or with a value of another kind, gets
        // no message here.
        const Value *nib = qd_device_find_key(device, "ButtonLayoutNib");
        if (const auto name = nib ? nib->as<std::string>() : std::nullopt) {
            if (!bundle_.resource_path(*name, "ui"))
                problem("the button layout \"" + *name + ".ui\" is not in the bundle");
        }
        const Value *icon = qd_device_find_key(device, "DeviceIcon");
        if (const auto file = icon ? icon->as<std::string>() : std::nullopt) {
            // Drops the last extension, so "mouse.v2.tiff" becomes "mouse.v2", and then tries the
            // base name with each allowed type. One hit is enough, but an empty list of types
            // makes any named picture a problem.
            const std::string base = file->substr(0, file->rfind('.'));
            bool found = false;
            for (const std::string &type : picture_types_)
                found = found || bundle_.resource_path(base, type).has_value();
            if (!found)
                problem("the picture \"" + *file + "\" is not in the bundle");
        }
    }

    const qd::cf::Bundle &bundle_;
    device_database_report &report_;
    const std::vector<std::string> &picture_types_;
    std::string where_;
    std::map<uint32_t, std::string> unique_ids_;
};

} // namespace

device_database_report check_device_database(const qd::cf::Bundle &bundle,
                                             const std::vector<std::string> &picture_types) {
    device_database_report report;
    checker check(bundle, report, picture_types);
    for (const std::string &path : bundle.resource_paths("plist"))
        if (!qd::cf::last_path_component(path).starts_with("."))
            check.check_file(path);
    // Without this an empty bundle would return no problems and look like a good one.
    if (report.devices == 0)
        report.problems.push_back("the database holds no device");
    return report;
}
