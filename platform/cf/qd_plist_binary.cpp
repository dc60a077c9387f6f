// How deeply a file nests its containers, found without recursion before anything that
// recurses (libplist's binary reader, the conversion of its trees, the checks and copies of
// values) sees the file; and a reader of binary files in the forms writers make.
#include "qd_plist_nodes.h"
#include "qd_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qd::cf::detail {

namespace {

bool starts(std::string_view text, std::size_t at, std::string_view with) {
    return text.compare(at, with.size(), with) == 0;
}

// The position after the first `end` at or after `from`, or npos.
std::size_t past(std::string_view text, std::size_t from, std::string_view end) {
    const std::size_t found = text.find(end, from);
    return found == std::string_view::npos ? found : found + end.size();
}

} // namespace

bool xml_nests_too_deep(std::string_view bytes) {
    unsigned depth = 0;
    for (std::size_t at = bytes.find('<'); at != std::string_view::npos; at = bytes.find('<', at)) {
        std::size_t next;
        if (starts(bytes, at, "<!--"))
            next = past(bytes, at + 4, "-->");
        else if (starts(bytes, at, "<![CDATA["))
            next = past(bytes, at + 9, "]]>");
        else if (starts(bytes, at, "<?"))
            next = past(bytes, at + 2, "?>");
        else if (starts(bytes, at, "<!")) {
            // A declaration, with its internal subset in brackets when it has one.
            const std::size_t close = bytes.find('>', at);
            const std::size_t bracket = bytes.find('[', at);
            next = bracket < close ? past(bytes, bracket, "]") : close;
            if (next != std::string_view::npos)
                next = past(bytes, next, ">");
        } else if (starts(bytes, at, "</array") || starts(bytes, at, "</dict")) {
            depth -= depth > 0;
            next = at + 2;
        } else if (starts(bytes, at, "<array") || starts(bytes, at, "<dict")) {
            const std::size_t name_end = at + (bytes[at + 1] == 'a' ? 6 : 5);
            const std::size_t close = bytes.find('>', name_end);
            if (close == std::string_view::npos)
                return false; // truncated: libplist says so
            const char after = bytes[name_end];
            const bool container = after == '>' || after == '/' || after == ' ' || after == '\t' ||
                                   after == '\n' || after == '\r';
            if (container && bytes[close - 1] != '/' && ++depth > kMaxNesting)
                return true;
            next = close + 1;
        } else {
            next = at + 1;
        }
        if (next == std::string_view::npos)
            return false;
        at = next;
    }
    return false;
}

namespace {

// The parts of a binary property list the walk needs: big-endian integers of 1 to 8 bytes,
// the trailer's sizes and the offset table.
class BinaryTable {
public:
    explicit BinaryTable(std::string_view bytes) : bytes_(bytes) {}

    bool read_trailer() {
        constexpr std::size_t kHeader = 8, kTrailer = 32;
        if (bytes_.size() < kHeader + kTrailer)
            return false;
        const std::size_t trailer = bytes_.size() - kTrailer;
        offset_size_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        ref_size_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        objects_ = number(trailer + 8, 8);
        top_ = number(trailer + 16, 8);
        table_ = number(trailer + 24, 8);
        end_ = trailer;
        return offset_size_ >= 1 && offset_size_ <= 8 && ref_size_ >= 1 && ref_size_ <= 8 &&
               objects_ > 0 && top_ < objects_ && table_ >= kHeader && table_ < end_ &&
               objects_ <= (end_ - table_) / offset_size_;
    }

    std::uint64_t objects() const { return objects_; }
    std::uint64_t top() const { return top_; }

