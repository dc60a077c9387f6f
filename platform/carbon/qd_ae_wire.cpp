// The wire form of an event between processes of one session (same machine, so native byte
// order). An event: "QDAE", u16 version, u32 class, u32 ID, i16 return ID, i32 transaction ID,
// target descriptor, parameter record. A descriptor: u32 type, then for 'list' and 'reco' a
// u32 count and the entries ('reco' entries lead with their u32 keyword), else u32 size and
// the bytes.
#include "qd_apple_events.h"

#include <cstring>

namespace qd::carbon {

namespace {

constexpr std::uint32_t kMagic = four_cc("QDAE");
constexpr std::uint16_t kVersion = 1;
constexpr int kMaxDepth = 32;

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t> &out) : out_(out) {}
    template <typename T> void put(T value) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(&value);
        out_.insert(out_.end(), p, p + sizeof value);
    }
    void put_bytes(const std::vector<std::uint8_t> &bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

private:
    std::vector<std::uint8_t> &out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    template <typename T> bool get(T &value) {
        if (in_.size() - pos_ < sizeof value)
            return false;
        std::memcpy(&value, in_.data() + pos_, sizeof value);
        pos_ += sizeof value;
        return true;
    }
    bool get_bytes(std::size_t size, std::vector<std::uint8_t> &out) {
        if (in_.size() - pos_ < size)
            return false;
        out.assign(in_.begin() + std::ptrdiff_t(pos_), in_.begin() + std::ptrdiff_t(pos_ + size));
        pos_ += size;
        return true;
    }
    std::size_t remaining() const { return in_.size() - pos_; }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

} // namespace

struct AEWire {
    static void write(Writer &w, const AEDesc &desc) {
        w.put(desc.type_);
        if (desc.is_list() || desc.is_record()) {
            w.put(std::uint32_t(desc.entries_.size()));
            for (const auto &[keyword, item] : desc.entries_) {
                if (desc.is_record())
                    w.put(keyword);
                write(w, item);
            }
            return;
        }
        w.put(std::uint32_t(desc.data_.size()));
        w.put_bytes(desc.data_);
    }

    static bool read(Reader &r, AEDesc &desc, int depth) {
        if (depth > kMaxDepth)
            return false;
        DescType type;
        std::uint32_t count;
        if (!r.get(type) || !r.get(count))
            return false;
        desc = AEDesc();
        desc.type_ = type;
        if (type != typeAEList && type != typeAERecord)
            return r.get_bytes(count, desc.data_);
        // Every entry takes at least 8 bytes, so a count beyond that is a lie, not a reason
        // to reserve memory.
        if (count > r.remaining() / 8)
            return false;
        desc.entries_.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            AEKeyword keyword = 0;
            if (type == typeAERecord && !r.get(keyword))
                return false;
            AEDesc item;
            if (!read(r, item, depth + 1))
                return false;
            desc.entries_.emplace_back(keyword, std::move(item));
        }
        return true;
    }

    static std::vector<std::uint8_t> flatten(const AppleEvent &event) {
        std::vector<std::uint8_t> out;
        out.reserve(64);
        Writer w(out);
        w.put(kMagic);
        w.put(kVersion);
        w.put(event.event_class_);
        w.put(event.event_id_);
        w.put(event.return_id_);
        w.put(event.transaction_id_);
        write(w, event.target_);
        write(w, event.parameters_);
        return out;
    }

    static OSErr unflatten(std::span<const std::uint8_t> bytes, AppleEvent &out) {
        Reader r(bytes);
        std::uint32_t magic;
        std::uint16_t version;
        AppleEvent event;
        if (!r.get(magic) || magic != kMagic || !r.get(version) || version != kVersion)
            return errAECorruptData;
        if (!r.get(event.event_class_) || !r.get(event.event_id_) || !r.get(event.return_id_) ||
            !r.get(event.transaction_id_))
            return errAECorruptData;
        if (!read(r, event.target_, 0) || !read(r, event.parameters_, 0) ||
            !event.parameters_.is_record() || r.remaining() != 0)
            return errAECorruptData;
        out = std::move(event);
        return noErr;
    }
};

std::vector<std::uint8_t> AppleEvent::flatten() const {
    return AEWire::flatten(*this);
}

OSErr AppleEvent::unflatten(std::span<const std::uint8_t> bytes, AppleEvent &out) {
    return AEWire::unflatten(bytes, out);
}

} // namespace qd::carbon
