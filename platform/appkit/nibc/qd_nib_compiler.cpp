/*
 * Turns the XML of an interface file into the Interface tree that the nib encoder writes. It reads
 * the source twice with one forward-only reader: first to collect the custom classes, then to
 * build the tree of views, layouts, items and property values by recursive descent. Each reading
 * method starts on its element's start tag and leaves the reader at that element's end, so callers
 * can go on to the next sibling. Whatever the methods do not know, down to a single attribute,
 * throws a Refusal, which compile_interface turns into an error with file and line. A result
 * therefore exists only for a file that was understood whole.
 */
#include "qd_nib_compiler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSizePolicy>
#include <QSlider>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QXmlStreamReader>

#include <map>
#include <set>

namespace qd::appkit::nib {

namespace {

// The Qt classes a file may make. Their meta-objects give the values of enumeration and set
// properties, as the loader finds them from the made object's.
const std::map<QString, const QMetaObject *> &qt_widget_classes() {
    // Built once, on the first call. The match is by exact name, so a Qt class missing here, such
    // as QSpinBox, is refused unless a <customwidget> of that name extends a class in the list.
    static const std::map<QString, const QMetaObject *> classes = {
        {QStringLiteral("QWidget"), &QWidget::staticMetaObject},
        {QStringLiteral("QDialog"), &QDialog::staticMetaObject},
        {QStringLiteral("QLabel"), &QLabel::staticMetaObject},
        {QStringLiteral("QPushButton"), &QPushButton::staticMetaObject},
        {QStringLiteral("QCheckBox"), &QCheckBox::staticMetaObject},
        {QStringLiteral("QRadioButton"), &QRadioButton::staticMetaObject},
        {QStringLiteral("QToolButton"), &QToolButton::staticMetaObject},
        {QStringLiteral("QLineEdit"), &QLineEdit::staticMetaObject},
        {QStringLiteral("QSlider"), &QSlider::staticMetaObject},
        {QStringLiteral("QTabWidget"), &QTabWidget::staticMetaObject},
        {QStringLiteral("QPlainTextEdit"), &QPlainTextEdit::staticMetaObject},
        {QStringLiteral("QTextEdit"), &QTextEdit::staticMetaObject},
        {QStringLiteral("QTextBrowser"), &QTextBrowser::staticMetaObject},
        {QStringLiteral("QListWidget"), &QListWidget::staticMetaObject},
        {QStringLiteral("QComboBox"), &QComboBox::staticMetaObject},
    };
    return classes;
}

// Layout classes are looked up here directly and never through the custom classes, so a <layout>
// has to name one of these exactly.
const std::map<QString, const QMetaObject *> &qt_layout_classes() {
    static const std::map<QString, const QMetaObject *> classes = {
        {QStringLiteral("QVBoxLayout"), &QVBoxLayout::staticMetaObject},
        {QStringLiteral("QHBoxLayout"), &QHBoxLayout::staticMetaObject},
        {QStringLiteral("QGridLayout"), &QGridLayout::staticMetaObject},
    };
    return classes;
}

// What a layout's properties may be: the loader gives these to the layout itself.
const std::set<QString> &layout_properties() {
    static const std::set<QString> names = {
        QStringLiteral("leftMargin"),     QStringLiteral("topMargin"),
        QStringLiteral("rightMargin"),    QStringLiteral("bottomMargin"),
        QStringLiteral("spacing"),        QStringLiteral("horizontalSpacing"),
        QStringLiteral("verticalSpacing")};
    return names;
}

// Thrown from any depth of the descent and caught only in compile_interface, so the reading
// methods need no error results of their own. The line is the source line to show the user.
struct Refusal {
    qint64 line;
    QString message;
};

// Holds the reader and the custom classes that all the reading methods share. One object serves
// one source and one call of run(), since the constructor loads the reader for the first pass and
// run() uses it up.
class Compiler {
public:
    Compiler(const QByteArray &source) : source_(source), xml_(source) {}