    // What the walk needs of one object: whether it is a container and the references it
    // holds (keys and values of a dictionary alike), or whether it is text holding a NUL
    // character. False when the object does not lie within the file.
    struct Object {
        bool container = false, nul_text = false;
        std::size_t first = 0; // the references
        std::uint64_t count = 0;
    };
    bool object(std::uint64_t index, Object &out) const {
        const std::uint64_t at = number(table_ + index * offset_size_, offset_size_);
        if (at < 8 || at >= table_)
            return false;
        const auto marker = static_cast<unsigned char>(bytes_[at]);
        const unsigned type = marker >> 4;
        out = Object{};
        out.container = type == 0xA || type == 0xC || type == 0xD;
        const bool ascii = type == 0x5, utf16 = type == 0x6;
        if (!out.container && !ascii && !utf16)
            return true;
        std::uint64_t p = at + 1, n = 0;
        if (!length(marker, p, n))
            return false;
        const std::uint64_t room = table_ - p;
        if (ascii || utf16) {
            const unsigned unit = utf16 ? 2 : 1;
            if (n > room / unit)
                return false;
            for (std::uint64_t i = 0; i < n && !out.nul_text; ++i)
                out.nul_text = number(p + i * unit, unit) == 0;
            return true;
        }
        const std::uint64_t refs = type == 0xD ? 2 : 1;
        if (n > room / ref_size_ / refs)
            return false;
        out.first = static_cast<std::size_t>(p);
        out.count = n * refs;
        return true;
    }
    std::uint64_t reference(std::size_t first, std::uint64_t i) const {
        return number(first + i * ref_size_, ref_size_);
    }

    // Where an object starts, or 0 when that lies outside the objects.
    std::uint64_t start(std::uint64_t index) const {
        const std::uint64_t at = number(table_ + index * offset_size_, offset_size_);
        return at < 8 || at >= table_ ? 0 : at;
    }
    // The length in an object's marker, or in the integer after it (p is then moved past).
    bool length(unsigned char marker, std::uint64_t &p, std::uint64_t &n) const {
        n = marker & 0x0F;
        if (n != 0x0F)
            return true;
        if (p >= table_)
            return false;
        const auto size_marker = static_cast<unsigned char>(bytes_[p]);
        const unsigned width = 1u << (size_marker & 0x0F);
        if ((size_marker >> 4) != 0x1 || width > 8 || p + 1 + width > table_)
            return false;
        n = number(p + 1, width);
        p += 1 + width;
        return true;
    }
    // Whether `count` bytes from `at` lie before the offset table.
    bool fits(std::uint64_t at, std::uint64_t count) const {
        return at <= table_ && count <= table_ - at;
    }
    std::uint64_t number(std::uint64_t at, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = v << 8 | static_cast<unsigned char>(bytes_[at + i]);
        return v;
    }
    std::string_view bytes(std::uint64_t at, std::uint64_t count) const {
        return bytes_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count));
    }
    unsigned ref_size() const { return ref_size_; }

private:
    std::string_view bytes_;
    unsigned offset_size_ = 0, ref_size_ = 0;
    std::uint64_t objects_ = 0, top_ = 0, table_ = 0, end_ = 0;
};

} // namespace

