/*
 * Turns an Interface tree into a flat byte stream and back. encode walks the tree with a Writer,
 * and decode checks the magic and the version, then walks the same fields in the same order with a
 * Reader. The stream holds no field names, so position alone tells what a byte means: a change to
 * what one side writes or reads needs the same change on the other, and a new kFormatVersion. The
 * Reader keeps a position and the first failure, which makes later reads fail too, so decode can
 * look at the outcome once at its end. source_hash gives the fingerprint by which a nib is matched
 * with its .ui.
 */
#include "qd_nib_format.h"

#include <Qt>

#include <bit>
#include <cstring>
#include <string>

namespace qd::appkit::nib {

namespace {

// Four separate characters, so there is no closing NUL and sizeof kMagic is the 4 bytes that
// encode writes and decode compares.
constexpr char kMagic[4] = {'Q', 'D', 'N', 'B'};
// Deeper than any window needs; a damaged count cannot make the reader recurse without end.
constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------------------------------
// Writing

class Writer {
public:
    QByteArray data;

    void u8(std::uint8_t v) { data.append(static_cast<char>(v)); }
    // Low byte first whatever the machine: 0x01020304 is written as 04 03 02 01.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // The cast keeps the bit pattern, so -1 goes out as FF FF FF FF and Reader::i32 turns it back
    // into -1.
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    // A 32-bit length, then the bytes with no terminator; an empty array is just four zero bytes.
    void bytes(const QByteArray &v) {
        u32(static_cast<std::uint32_t>(v.size()));
        data.append(v);
    }
    void string(const QString &v) { bytes(v.toUtf8()); }
    // The count goes first, so the reader can size its vector before it reads the items.
    template <class T, class F> void list(const std::vector<T> &items, F write_one) {
        u32(static_cast<std::uint32_t>(items.size()));
        for (const T &item : items)
            write_one(item);
    }

    // At least 9 bytes: two lengths of 4 and the flag. Reader::count is given that 9 wherever
    // texts are listed, so a field added here changes it there.
    void text(const Text &t) {
        bytes(t.utf8);
        u8(t.translatable ? 1 : 0);
        bytes(t.comment);
    }
    // Numbers, bytes and texts are written for every kind, used or not. All values thus have one
    // shape, and the reader can take a value in whole before it judges it by its kind.
    void properties(const std::vector<Property> &ps) {
        list(ps, [this](const Property &p) {
            bytes(p.name);
            u8(static_cast<std::uint8_t>(p.value.kind));
            for (std::int32_t n : p.value.numbers)
                i32(n);
            bytes(p.value.bytes);
            list(p.value.texts, [this](const Text &t) { text(t); });
        });
    }
    void layout(const Layout &l) {
        string(l.class_name);
        string(l.name);
        properties(l.properties);
        // A fixed head of 21 bytes (the kind and five 32-bit numbers), then a body whose form
        // depends on the kind.
        list(l.items, [this](const LayoutItem &item) {
            u8(static_cast<std::uint8_t>(item.kind));
            i32(item.row);
            i32(item.column);
            i32(item.row_span);
            i32(item.column_span);
            i32(item.alignment);
            // The pointer that belongs to the kind must be set: it is followed without a test.
            switch (item.kind) {
            case LayoutItem::Kind::widget:
                widget(*item.widget);
                break;
            case LayoutItem::Kind::layout:
                layout(*item.layout);
                break;
            case LayoutItem::Kind::spacer:
                properties(item.spacer);
                break;
            }
        });
    }
    void widget(const Widget &w) {
        string(w.class_name);
        string(w.name);
        properties(w.properties);
        properties(w.attributes);
        list(w.children, [this](const Widget &child) { widget(child); });
        // This byte tells the reader whether a layout follows; without it the count of items would
        // be read as the start of one.
        u8(w.layout ? 1 : 0);
        if (w.layout)
            layout(*w.layout);
        list(w.items, [this](const Text &t) { text(t); });
    }
};

// ---------------------------------------------------------------------------------------
// Reading: every length and count against what is left, every kind and flag against what it
// may be. The first failure stops everything after it.

class Reader {
public:
    explicit Reader(const QByteArray &data) : data_(data) {}

    bool failed() const { return !failure_.empty(); }
    const std::string &failure() const { return failure_; }
    // Cannot wrap below zero, because pos_ moves only after a check that enough bytes remain.
    std::size_t left() const { return static_cast<std::size_t>(data_.size()) - pos_; }
    bool at_end() const { return pos_ == static_cast<std::size_t>(data_.size()); }