    // Runs both passes and gives back the finished tree, or throws a Refusal. The children of <ui>
    // may come in any order, but exactly one top-level <widget> is required.
    Interface run() {
        // This has to come first: a widget's class is resolved as soon as its start tag is read,
        // while its <customwidget> may stand further down in the file.
        read_custom_classes();
        // The first pass ran the reader to the end of the data. Clearing resets its state, and
        // adding the same bytes again starts the second pass at the top.
        xml_.clear();
        xml_.addData(source_);
        Interface interface;
        // Hash and size are taken from the raw bytes, not the parsed tree, so a change of white
        // space alone counts as a different source.
        interface.source_hash = source_hash(source_);
        interface.source_size = static_cast<std::uint32_t>(source_.size());
        if (!next_element() || xml_.name() != u"ui")
            refuse(QStringLiteral("not an interface file: it does not start with <ui>"));
        only_attributes({QStringLiteral("version")});
        // A missing version reads as an empty string and is refused like a wrong one.
        if (xml_.attributes().value(QLatin1String("version")) != u"4.0")
            refuse(QStringLiteral("interface version \"%1\"; the compiler reads 4.0")
                       .arg(xml_.attributes().value(QLatin1String("version"))));
        bool has_root = false;
        while (next_child()) {
            const QString name = xml_.name().toString();
            if (name == u"class") {
                interface.context = read_text().toUtf8();
            } else if (name == u"widget") {
                if (has_root)
                    refuse(QStringLiteral("a second top-level <widget>"));
                has_root = true;
                read_widget(interface.root, nullptr);
            } else if (name == u"customwidgets") {
                xml_.skipCurrentElement(); // read ahead
            } else if (name == u"tabstops") {
                // The names are kept in file order, which is the order of the tab chain. They are
                // not compared with the names of the widgets here.
                while (next_child()) {
                    expect(u"tabstop");
                    interface.tab_stops.push_back(read_text());
                }
            } else if (name == u"resources" || name == u"connections") {
                // An empty element is accepted, and this one call also moves the reader to its end
                // so that the outer loop can go on. A first child is enough to refuse the file.
                if (next_child())
                    refuse(QStringLiteral("<%1> inside <%2> is not handled by the nib compiler")
                               .arg(xml_.name(), name));
            } else {
                refuse_element();
            }
        }
        check_xml();
        if (!has_root)
            refuse(QStringLiteral("no <widget>"));
        // The map is ordered by name, so the classes come out sorted whatever their order in the
        // file.
        for (const auto &[name, custom] : custom_)
            interface.custom_classes.push_back({name, custom.extends, custom.container});
        return interface;
    }

private:
    // Takes the line the reader has reached by now. A caller that finds the fault only after
    // reading past the element saves the line beforehand and throws a Refusal itself.
    [[noreturn]] void refuse(const QString &message) { throw Refusal{xml_.lineNumber(), message}; }
    [[noreturn]] void refuse_element() {
        refuse(QStringLiteral("<%1> is not handled by the nib compiler").arg(xml_.name()));
    }
    // The reader does not throw on malformed XML but stops and sets an error, so this has to
    // follow each read whose plain result could be mistaken for a normal end.
    void check_xml() {
        if (xml_.hasError())
            refuse(xml_.errorString());
    }

    // A false result from the reader means the end of the current element or an error. The check
    // removes the second meaning, so false tells callers that there are no more children. It works
    // only if the previous child was consumed to its end.
    bool next_element() {
        const bool found = xml_.readNextStartElement();
        check_xml();
        return found;
    }
    // The next child element of the current one; false at its end.
    bool next_child() { return next_element(); }
    void expect(QStringView name) {
        if (xml_.name() != name)
            refuse_element();
    }
    // Keeps an attribute from being dropped without notice. It looks at the current start tag, so
    // it must run before the reader moves on. An empty list allows no attributes at all.
    void only_attributes(std::initializer_list<QString> allowed) {
        for (const QXmlStreamAttribute &a : xml_.attributes()) {
            if (std::find(allowed.begin(), allowed.end(), a.name()) == allowed.end())
                refuse(QStringLiteral("attribute %1 of <%2> is not handled by the nib compiler")
                           .arg(a.name(), xml_.name()));
        }
    }
    // Takes an element that holds only text and leaves the reader at its end. A nested element
    // makes the reader report an error, which check_xml turns into a refusal. White space is kept
    // as it stands.
    QString read_text() {
        only_attributes({});
        const QString text = xml_.readElementText();
        check_xml();
        return text;
    }
    bool read_bool() {
        const QString text = read_text();
        // The comparison is exact: "True", "1" and an empty element are all refused.
        if (text != u"true" && text != u"false")
            refuse(QStringLiteral("\"%1\" is not true or false").arg(text));
        return text == u"true";
    }
    std::int32_t read_number() {
        bool ok = false;
        const QString text = read_text();
        // An empty text, a fraction or a value that does not fit an int clears ok, so 0 is
        // returned only when the file says 0.
        const int n = text.toInt(&ok);
        if (!ok)
            refuse(QStringLiteral("\"%1\" is not a number").arg(text));
        return n;
    }