BinaryCheck check_binary(std::string_view bytes) {
    BinaryTable table(bytes);
    if (!table.read_trailer())
        return BinaryCheck::broken;
    // Depth first from the top object, on a stack of our own, each object walked once. For an
    // object walked, levels[] keeps how many containers it holds down its deepest path (itself
    // included, 0 for a scalar) and unfolded[] how many nodes libplist makes of it, which
    // counts an object again for every reference to it; an object reached again while it is
    // still on the stack holds itself.
    constexpr std::uint32_t kUnseen = UINT32_MAX, kOnStack = UINT32_MAX - 1;
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;
    const auto objects = static_cast<std::size_t>(table.objects());
    std::vector<std::uint32_t> levels(objects, kUnseen);
    std::vector<std::uint64_t> unfolded(objects, 0);
    struct Step {
        std::uint64_t index;
        BinaryTable::Object object;
        std::uint64_t next = 0;
        std::uint32_t deepest_child = 0; // levels of the deepest child so far
        std::uint64_t unfolded = 1;
    };
    std::vector<Step> stack;
    std::uint64_t references = 0;
    // Walks into an object; false when it does not lie within the file.
    BinaryCheck problem = BinaryCheck::ok;
    const auto enter = [&](std::uint64_t index) {
        BinaryTable::Object object;
        if (!table.object(index, object)) {
            problem = BinaryCheck::broken;
            return;
        }
        if (object.nul_text) {
            problem = BinaryCheck::holds_nul;
            return;
        }
        if (!object.container) {
            levels[index] = 0;
            unfolded[index] = 1;
            return;
        }
        references += object.count;
        levels[index] = kOnStack;
        stack.push_back(Step{index, object});
    };
    // What a parent learns of a child walked.
    const auto add_child = [&](std::uint64_t child) {
        Step &parent = stack.back();
        if (levels[child] > parent.deepest_child)
            parent.deepest_child = levels[child];
        parent.unfolded = std::min(parent.unfolded + unfolded[child], kSaturated);
    };
    enter(table.top());
    while (problem == BinaryCheck::ok && !stack.empty()) {
        if (stack.size() > kMaxNesting)
            return BinaryCheck::too_deep;
        Step &step = stack.back();
        if (step.next == step.object.count) {
            const std::uint64_t done = step.index;
            levels[done] = step.deepest_child + 1;
            unfolded[done] = step.unfolded;
            stack.pop_back();
            if (!stack.empty())
                add_child(done);
            continue;
        }
        const std::uint64_t child = table.reference(step.object.first, step.next++);
        if (child >= table.objects() || levels[child] == kOnStack)
            return BinaryCheck::broken;
        if (levels[child] == kUnseen) {
            enter(child);
            if (problem != BinaryCheck::ok || levels[child] == kOnStack)
                continue;
        }
        if (stack.size() + levels[child] > kMaxNesting)
            return BinaryCheck::too_deep;
        add_child(child);
    }
    if (problem != BinaryCheck::ok)
        return problem;
    // A file of ours unfolds to about one node per reference; objects shared over and over
    // (each level of arrays holding the next twice) unfold to more than memory holds.
    const std::uint64_t top = unfolded[static_cast<std::size_t>(table.top())];
    return top > 2 * references + kUnfoldedAllowance ? BinaryCheck::too_many : BinaryCheck::ok;
}

namespace {

// The values of a binary file that check_binary has passed, read as libplist reads them. Any
// object of a kind or form it is not sure of (sets, identifiers, integers of 16 bytes, dates
// outside 32-bit seconds or before 2001 with a fraction, lone surrogates, empty UTF-16 text,
// text that is not UTF-8, keys that are not text) makes it give up, and libplist reads the
// file.
class BinaryReader {
public:
    explicit BinaryReader(const BinaryTable &table) : table_(table) {}

