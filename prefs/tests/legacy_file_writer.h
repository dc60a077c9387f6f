// Legacy preference files built field by field, as the earlier versions wrote them (host byte
// order): "200" files with data spaces and application sets, "100" / "101" files and the
// headerless oldest one with their buttons.
#pragma once

#include "qd_driver_api.h"
#include "qd_legacy_prefs.h"
#include "qd_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qd::prefs_test {

inline action_list_info name(const std::string &text, uint16_t flags = 0,
                             uint8_t short_cut = 0xFF) {
    action_list_info info{};
    std::strncpy(info.name_str, text.c_str(), sizeof info.name_str - 1);
    info.short_cut = short_cut;
    info.flags = flags;
    return info;
}

struct legacy_space {
    uint16_t index;
    std::string bytes;
};
struct legacy_set {
    std::string label, app_name, settings;
};

class LegacyWriter {
public:
    template <class T> LegacyWriter &put(const T &value) {
        out_.append(reinterpret_cast<const char *>(&value), sizeof value);
        return *this;
    }
    LegacyWriter &text(const std::string &s) {
        out_ += s;
        return *this;
    }
    LegacyWriter &fixed(const std::string &s, std::size_t size) {
        std::string field = s;
        field.resize(size, '\0');
        return text(field);
    }
    LegacyWriter &accel(uint8_t level) { return put(level).put(uint8_t{9}).put(uint8_t{9}); }
    LegacyWriter &spaces(const std::vector<legacy_space> &spaces) {
        std::size_t largest = 0;
        for (const auto &s : spaces)
            largest = std::max(largest, s.bytes.size());
        put(static_cast<uint16_t>(spaces.size())).put(static_cast<uint16_t>(largest));
        for (const auto &s : spaces)
            put(static_cast<uint16_t>(s.bytes.size())).put(s.index).text(s.bytes);
        return *this;
    }
    const std::string &bytes() const { return out_; }

private:
    std::string out_;
};

// One button of a "100", "101" or headerless file.
struct legacy_button {
    std::vector<act_item> actions;
    std::vector<action_list_info> names;
};

// A "100" / "101" file (header given) or a headerless one; buttons beyond those given are empty.
inline std::string button_file(const char *header, int buttons, std::vector<legacy_button> given,
                               const std::vector<legacy_space> &spaces, const std::string &block,
                               const std::string &chording) {
    given.resize(static_cast<std::size_t>(buttons));
    LegacyWriter w;
    if (header)
        w.text(header);
    w.accel(4);
    for (const auto &b : given)
        w.put(static_cast<uint16_t>(b.actions.size()));
    for (const auto &b : given)
        for (const auto &a : b.actions)
            w.put(a);
    for (const auto &b : given)
        w.put(static_cast<uint16_t>(b.names.size()));
    for (const auto &b : given)
        for (const auto &n : b.names)
            w.put(n);
    w.spaces(spaces).text(block).text(chording);
    return w.bytes();
}

inline std::string format_200_file(uint8_t level, const std::string &chording,
                                   const std::vector<legacy_space> &spaces,
                                   const std::vector<legacy_set> &sets) {
    LegacyWriter w;
    w.text("200").accel(level).text(chording).spaces(spaces);
    for (const auto &s : sets)
        w.fixed(s.label, 32)
            .fixed(s.app_name, 128)
            .put(static_cast<uint32_t>(s.settings.size()))
            .text(s.settings);
    return w.bytes();
}

inline const std::string kChording("\x07\x00\x00\x00", 4);

// The bytes of a data space as the driver holds them, or "<none>" when it has none: what a
// reader loaded from a file's data spaces.
inline std::string data_space_bytes(int16_t index) {
    const int16_t size = GetDataSize(index);
    if (size <= 0)
        return "<none>";
    std::string bytes(static_cast<std::size_t>(size), '\0');
    QDAccessData(index, static_cast<uint16_t>(size), 1, bytes.data(), bytes.size());
    return bytes;
}

} // namespace qd::prefs_test