    // ---------------------------------------------------------------------------------------
    // Classes

    void read_custom_classes() {
        // Walks all tokens at any depth instead of descending, so it finds each <customwidget>
        // wherever it stands. An error also ends the loop, and check_xml after it reports
        // malformed XML before any of the tree is built.
        while (!xml_.atEnd()) {
            xml_.readNext();
            if (!xml_.isStartElement() || xml_.name() != u"customwidget")
                continue;
            QString name, extends;
            bool container = false;
            while (next_child()) {
                const QString child = xml_.name().toString();
                if (child == u"class")
                    name = read_text();
                else if (child == u"extends")
                    extends = read_text();
                else if (child == u"container")
                    container = read_number() != 0;
                else if (child == u"header")
                    xml_.skipCurrentElement();
                else
                    refuse_element();
            }
            // Both names are needed: one is the key and the other the next step of the search in
            // qt_class. <container> may be left out and then counts as false.
            if (name.isEmpty() || extends.isEmpty())
                refuse(QStringLiteral("a <customwidget> without its <class> and <extends>"));
            // If a class is declared twice, the later declaration replaces the earlier one.
            custom_[name] = {extends, container};
        }
        check_xml();
    }

    // The Qt class that a class is, or is made from; refuses a class it cannot place.
    const QMetaObject *qt_class(const QString &class_name) {
        // Follows <extends> from class to class until it meets a listed Qt class. Qt names are
        // tried first, so a <customwidget> that bears a listed Qt name does not change what that
        // name means.
        QString name = class_name;
        // The bound ends a circle of classes that extend each other. With A extending B and B
        // extending QWidget, custom_ has 2 entries and the loop allows 3 lookups: A, B, then
        // QWidget, which is found. If B extends A instead, the third lookup is A again, the loop
        // ends and the class is refused.
        for (std::size_t hops = 0; hops <= custom_.size(); ++hops) {
            const auto qt = qt_widget_classes().find(name);
            if (qt != qt_widget_classes().end())
                return qt->second;
            const auto custom = custom_.find(name);
            if (custom == custom_.end())
                break;
            name = custom->second.extends;
        }
        refuse(QStringLiteral("class %1 is neither a Qt class the nib compiler knows nor a "
                              "<customwidget> made from one")
                   .arg(class_name));
    }

    // ---------------------------------------------------------------------------------------
    // Values

    // A text element's translation attributes, for its text (or, in a string list, its
    // strings' texts).
    Text read_translation_attributes() {
        // The attributes belong to the start tag, so they have to be read before the text is.
        only_attributes(
            {QStringLiteral("notr"), QStringLiteral("comment"), QStringLiteral("extracomment")});
        Text t;
        const QString notr = xml_.attributes().value(QLatin1String("notr")).toString();
        // Text is translatable unless notr is "true" or "yes"; a missing attribute leaves it
        // translatable.
        t.translatable = !(notr == u"true" || notr == u"yes");
        t.comment = xml_.attributes().value(QLatin1String("comment")).toUtf8();
        return t;
    }

    Text read_string_text() {
        Text t = read_translation_attributes();
        t.utf8 = read_designer_text().toUtf8();
        return t;
    }

    // The text of a <string> or <pixmap> as Qt's loader reads it: runs of only white space
    // (such as a text of one space) are left out.
    QString read_designer_text() {
        // The text can arrive in several runs, for example around an XML comment, so the runs are
        // joined. Only a run made up wholly of white space is dropped: " OK " keeps its spaces,
        // while " " becomes an empty string.
        QString text;
        while (!xml_.atEnd()) {
            switch (xml_.readNext()) {
            case QXmlStreamReader::EndElement:
                return text;
            case QXmlStreamReader::Characters:
                if (!xml_.isWhitespace())
                    text += xml_.text();
                break;
            case QXmlStreamReader::StartElement:
                // This call does not return, so control cannot fall through into the default case.
                refuse_element();
            default:
                break;
            }
        }
        check_xml();
        return text;
    }