    bool value(std::uint64_t index, Value &out) {
        const std::uint64_t at = table_.start(index);
        if (at == 0)
            return false;
        const auto marker = static_cast<unsigned char>(table_.bytes(at, 1)[0]);
        const unsigned type = marker >> 4, low = marker & 0x0F;
        std::uint64_t p = at + 1;
        switch (type) {
        case 0x0:
            if (low != 0x8 && low != 0x9)
                return false;
            out = Value(low == 0x9);
            return true;
        case 0x1: {
            const unsigned width = 1u << low;
            if (low > 3 || !table_.fits(p, width))
                return false;
            out = Access::file_integer(table_.number(p, width), false);
            return true;
        }
        case 0x2: {
            if ((low != 2 && low != 3) || !table_.fits(p, 1u << low))
                return false;
            out = Value(real(p, low));
            return true;
        }
        case 0x3: {
            if (low != 3 || !table_.fits(p, 8))
                return false;
            // libplist keeps whole seconds and microseconds, each cut toward zero; what it makes
            // of a fraction before 2001 is its own.
            const double seconds = real(p, 3);
            if (!(std::fabs(seconds) < 2147483647.0))
                return false;
            const auto whole = static_cast<long>(seconds);
            if (seconds < 0 && seconds != static_cast<double>(whole))
                return false;
            const auto usec = static_cast<long>((seconds - static_cast<double>(whole)) * 1000000);
            out = Access::file_date(static_cast<double>(whole) + static_cast<double>(usec) / 1e6);
            return true;
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            std::string text;
            if (!this->text(marker, p, text))
                return false;
            out = Access::file_text(std::move(text), type != 0x4);
            return true;
        }
        case 0xA: {
            std::uint64_t n = 0;
            if (!table_.length(marker, p, n) || !table_.fits(p, n * table_.ref_size()))
                return false;
            Array array;
            Access::reserve(array, static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) {
                Value element;
                if (!value(table_.reference(static_cast<std::size_t>(p), i), element))
                    return false;
                Access::append(array, std::move(element));
            }
            out = Value(std::move(array));
            return true;
        }
        case 0xD: {
            std::uint64_t n = 0;
            if (!table_.length(marker, p, n) || !table_.fits(p, 2 * n * table_.ref_size()))
                return false;
            Dictionary dict;
            Access::reserve(dict, static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) {
                std::string key;
                Value element;
                if (!key_text(table_.reference(static_cast<std::size_t>(p), i), key) ||
                    !value(table_.reference(static_cast<std::size_t>(p), n + i), element))
                    return false;
                Access::append(dict, std::move(key), std::move(element));
            }
            out = Value(std::move(dict));
            return true;
        }
        default:
            return false;
        }
    }

private:
    double real(std::uint64_t p, unsigned low) const {
        const std::uint64_t bits = table_.number(p, 1u << low);
        if (low == 3)
            return std::bit_cast<double>(bits);
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }

    // Data (0x4), ASCII (0x5) or UTF-16 text (0x6) as bytes, text in UTF-8.
    bool text(unsigned char marker, std::uint64_t p, std::string &out) const {
        const unsigned type = marker >> 4;
        std::uint64_t n = 0;
        const unsigned unit = type == 0x6 ? 2 : 1;
        if (!table_.length(marker, p, n) || n > UINT64_MAX / 2 || !table_.fits(p, n * unit))
            return false;
        if (type != 0x6) {
            out.assign(table_.bytes(p, n));
            return type == 0x4 || is_valid_utf8(out);
        }
        if (n == 0)
            return false; // libplist refuses empty UTF-16 text

        out.clear();
        out.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint32_t c = static_cast<std::uint32_t>(table_.number(p + 2 * i, 2));
            if (c >= 0xDC00 && c <= 0xDFFF)
                return false;
            if (c >= 0xD800 && c <= 0xDBFF) {
                const auto next =
                    i + 1 < n ? static_cast<std::uint32_t>(table_.number(p + 2 * (i + 1), 2)) : 0;
                if (next < 0xDC00 || next > 0xDFFF)
                    return false;
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
            append_utf8(out, c);
        }
        return true;
    }
    bool key_text(std::uint64_t index, std::string &out) const {
        const std::uint64_t at = table_.start(index);
        if (at == 0)
            return false;
        const auto marker = static_cast<unsigned char>(table_.bytes(at, 1)[0]);
        return (marker >> 4 == 0x5 || marker >> 4 == 0x6) && text(marker, at + 1, out);
    }

    const BinaryTable &table_;
};

} // namespace

std::optional<Value> read_binary(std::string_view bytes) {
    BinaryTable table(bytes);
    if (!table.read_trailer())
        return std::nullopt;
    Value root;
    if (!BinaryReader(table).value(table.top(), root))
        return std::nullopt;
    return root;
}

} // namespace qd::cf::detail
