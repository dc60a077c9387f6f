// Compiled nibs: an interface file (.ui) read and checked at build time (qd_nibc) and written
// as "<name>.nib" beside it, so that loading it at run time is making widgets and setting
// values that are already decoded, with no XML to read. This header is the file's model and
// its one reader and writer; the loader builds widgets from the model as Qt's loader does from
// the .ui (qd_nib.cpp), and the compiler makes the model from the .ui (nibc/).
//
// The file: "QDNB", the format version, the hash and size of the .ui it was made from
// (a .nib that does not match its .ui beside it is stale and not used), then the interface.
// Integers are little-endian; strings and lists carry their length first. Everything read is
// checked: a damaged file is refused with what is wrong and where, never half read.
#pragma once

#include "qd_result.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace qd::appkit::nib {

constexpr std::uint32_t kFormatVersion = 2;

// What a property's value is, as the .ui file types it.
enum class ValueKind : std::uint8_t {
    string = 1,  // texts[0]
    cstring,     // bytes (a name: a label's buddy)
    boolean,     // numbers[0]
    number,      // numbers[0]
    rect,        // numbers: x, y, width, height
    size,        // numbers: width, height
    enumeration, // numbers[0]: the value the key names
    set,         // numbers[0]: the keys' values or'ed
    font, // numbers: which of the next are set (kFontPointSize | kFontBold), point size, bold
    size_policy, // numbers: horizontal and vertical policy, horizontal and vertical stretch
    string_list, // texts
    pixmap,      // bytes: the picture's file, relative to the nib's folder
};
constexpr ValueKind kLastValueKind = ValueKind::pixmap;

constexpr std::int32_t kFontPointSize = 1;
constexpr std::int32_t kFontBold = 2;

// Bounds no window comes near, so that a damaged file cannot make a grid of a billion rows or
// a font the size of a house.
constexpr std::int32_t kMaxGridCells = 1000; // rows or columns, span included
constexpr std::int32_t kMaxPointSize = 1000;

// A text of the file; translatable ones go through the application's translators, with the
// interface's class as their context, as Qt's loader does.
struct Text {
    QByteArray utf8;
    bool translatable = true;
    QByteArray comment;
};

struct Value {
    ValueKind kind = ValueKind::number;
    std::int32_t numbers[4] = {};
    QByteArray bytes;
    std::vector<Text> texts;
};

struct Property {
    QByteArray name;
    Value value;
};

struct Widget;
struct Layout;

struct LayoutItem {
    enum class Kind : std::uint8_t { widget = 1, layout, spacer };
    Kind kind = Kind::spacer;
    // In a grid; -1 in a box.
    std::int32_t row = -1;
    std::int32_t column = -1;
    std::int32_t row_span = 1;
    std::int32_t column_span = 1;
    // A widget's alignment in its cell (Qt::Alignment).
    std::int32_t alignment = 0;
    std::unique_ptr<Widget> widget;
    std::unique_ptr<Layout> layout;
    std::vector<Property> spacer; // the spacer's properties
};

struct Layout {
    QString class_name;
    QString name;
    std::vector<Property> properties;
    std::vector<LayoutItem> items;
};

struct Widget {
    QString class_name;
    QString name;
    std::vector<Property> properties;
    // Of the widget as a page of its parent (a tab's title).
    std::vector<Property> attributes;
    std::vector<Widget> children;
    std::unique_ptr<Layout> layout;
    // A combo box's items.
    std::vector<Text> items;
};

// A class of the file's own, the Qt class it is made as when nobody registered it, and whether
// the file calls it a container (its QWidget children keep their layouts' margins).
struct CustomClass {
    QString name;
    QString extends;
    bool container = false;
};

struct Interface {
    std::uint64_t source_hash = 0;
    std::uint32_t source_size = 0;
    QByteArray context; // the file's <class> (may be empty): the translation context
    std::vector<CustomClass> custom_classes;
    Widget root;
    std::vector<QString> tab_stops;
};

// The hash a compiled nib keeps of its .ui (64 bits, the same on every machine).
std::uint64_t source_hash(const QByteArray &source);

QByteArray encode(const Interface &interface);
// The interface in data, or why it is not one (the caller names the file).
qd::cf::Result<Interface> decode(const QByteArray &data);

} // namespace qd::appkit::nib