    // Turns key names into the number stored in the nib. A set may join keys with "|":
    // "Qt::AlignRight|Qt::AlignVCenter" gives 2 | 128 = 130. An enumeration takes a single key.
    std::int32_t enum_value(const QMetaEnum &e, const QString &keys, bool set) {
        bool ok = false;
        const int v = set ? e.keysToValue(keys.toUtf8().constData(), &ok)
                          : e.keyToValue(keys.toUtf8().constData(), &ok);
        // The test is on ok and not on the number, because -1, which Qt returns for an unknown
        // key, could also be a real value.
        if (!ok)
            refuse(QStringLiteral("\"%1\" is not a value of %2::%3")
                       .arg(keys, QString::fromLatin1(e.scope()), QString::fromLatin1(e.name())));
        return v;
    }

    // The property element's value; meta gives enumerations their values (null: none may be
    // given here).
    Value read_value(const QMetaObject *meta, const QByteArray &property,
                     const QMetaEnum *fixed_enum = nullptr) {
        if (!next_child())
            refuse(QStringLiteral("property %1 has no value").arg(QString::fromUtf8(property)));
        // The element's name decides the kind and how the numbers are used. Slots that are not
        // written keep what Value starts with, and the font branch sets bits with |=, so it relies
        // on numbers starting at 0.
        Value v;
        const QString kind = xml_.name().toString();
        if (kind == u"string") {
            v.kind = ValueKind::string;
            v.texts.push_back(read_string_text());
        } else if (kind == u"cstring") {
            v.kind = ValueKind::cstring;
            v.bytes = read_text().toUtf8();
            if (v.bytes.isEmpty())
                refuse(QStringLiteral("an empty <cstring>"));
        } else if (kind == u"bool") {
            v.kind = ValueKind::boolean;
            v.numbers[0] = read_bool();
        } else if (kind == u"number") {
            v.kind = ValueKind::number;
            v.numbers[0] = read_number();
        } else if (kind == u"rect" || kind == u"size") {
            const bool rect = kind == u"rect";
            v.kind = rect ? ValueKind::rect : ValueKind::size;
            const QStringList parts =
                rect ? QStringList{"x", "y", "width", "height"} : QStringList{"width", "height"};
            // The position in parts is also the slot in numbers, so the children may come in any
            // order: a <width> goes to slot 2 of a rect but to slot 0 of a size. The seen flags
            // refuse a part given twice and, after the loop, a part left out.
            std::vector<bool> seen(parts.size());
            only_attributes({});
            while (next_child()) {
                const qsizetype i = parts.indexOf(xml_.name().toString());
                if (i < 0 || seen[i])
                    refuse_element();
                seen[i] = true;
                v.numbers[i] = read_number();
            }
            if (std::find(seen.begin(), seen.end(), false) != seen.end())
                refuse(QStringLiteral("a <%1> without all of %2")
                           .arg(rect ? "rect" : "size", parts.join(", ")));
            return finish_value(v);
        } else if (kind == u"enum" || kind == u"set") {
            const bool set = kind == u"set";
            v.kind = set ? ValueKind::set : ValueKind::enumeration;
            const QString keys = read_text();
            QMetaEnum e;
            if (fixed_enum != nullptr) {
                e = *fixed_enum;
            } else {
                // Only enumerations and sets are looked up in the class; other kinds pass whatever
                // the property's name. For a custom class, meta is that of its Qt base, so an
                // enumeration property that only the custom class declares is refused here.
                const int index = meta ? meta->indexOfProperty(property.constData()) : -1;
                if (index < 0)
                    refuse(QStringLiteral("%1 is not a property of %2: the value of \"%3\" "
                                          "cannot be known")
                               .arg(QString::fromUtf8(property),
                                    meta ? QString::fromLatin1(meta->className()) : "a layout",
                                    keys));
                e = meta->property(index).enumerator();
            }
            // A property that is not an enumeration yields an invalid QMetaEnum. The second test
            // keeps the element in step with the type: flags must be written as <set> and plain
            // enumerations as <enum>.
            if (!e.isValid() || e.isFlag() != set)
                refuse(QStringLiteral("property %1 does not take a <%2>")
                           .arg(QString::fromUtf8(property), kind));
            v.numbers[0] = enum_value(e, keys, set);
        } else if (kind == u"font") {
            v.kind = ValueKind::font;
            only_attributes({});
            while (next_child()) {
                if (xml_.name() == u"pointsize") {
                    // Slot 0 records which parts the file gives, slot 1 the size and slot 2 the
                    // boldness. A <bold>false</bold> thus sets its bit with a 0 in slot 2, which
                    // differs from a font that does not mention bold.
                    v.numbers[0] |= kFontPointSize;
                    v.numbers[1] = read_number();
                    if (v.numbers[1] <= 0 || v.numbers[1] > kMaxPointSize)
                        refuse(QStringLiteral("a point size of %1").arg(v.numbers[1]));
                } else if (xml_.name() == u"bold") {
                    v.numbers[0] |= kFontBold;
                    v.numbers[2] = read_bool();
                } else {
                    refuse(QStringLiteral("the font's <%1> is not handled by the nib compiler")
                               .arg(xml_.name()));
                }
            }
            return finish_value(v);
        } else if (kind == u"sizepolicy") {
            v.kind = ValueKind::size_policy;
            only_attributes({QStringLiteral("hsizetype"), QStringLiteral("vsizetype")});
            const QMetaEnum policy = QSizePolicy::staticMetaObject.enumerator(
                QSizePolicy::staticMetaObject.indexOfEnumerator("Policy"));
            const auto attributes = xml_.attributes();
            // Slots 0 and 1 take the horizontal and vertical policy, slots 2 and 3 the stretches.
            // Expanding by Fixed with a <horstretch> of 1 and a <verstretch> of 0 becomes 7, 0, 1,
            // 0.
            for (int i = 0; i < 2; ++i) {
                const QString type =
                    attributes.value(QLatin1String(i == 0 ? "hsizetype" : "vsizetype")).toString();
                if (type.isEmpty())
                    refuse(QStringLiteral("a <sizepolicy> without hsizetype and vsizetype"));
                v.numbers[i] = enum_value(policy, type, false);
            }
            while (next_child()) {
                const int i = xml_.name() == u"horstretch"   ? 2
                              : xml_.name() == u"verstretch" ? 3
                                                             : -1;
                if (i < 0)
                    refuse_element();
                v.numbers[i] = read_number();
                // QSizePolicy holds stretch factors from 0 to 255 only.
                if (v.numbers[i] < 0 || v.numbers[i] > 255)
                    refuse(QStringLiteral("a stretch of %1").arg(v.numbers[i]));
            }
            return finish_value(v);
        } else if (kind == u"stringlist") {
            v.kind = ValueKind::string_list;
            // The attributes stand on the <stringlist> and are copied to each of its strings. A
            // <string> inside the list may carry none of its own, as read_text refuses them.
            const Text attributes = read_translation_attributes();
            while (next_child()) {
                expect(u"string");
                Text t = attributes;
                t.utf8 = read_text().toUtf8();
                v.texts.push_back(std::move(t));
            }
            return finish_value(v);
        } else if (kind == u"pixmap") {
            v.kind = ValueKind::pixmap;
            only_attributes({});
            v.bytes = read_designer_text().toUtf8();
            if (v.bytes.isEmpty())
                refuse(QStringLiteral("a <pixmap> without its file"));
        } else {
            refuse(QStringLiteral("a <%1> value is not handled by the nib compiler").arg(kind));
        }
        return finish_value(v);
    }
    // After the value's element: nothing else in the property.
    Value finish_value(Value v) {
        // Also moves the reader from the value's end to the property's end, where the caller's
        // loop expects it. It must run exactly once for each value: a second call would step out
        // of the property into its next sibling.
        if (next_child())
            refuse(QStringLiteral("a second value, <%1>, in one property").arg(xml_.name()));
        return v;
    }

