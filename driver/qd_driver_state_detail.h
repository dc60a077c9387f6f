// Pieces the request decoder and playback share: bounded reading of request data, reply
// building and the small questions about actions that both ask. Private to the driver.
#pragma once

#include "qd_driver_state.h"
#include "qd_transfer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qd::driver::detail {

// Bounds-checked reading of request data.
class Reader {
public:
    Reader(const uint8_t *data, uint32_t length) : data_(data), length_(length) {}
    template <typename T> bool get(T &value) {
        if (length_ - offset_ < sizeof(T))
            return false;
        std::memcpy(&value, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        return true;
    }
    const uint8_t *here() const { return data_ + offset_; }
    uint32_t remaining() const { return length_ - offset_; }
    void skip(uint32_t n) { offset_ += std::min(n, remaining()); }

private:
    const uint8_t *data_;
    uint32_t length_;
    uint32_t offset_ = 0;
};

// The preamble of every request: the fixed fields it opens with. A request too short for
// them is malformed, and so is one with bytes after them when nothing may follow (read_all).
template <typename... Fields>
bool read_fields(Reader &in, DriverState::Reply &r, Fields &...fields) {
    if ((in.get(fields) && ...))
        return true;
    r.result = kErrMalformed;
    return false;
}
template <typename... Fields> bool read_all(Reader &in, DriverState::Reply &r, Fields &...fields) {
    if ((in.get(fields) && ...) && in.remaining() == 0)
        return true;
    r.result = kErrMalformed;
    return false;
}

// What an item holds before anybody wrote it: working values where a driver that just
// started has them (acceleration tables a pointer moves well with, scrolling of three lines
// a step, clockwise up, as the factory settings have it), zeros elsewhere.
Bytes initial_item(bool global, int index, size_t length);

template <typename T> void put(Bytes &out, const T &value) {
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// A transfer block written in place at the end of out: open_block leaves room for its
// length, close_block fills the length in and appends the checksum.
inline size_t open_block(Bytes &out) {
    const size_t start = out.size();
    out.resize(start + sizeof(uint32_t));
    return start;
}
inline void close_block(Bytes &out, size_t start) {
    out.resize(out.size() + sizeof(uint16_t));
    const auto length = static_cast<uint32_t>(out.size() - start);
    std::memcpy(out.data() + start, &length, sizeof length);
    const uint16_t checksum = QDTransferChecksum(out.data() + start, length);
    std::memcpy(out.data() + out.size() - sizeof checksum, &checksum, sizeof checksum);
}

inline bool uses_data_space(int16_t act) {
    return act == QD_ACT_LAUNCH_URL || act == QD_ACT_LAUNCH_FILE || act == QD_ACT_PASTE_TEXT;
}

// The single pop-up menu action of a menu response, or null.
inline const act_item *menu_action(const StoredResponse &response) {
    for (const act_item &item : response.actions)
        if (item.act == QD_ACT_POPUP_MENU)
            return &item;
    return nullptr;
}

// Splits data made of NUL-terminated strings; false unless it is exactly `count` strings.
inline bool split_strings(const uint8_t *d, uint32_t n, size_t count,
                          std::vector<std::string> &out) {
    out.clear();
    if (n == 0 || d[n - 1] != 0)
        return false;
    const char *p = reinterpret_cast<const char *>(d);
    const char *end = p + n;
    while (p < end) {
        size_t len = strnlen(p, end - p);
        out.emplace_back(p, len);
        p += len + 1;
    }
    return out.size() == count;
}

} // namespace qd::driver::detail