    bool fail(const std::string &what) { return fail_at(pos_, what); }
    // Only the first failure is kept, since later ones merely follow from it. The result is false
    // in every case, so a caller can report and leave in one statement. The position is passed in
    // when reading has already moved beyond the field at fault.
    bool fail_at(std::size_t at, const std::string &what) {
        if (failure_.empty())
            failure_ = "at byte " + std::to_string(at) + ": " + what;
        return false;
    }

    // The test of failed() stops reads after a failure even when bytes are left; the call to fail
    // then leaves the earlier message as it was.
    bool u8(std::uint8_t &v) {
        if (failed() || left() < 1)
            return fail("the file ends early");
        v = here()[0];
        ++pos_;
        return true;
    }
    bool u32(std::uint32_t &v) {
        if (failed() || left() < 4)
            return fail("the file ends early");
        const unsigned char *p = here();
        // Built from single bytes, so neither alignment nor the machine's byte order matters. Each
        // byte is widened to unsigned first, because a value of 128 or more shifted by 24 would
        // not fit a signed int.
        v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
            std::uint32_t(p[3]) << 24;
        pos_ += 4;
        return true;
    }
    bool i32(std::int32_t &v) {
        std::uint32_t u = 0;
        if (!u32(u))
            return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool u64(std::uint64_t &v) {
        std::uint32_t low = 0, high = 0;
        if (!u32(low) || !u32(high))
            return false;
        v = (std::uint64_t(high) << 32) | low;
        return true;
    }
    // Strict on purpose: taking any nonzero byte as true would let a damaged or shifted stream go
    // on unnoticed.
    bool flag(bool &v, const char *what) {
        std::uint8_t b = 0;
        if (!u8(b))
            return false;
        if (b > 1)
            return fail(std::string(what) + " is " + std::to_string(b) + ", not 0 or 1");
        v = b == 1;
        return true;
    }
    bool bytes(QByteArray &v, const char *what) {
        // Kept from before the length is read, so that the message points at the length field and
        // not behind it.
        const std::size_t at = pos_;
        std::uint32_t length = 0;
        if (!u32(length))
            return false;
        // Compared with what is left instead of adding to pos_, so no sum can overflow.
        if (length > left())
            return fail_at(at, std::string(what) + " of " + std::to_string(length) +
                                   " bytes runs past the end of the file");
        // This constructor copies, so the decoded tree does not depend on the input array staying
        // alive.
        v = QByteArray(reinterpret_cast<const char *>(here()), static_cast<qsizetype>(length));
        pos_ += length;
        return true;
    }
    // A name: not empty, no NUL (it becomes a C string for Qt).
    bool name(QByteArray &v, const char *what) {
        if (!bytes(v, what))
            return false;
        if (v.isEmpty() || v.contains('\0'))
            return fail(std::string(what) + " is empty or holds a NUL");
        return true;
    }
    // Goes through name(), so an empty class is refused, while object_name takes an empty one.
    bool class_name(QString &v, const char *what) {
        const std::size_t at = pos_;
        QByteArray utf8;
        return name(utf8, what) && unicode(v, utf8, at, what);
    }
    bool object_name(QString &v) {
        const std::size_t at = pos_;
        QByteArray utf8;
        return bytes(utf8, "an object name") && unicode(v, utf8, at, "an object name");
    }
    bool unicode(QString &v, const QByteArray &utf8, std::size_t at, const char *what) {
        // Checked, then converted: a QStringDecoder made for each name cost more than both.
        if (!QByteArrayView(utf8).isValidUtf8())
            return fail_at(at, std::string(what) + " is not UTF-8");
        v = QString::fromUtf8(utf8);
        return true;
    }
    // A count of items each at least min_size bytes long.
    bool count(std::uint32_t &n, std::size_t min_size, const char *what) {
        const std::size_t at = pos_;
        if (!u32(n))
            return false;
        // Checked before the caller resizes its vector, so a damaged count cannot ask for memory
        // out of proportion to the file. With 90 bytes left and texts of at least 9, a count of 10
        // passes and 11 fails. Dividing avoids an overflowing product; min_size must not be zero.
        // Passing does not prove that the items fit, as they may be longer, so each read still
        // checks for itself.
        if (n > left() / min_size)
            return fail_at(at, "a count of " + std::to_string(n) + " " + what +
                                   " runs past the end of the file");
        return true;
    }

    bool text(Text &t) {
        return bytes(t.utf8, "a text") && flag(t.translatable, "a text's translatable flag") &&
               bytes(t.comment, "a text's comment");
    }
    bool value(Value &v) {
        std::uint8_t kind = 0;
        if (!u8(kind))
            return false;
        // Must come before the cast below, so that v.kind never holds a value outside the known
        // range.
        if (kind < 1 || kind > static_cast<std::uint8_t>(kLastValueKind))
            return fail("unknown value kind " + std::to_string(kind));
        v.kind = static_cast<ValueKind>(kind);
        for (std::int32_t &n : v.numbers) {
            if (!i32(n))
                return false;
        }
        if (!bytes(v.bytes, "a value"))
            return false;
        std::uint32_t texts = 0;
        if (!count(texts, 9, "texts"))
            return false;
        v.texts.resize(texts);
        for (Text &t : v.texts) {
            if (!text(t))
                return false;
        }
        // Last, because the rules for a kind look at the numbers, bytes and texts together.
        return check(v);
    }
    // Holds what TreeBuilder::value takes for granted when it turns the value into a QVariant. A
    // new kind needs its case both here and there.
    bool check(const Value &v) {
        const auto n = v.numbers;
        switch (v.kind) {
        case ValueKind::string:
            // TreeBuilder::value takes the front text without looking, so there must be one.
            if (v.texts.size() != 1)
                return fail("a string value with " + std::to_string(v.texts.size()) + " texts");
            return true;
        case ValueKind::string_list:
            return true;
        case ValueKind::cstring:
        case ValueKind::pixmap:
            if (v.bytes.isEmpty() || v.bytes.contains('\0'))
                return fail("a name or file value is empty or holds a NUL");
            return true;
        case ValueKind::boolean:
            if (n[0] != 0 && n[0] != 1)
                return fail("a boolean value of " + std::to_string(n[0]));
            return true;
        case ValueKind::font:
            // n[0] is a set of bits naming the parts present, n[1] the point size and n[2] the
            // bold flag. The size is judged only when its bit is set; n[2] must be 0 or 1 either
            // way.
            if ((n[0] & ~(kFontPointSize | kFontBold)) != 0 ||
                ((n[0] & kFontPointSize) && (n[1] <= 0 || n[1] > kMaxPointSize)) ||
                (n[2] != 0 && n[2] != 1))
                return fail("a font value with unknown parts");
            return true;
        case ValueKind::size_policy:
            // Each pass takes one direction: i = 0 checks the horizontal policy n[0] and its
            // stretch n[2], i = 1 the vertical policy n[1] and its stretch n[3].
            for (int i = 0; i < 2; ++i) {
                // QSizePolicy::Policy: Fixed, Minimum, MinimumExpanding, Maximum, Preferred,
                // Expanding, Ignored.
                if (n[i] != 0 && n[i] != 1 && n[i] != 3 && n[i] != 4 && n[i] != 5 && n[i] != 7 &&
                    n[i] != 13)
                    return fail("a size policy of " + std::to_string(n[i]));
                if (n[2 + i] < 0 || n[2 + i] > 255)
                    return fail("a stretch of " + std::to_string(n[2 + i]));
            }
            return true;
        case ValueKind::number:
        case ValueKind::rect:
        case ValueKind::size:
        case ValueKind::enumeration:
        case ValueKind::set:
            return true;
        }
        return fail("unknown value kind");
    }
    bool properties(std::vector<Property> &ps) {
        std::uint32_t n = 0;
        // The smallest property is 29 bytes: name length, kind, four numbers, length of the bytes
        // and count of texts. It must follow Writer::properties.
        if (!count(n, 4 + 1 + 16 + 4 + 4, "properties"))
            return false;
        ps.resize(n);
        for (Property &p : ps) {
            if (!name(p.name, "a property name") || !value(p.value))
                return false;
        }
        return true;
    }
    bool layout(Layout &l, int depth) {
        // Widgets and layouts share one depth, starting at 0 for the root: a widget in a layout of
        // the root is at depth 2. Depth 64 is still read, 65 is refused.
        if (depth > kMaxDepth)
            return fail("views nested deeper than " + std::to_string(kMaxDepth));
        if (!class_name(l.class_name, "a layout class") || !object_name(l.name) ||
            !properties(l.properties))
            return false;
        std::uint32_t n = 0;
        if (!count(n, 1 + 20, "layout items"))
            return false;
        l.items.resize(n);
        for (LayoutItem &item : l.items) {
            std::uint8_t kind = 0;
            // The kind stays in a local until the switch below has matched it. A row or column of
            // -1 stands for no cell; in a grid TreeBuilder::layout wants both to be 0 or more.
            if (!u8(kind) || !i32(item.row) || !i32(item.column) || !i32(item.row_span) ||
                !i32(item.column_span) || !i32(item.alignment))
                return false;
            // Each bound first, so that the sums cannot overflow.
            if (item.row < -1 || item.column < -1 || item.row_span < 1 || item.column_span < 1 ||
                item.row > kMaxGridCells || item.column > kMaxGridCells ||
                item.row_span > kMaxGridCells || item.column_span > kMaxGridCells ||
                item.row + item.row_span > kMaxGridCells ||
                item.column + item.column_span > kMaxGridCells)
                return fail("a layout item in cell " + std::to_string(item.row) + ", " +
                            std::to_string(item.column) + " spanning " +
                            std::to_string(item.row_span) + " by " +
                            std::to_string(item.column_span));
            // Only bits inside Qt's two alignment masks may be set, since the number is later
            // turned into a Qt::Alignment as it is.
            if ((item.alignment & ~int(Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask)) != 0)
                return fail("an alignment of " + std::to_string(item.alignment));
            switch (kind) {
            case static_cast<std::uint8_t>(LayoutItem::Kind::widget):
                item.kind = LayoutItem::Kind::widget;
                item.widget = std::make_unique<Widget>();
                if (!widget(*item.widget, depth + 1))
                    return false;
                break;
            case static_cast<std::uint8_t>(LayoutItem::Kind::layout):
                item.kind = LayoutItem::Kind::layout;
                item.layout = std::make_unique<Layout>();
                if (!layout(*item.layout, depth + 1))
                    return false;
                break;
            case static_cast<std::uint8_t>(LayoutItem::Kind::spacer):
                item.kind = LayoutItem::Kind::spacer;
                if (!properties(item.spacer))
                    return false;
                break;
            default:
                return fail("unknown layout item kind " + std::to_string(kind));
            }
        }
        return true;
    }
    bool widget(Widget &w, int depth) {
        if (depth > kMaxDepth)
            return fail("views nested deeper than " + std::to_string(kMaxDepth));
        if (!class_name(w.class_name, "a widget class") || !object_name(w.name) ||
            !properties(w.properties) || !properties(w.attributes))
            return false;
        std::uint32_t n = 0;
        // A view is never shorter than these 25 bytes: two name lengths, the counts of properties,
        // attributes and children, the layout flag and the count of items.
        if (!count(n, 4 + 4 + 4 + 4 + 4 + 1 + 4, "views"))
            return false;
        // Sized once and then filled in place, so the reference to each child stays valid while
        // its own subtree is read.
        w.children.resize(n);
        for (Widget &child : w.children) {
            if (!widget(child, depth + 1))
                return false;
        }
        bool has_layout = false;
        if (!flag(has_layout, "a view's layout flag"))
            return false;
        if (has_layout) {
            w.layout = std::make_unique<Layout>();
            if (!layout(*w.layout, depth + 1))
                return false;
        }
        if (!count(n, 9, "items"))
            return false;
        w.items.resize(n);
        for (Text &t : w.items) {
            if (!text(t))
                return false;
        }
        return true;
    }

private:
    const unsigned char *here() const {
        return reinterpret_cast<const unsigned char *>(data_.constData()) + pos_;
    }

    // A reference, not a copy: the array handed to the constructor must outlive the reader.
    const QByteArray &data_;
    std::size_t pos_ = 0;
    // Empty means no failure so far, so a message must never be empty; fail_at sees to that with
    // its position prefix.
    std::string failure_;
};

} // namespace

// The result is stored in nibs. After a change to this function, nibs made before it no longer
// match, and the loader goes back to the .ui until they are built again.
std::uint64_t source_hash(const QByteArray &source) {
    // Eight bytes a step (byte at a time, checking the .ui cost more than decoding the nib).
    const auto *bytes = reinterpret_cast<const unsigned char *>(source.constData());
    const std::size_t size = std::size_t(source.size());
    const auto mix = [](std::uint64_t h, std::uint64_t word) {
        // The product wraps at 64 bits, and its low bits depend only on low bits of the input. The
        // shift in the next line folds the high half down so that they take part in the next step.
        h = (h ^ word) * 0x9e3779b97f4a7c15ull;
        return h ^ (h >> 32);
    };
    // Read as little-endian whatever the machine, so that every machine gets the same hash.
    const auto word_at = [&](std::size_t at) {
        std::uint64_t word;
        // Copied instead of read through a cast pointer, which would break the alignment and
        // aliasing rules.
        std::memcpy(&word, bytes + at, sizeof word);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        return word;
    };
    std::uint64_t h = 0xcbf29ce484222325ull;
    std::size_t at = 0;
    // Whole words only: for 20 bytes it runs at 0 and 8 and stops at 16, leaving 4 bytes for the
    // tail.
    for (; at + 8 <= size; at += 8)
        h = mix(h, word_at(at));
    // The tail, with its length: "a" and "a\0" differ.
    std::uint64_t tail = 0;
    // At most 7 bytes, lowest first: a tail of "ab" becomes 0x6261. When the size is a multiple of
    // 8 the tail is zero and is mixed in all the same.
    for (std::size_t i = 0; at + i < size; ++i)
        tail |= std::uint64_t(bytes[at + i]) << (8 * i);
    return mix(mix(h, tail), size - at);
}

QByteArray encode(const Interface &interface) {
    Writer w;
    w.data.append(kMagic, sizeof kMagic);
    // Right behind the magic, so that decode can refuse another version before it reads anything
    // whose layout may differ.
    w.u32(kFormatVersion);
    w.u64(interface.source_hash);
    w.u32(interface.source_size);
    w.bytes(interface.context);
    w.list(interface.custom_classes, [&w](const CustomClass &c) {
        w.string(c.name);
        w.string(c.extends);
        w.u8(c.container ? 1 : 0);
    });
    w.widget(interface.root);
    w.list(interface.tab_stops, [&w](const QString &name) { w.string(name); });
    return w.data;
}

qd::cf::Result<Interface> decode(const QByteArray &data) {
    using qd::cf::Error;
    using qd::cf::ErrorCode;
    // Tested before a Reader exists, so a file of some other sort gets a plain message without a
    // byte position.
    if (data.size() < qsizetype(sizeof kMagic) ||
        std::memcmp(data.constData(), kMagic, sizeof kMagic) != 0)
        return Error{ErrorCode::corrupt, "not a compiled nib"};
    Reader r(data);
    std::uint8_t skip = 0;
    // Steps over the magic through the reader, so that the positions in its messages count from
    // the start of the file.
    for (std::size_t i = 0; i < sizeof kMagic; ++i)
        (void)r.u8(skip);
    std::uint32_t version = 0;
    if (!r.u32(version))
        return Error{ErrorCode::corrupt, r.failure()};
    // Only the exact version is read; older ones are refused like newer ones, as there is no
    // conversion.
    if (version != kFormatVersion)
        return Error{ErrorCode::corrupt, "format version " + std::to_string(version) +
                                             ", this program reads version " +
                                             std::to_string(kFormatVersion)};
    Interface interface;
    if (r.u64(interface.source_hash) && r.u32(interface.source_size) &&
        r.bytes(interface.context, "the interface's class")) {
        // The context is later handed to QCoreApplication::translate as a C string, which a NUL
        // would cut short. It may be empty, so name() would be too strict here.
        if (interface.context.contains('\0'))
            r.fail("the interface's class holds a NUL");
        std::uint32_t n = 0;
        // The least is 11 bytes: two names of a length and at least one byte each, and the flag.
        if (r.count(n, 4 + 1 + 4 + 1 + 1, "custom classes")) {
            interface.custom_classes.resize(n);
            for (CustomClass &c : interface.custom_classes) {
                if (!r.class_name(c.name, "a custom class") ||
                    !r.class_name(c.extends, "a custom class's base") ||
                    !r.flag(c.container, "a custom class's container flag"))
                    break;
            }
        }
        // Needs no test of the loop above: if that broke off, the failure is recorded and this
        // read returns false at once.
        if (r.widget(interface.root, 0) && r.count(n, 4, "tab stops")) {
            interface.tab_stops.resize(n);
            for (QString &name : interface.tab_stops) {
                if (!r.object_name(name))
                    break;
            }
        }
    }
    // Bytes left over mean that the counts and the data do not agree, so the nib is refused even
    // though every field could be read.
    if (!r.failed() && !r.at_end())
        r.fail(std::to_string(r.left()) + " bytes after the end of the interface");
    // The one place where the outcome is judged; a partly filled interface is never returned.
    if (r.failed())
        return Error{ErrorCode::corrupt, r.failure()};
    return interface;
}

} // namespace qd::appkit::nib