    // Reads a <property>, or an <attribute> of the same form. stdset is accepted but not kept.
    // Pass fixed_enum where the property belongs to no meta-object, as with spacers; with neither
    // argument, <enum> and <set> values are refused.
    Property read_property(const QMetaObject *meta, const QMetaEnum *fixed_enum = nullptr) {
        only_attributes({QStringLiteral("name"), QStringLiteral("stdset")});
        Property p;
        // The name is copied out now because reading the value replaces the reader's current
        // attributes.
        p.name = xml_.attributes().value(QLatin1String("name")).toUtf8();
        if (p.name.isEmpty())
            refuse(QStringLiteral("a <property> without its name"));
        p.value = read_value(meta, p.name, fixed_enum);
        return p;
    }

    // ---------------------------------------------------------------------------------------
    // Views and layouts

    void read_widget(Widget &w, const QMetaObject *parent_class) {
        // Reads one view and everything below it. The class is required and the name may be empty.
        // parent_class is the Qt class of the view directly around this one, or null at the top
        // level and inside a layout.
        only_attributes({QStringLiteral("class"), QStringLiteral("name")});
        w.class_name = xml_.attributes().value(QLatin1String("class")).toString();
        w.name = xml_.attributes().value(QLatin1String("name")).toString();
        if (w.class_name.isEmpty())
            refuse(QStringLiteral("a <widget> without its class"));
        const QMetaObject *meta = qt_class(w.class_name);
        // Because qt_class gives the Qt base, pages of a custom class made from QTabWidget count
        // as tabs too.
        const bool in_tabs = parent_class && parent_class->inherits(&QTabWidget::staticMetaObject);
        // Qt's loader sets their current page or item itself, after making them.
        const bool sets_current_later = meta->inherits(&QTabWidget::staticMetaObject) ||
                                        meta->inherits(&QComboBox::staticMetaObject) ||
                                        meta->inherits(&QListWidget::staticMetaObject);
        while (next_child()) {
            const QString name = xml_.name().toString();
            if (name == u"property") {
                // By the time the checks below run, the reader is at the property's end, so the
                // starting line is kept for their messages.
                const qint64 line = xml_.lineNumber();
                Property p = read_property(meta);
                if (p.name == "geometry" && p.value.kind != ValueKind::rect)
                    throw Refusal{line, QStringLiteral("geometry that is not a <rect>")};
                if (sets_current_later && (p.name == "currentIndex" || p.name == "currentRow"))
                    throw Refusal{line, QStringLiteral("property %1 of a %2 is not handled by "
                                                       "the nib compiler")
                                            .arg(QString::fromUtf8(p.name),
                                                 QString::fromLatin1(meta->className()))};
                w.properties.push_back(std::move(p));
            } else if (name == u"attribute") {
                if (!in_tabs)
                    refuse(QStringLiteral("an <attribute> of a view that is not a tab"));
                const qint64 line = xml_.lineNumber();
                Property p = read_property(nullptr);
                if (p.name != "title" || p.value.kind != ValueKind::string)
                    throw Refusal{line, QStringLiteral("tab attribute %1 is not handled by the "
                                                       "nib compiler (only a title)")
                                            .arg(QString::fromUtf8(p.name))};
                w.attributes.push_back(std::move(p));
            } else if (name == u"widget") {
                // The child is added first and then filled in place. The reference stays good
                // because the nested call adds only to the child's own vectors, not to this one.
                w.children.emplace_back();
                read_widget(w.children.back(), meta);
            } else if (name == u"item" && meta->inherits(&QComboBox::staticMetaObject)) {
                // Only combo boxes, and custom classes made from one, may hold <item> here; a list
                // widget's items go on to the refusal at the end.
                w.items.push_back(read_combo_item());
            } else if (name == u"layout") {
                if (w.layout)
                    refuse(QStringLiteral("a second <layout> in one view"));
                if (meta->inherits(&QTabWidget::staticMetaObject))
                    refuse(QStringLiteral("a <layout> in a tab view"));
                w.layout = std::make_unique<Layout>();
                read_layout(*w.layout);
            } else {
                refuse_element();
            }
        }
    }

    // A combo box's item: its text only.
    Text read_combo_item() {
        only_attributes({});
        // The <property> with the text has to be the item's first child. If there is no child at
        // all, the first test already refuses and the others are not evaluated.
        if (!next_child() || xml_.name() != u"property" ||
            xml_.attributes().value(QLatin1String("name")) != u"text")
            refuse(QStringLiteral("a combo box item without its text is not handled by the nib "
                                  "compiler"));
        only_attributes({QStringLiteral("name")});
        if (!next_child() || xml_.name() != u"string")
            refuse(QStringLiteral("a combo box item's text that is not a <string>"));
        Text t = read_string_text();
        // Nothing more in the property (left at its end), then nothing more in the item.
        const bool more_in_property = next_child();
        // The second next_child() runs only when the first found nothing, that is, once the reader
        // stands at the property's end. Only from there does it look for siblings within the item.
        if (more_in_property || next_child())
            refuse(QStringLiteral("a combo box item with more than its text is not handled by "
                                  "the nib compiler"));
        return t;
    }

    void read_layout(Layout &l) {
        only_attributes({QStringLiteral("class"), QStringLiteral("name")});
        l.class_name = xml_.attributes().value(QLatin1String("class")).toString();
        l.name = xml_.attributes().value(QLatin1String("name")).toString();
        const auto qt = qt_layout_classes().find(l.class_name);
        if (qt == qt_layout_classes().end())
            refuse(QStringLiteral("layout class %1 is not handled by the nib compiler")
                       .arg(l.class_name));
        const bool grid = qt->second == &QGridLayout::staticMetaObject;
        while (next_child()) {
            if (xml_.name() == u"property") {
                const QString name = xml_.attributes().value(QLatin1String("name")).toString();
                // The name is checked before the value is read. Box layouts have a single gap, so
                // horizontalSpacing and verticalSpacing pass in a grid only, while spacing and the
                // four margins pass in each layout.
                if (layout_properties().count(name) == 0 ||
                    (!grid && name.endsWith(u"Spacing") && name != u"spacing"))
                    refuse(QStringLiteral("layout property %1 is not handled by the nib compiler")
                               .arg(name));
                const qint64 line = xml_.lineNumber();
                Property p = read_property(nullptr);
                if (p.value.kind != ValueKind::number)
                    throw Refusal{
                        line,
                        QStringLiteral("layout property %1 that is not a <number>").arg(name)};
                l.properties.push_back(std::move(p));
            } else if (xml_.name() == u"item") {
                l.items.emplace_back();
                // The item has to know whether it sits in a grid, since only there are cell
                // attributes required and allowed.
                read_item(l.items.back(), grid);
            } else {
                refuse_element();
            }
        }
    }

    // Reads one of a grid cell's attributes. needed marks a position, which must be present; a
    // span may be missing and then takes the value of otherwise.
    std::int32_t item_number(QStringView attribute, bool needed, std::int32_t otherwise) {
        const QString text = xml_.attributes().value(attribute.toString()).toString();
        if (text.isEmpty()) {
            if (needed)
                refuse(QStringLiteral("a grid's <item> without its %1").arg(attribute));
            return otherwise;
        }
        bool ok = false;
        const int n = text.toInt(&ok);
        // needed also picks the lower bound: row 0 is the first row and passes, while a colspan of
        // 0 would cover nothing and is refused.
        if (!ok || n < (needed ? 0 : 1) || n > kMaxGridCells)
            refuse(QStringLiteral("%1 \"%2\" of an <item>").arg(attribute, text));
        return n;
    }

    void read_item(LayoutItem &item, bool grid) {
        if (grid) {
            only_attributes({QStringLiteral("row"), QStringLiteral("column"),
                             QStringLiteral("rowspan"), QStringLiteral("colspan"),
                             QStringLiteral("alignment")});
            item.row = item_number(u"row", true, 0);
            item.column = item_number(u"column", true, 0);
            item.row_span = item_number(u"rowspan", false, 1);
            item.column_span = item_number(u"colspan", false, 1);
            // Each number was checked alone, but position and span together can still leave the
            // grid. Row kMaxGridCells - 1 with a span of 1 just fits; with a span of 2 it is
            // refused.
            if (item.row + item.row_span > kMaxGridCells ||
                item.column + item.column_span > kMaxGridCells)
                refuse(QStringLiteral("a grid cell past row or column %1").arg(kMaxGridCells));
        } else {
            only_attributes({QStringLiteral("alignment")});
        }
        const QString alignment = xml_.attributes().value(QLatin1String("alignment")).toString();
        if (!alignment.isEmpty()) {
            // The loader knows these names only.
            static const std::map<QString, int> names = {
                {QStringLiteral("Qt::AlignLeft"), Qt::AlignLeft},
                {QStringLiteral("Qt::AlignRight"), Qt::AlignRight},
                {QStringLiteral("Qt::AlignHCenter"), Qt::AlignHCenter},
                {QStringLiteral("Qt::AlignJustify"), Qt::AlignJustify},
                {QStringLiteral("Qt::AlignTop"), Qt::AlignTop},
                {QStringLiteral("Qt::AlignBottom"), Qt::AlignBottom},
                {QStringLiteral("Qt::AlignVCenter"), Qt::AlignVCenter}};
            // Each flag must match a name exactly, with no spaces around the "|".
            // "Qt::AlignLeft|Qt::AlignTop" gives 1 | 32 = 33. No alignment attribute leaves the
            // item's value untouched.
            for (const QString &flag : alignment.split(u'|')) {
                const auto it = names.find(flag);
                if (it == names.end())
                    refuse(QStringLiteral("alignment %1 is not handled by the nib compiler")
                               .arg(flag));
                item.alignment |= it->second;
            }
        }
        if (!next_child())
            refuse(QStringLiteral("an empty <item>"));
        const QString kind = xml_.name().toString();
        if (kind == u"widget") {
            item.kind = LayoutItem::Kind::widget;
            item.widget = std::make_unique<Widget>();
            // The null parent means that a view in a layout is never a tab page, so an <attribute>
            // on it is refused.
            read_widget(*item.widget, nullptr);
        } else if (item.alignment != 0) {
            // This branch comes after the one for views and before those for layouts and spacers,
            // so these two are read only when no alignment was given.
            refuse(QStringLiteral("an alignment on an item that is not a view"));
        } else if (kind == u"layout") {
            item.kind = LayoutItem::Kind::layout;
            item.layout = std::make_unique<Layout>();
            read_layout(*item.layout);
        } else if (kind == u"spacer") {
            item.kind = LayoutItem::Kind::spacer;
            read_spacer(item.spacer);
        } else {
            refuse_element();
        }
        // Besides refusing a second element, this brings the reader to the item's end for the loop
        // in read_layout.
        if (next_child())
            refuse(QStringLiteral("a second element, <%1>, in one <item>").arg(xml_.name()));
    }

    void read_spacer(std::vector<Property> &properties) {
        only_attributes({QStringLiteral("name")});
        // A spacer has no widget class to ask for its enumerations, so the two it uses are fetched
        // once and handed to read_property.
        static const QMetaEnum orientation =
            Qt::staticMetaObject.enumerator(Qt::staticMetaObject.indexOfEnumerator("Orientation"));
        static const QMetaEnum policy = QSizePolicy::staticMetaObject.enumerator(
            QSizePolicy::staticMetaObject.indexOfEnumerator("Policy"));
        while (next_child()) {
            expect(u"property");
            const QString name = xml_.attributes().value(QLatin1String("name")).toString();
            const qint64 line = xml_.lineNumber();
            Property p;
            if (name == u"orientation")
                p = read_property(nullptr, &orientation);
            else if (name == u"sizeType")
                p = read_property(nullptr, &policy);
            else if (name == u"sizeHint")
                p = read_property(nullptr);
            else
                refuse(QStringLiteral("spacer property %1 is not handled by the nib compiler")
                           .arg(name));
            // Only sizeHint may be a <size>, and it must be one; the others must be an <enum>. An
            // orientation given as a <number> passes the first test, since neither side holds, and
            // is caught by the second.
            if ((p.name == "sizeHint") != (p.value.kind == ValueKind::size) ||
                (p.name != "sizeHint" && p.value.kind != ValueKind::enumeration))
                throw Refusal{line, QStringLiteral("spacer property %1 of the wrong kind")
                                        .arg(QString::fromUtf8(p.name))};
            properties.push_back(std::move(p));
        }
    }

    // Only a reference: the bytes must outlive the Compiler, as the second pass and the hash read
    // them again.
    const QByteArray &source_;
    // The one cursor that all methods move. Its name and attributes are those of the element it
    // stands on, so they must be used or copied before the next read.
    QXmlStreamReader xml_;
    // What one <customwidget> declares. extends may itself name a custom class; container plays no
    // part in compiling and is passed on to the Interface.
    struct Custom {
        QString extends;
        bool container = false;
    };
    // Filled by the first pass and only read during the second, keyed by class name.
    std::map<QString, Custom> custom_;
};

} // namespace

// The only way into the compiler. Each refusal comes back with the same error code, and the
// message has the form "name.ui:12: reason". file_name is used only for that text; nothing is
// opened here.
qd::cf::Result<Interface> compile_interface(const QByteArray &source,
                                            const std::string &file_name) {
    try {
        return Compiler(source).run();
    } catch (const Refusal &refusal) {
        return qd::cf::Error{qd::cf::ErrorCode::corrupt, file_name + ":" +
                                                             std::to_string(refusal.line) + ": " +
                                                             refusal.message.toStdString()};
    }
}

} // namespace qd::appkit::nib
