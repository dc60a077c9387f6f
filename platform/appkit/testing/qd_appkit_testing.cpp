#include "qd_appkit_testing.h"

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMetaProperty>
#include <QPixmap>
#include <QStyleFactory>
#include <QTabWidget>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace qd::appkit::testing {

void ensure_gui_application() {
    // An application that already exists is kept as it is, with its own platform and style.
    if (QCoreApplication::instance() != nullptr)
        return;
    // Qt picks its platform plugin while QApplication is constructed, so this must come first. A
    // platform already set in the environment is respected, which lets a test be watched on a real
    // screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so they are static rather
    // than local.
    static int argc = 1;
    static char name[] = "qd-gui-test";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives as long as the program
    QApplication::setStyle(QStyleFactory::create("Fusion"));
}

QPalette dark_palette() {
    QPalette p;
    const QColor window(0x35, 0x35, 0x35), base(0x23, 0x23, 0x23), text(0xee, 0xee, 0xee);
    const QColor disabled(0x7f, 0x7f, 0x7f);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(QPalette::Midlight, QColor(0x42, 0x42, 0x42));
    p.setColor(QPalette::Mid, QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::Dark, QColor(0x1e, 0x1e, 0x1e));
    p.setColor(QPalette::Shadow, QColor(0x14, 0x14, 0x14));
    p.setColor(QPalette::Link, QColor(0x6c, 0xb4, 0xff));
    p.setColor(QPalette::LinkVisited, QColor(0xb4, 0x8c, 0xff));
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    p.setColor(QPalette::HighlightedText, Qt::white);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

double contrast_ratio(const QColor &a, const QColor &b) {
    const auto luminance = [](const QColor &c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Events are handled before each test of pred, and pred is tested before the time is, so even a
// timeout of 0 gives it one chance after one round of events.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (pred())
            return true;
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::msleep(5);
    }
}

// Unlike wait_until, this uses the full time whatever happens, which suits checks that something
// does not occur.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

std::string staged_pane_path() {
    const char *stage = std::getenv("QD_STAGE");
    return std::string(stage ? stage : QD_STAGE) + "/Library/PreferencePanes/Quilldeck.prefPane";
}

std::string save_screenshot(QWidget *widget, const std::string &test, const std::string &state) {
    const char *stage = std::getenv("QD_STAGE");
    // The screenshots go beside the stage: with /a/stage, test "pane" and state "open", the file
    // is /a/screenshots/pane/open.png.
    const fs::path dir = fs::path(stage ? stage : QD_STAGE).parent_path() / "screenshots" / test;
    fs::create_directories(dir);
    const std::string path = (dir / (state + ".png")).string();
    // Lets pending layout and paint events run, so the picture shows the widget's current state.
    QCoreApplication::processEvents();
    widget->grab().save(QString::fromStdString(path), "PNG");
    return path;
}

// Builds a bundle that mostly links to the staged one. Only the folders on the way to the device
// files are real, and the device bundle itself is copied, so that writing to it leaves the stage
// untouched.
std::string make_pane_bundle_with_devices(const std::string &dir,
                                          const std::map<std::string, std::string> &device_files) {
    const fs::path staged = staged_pane_path();
    const fs::path bundle = fs::path(dir) / "Quilldeck.prefPane";
    // Clears an earlier bundle in dir, since the copies and links below fail on names that exist.
    // Links are removed without following them, so the staged files stay.
    fs::remove_all(bundle);
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "Resources" / "Support");
    fs::copy_file(staged / "Contents" / "Info.plist", contents / "Info.plist");
    fs::create_directory_symlink(staged / "Contents" / "MacOS", contents / "MacOS");
    for (const auto &entry : fs::directory_iterator(staged / "Contents" / "Resources")) {
        // Support was made as a real folder above, because one of its entries must be a copy; it
        // is filled separately below.
        if (entry.path().filename() != "Support")
            fs::create_symlink(entry.path(), contents / "Resources" / entry.path().filename());
    }
    const fs::path support = contents / "Resources" / "Support";
    for (const auto &entry :
         fs::directory_iterator(staged / "Contents" / "Resources" / "Support")) {
        if (entry.path().filename() == "QDDevices.qddev")
            fs::copy(entry.path(), support / "QDDevices.qddev", fs::copy_options::recursive);
        else
            fs::create_symlink(entry.path(), support / entry.path().filename());
    }
    for (const auto &[name, text] : device_files) {
        const fs::path file = support / "QDDevices.qddev" / "Contents" / "Resources" / name;
        // A name may contain folders, such as "en.lproj/a.ui", that the copied bundle lacks. An
        // existing file of that name is replaced whole.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    return bundle.string();
}

// The label is pasted into the XML unescaped, so it must not contain a bare < or &. The optional
// second QLabel starts at the same corner and is 350 high instead of 310.
std::string device_layout_ui(bool with_direct_launch, const std::string &label) {
    std::string ui = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="layout">
  <widget class="QLabel" name="buttons">
   <property name="geometry"><rect><x>0</x><y>0</y><width>620</width><height>310</height></rect></property>
   <property name="text"><string>)" +
                     label + R"( buttons</string></property>
   <property name="alignment"><set>Qt::AlignCenter</set></property>
  </widget>)";
    if (with_direct_launch)
        ui += R"(
  <widget class="QLabel" name="directlaunch">
   <property name="geometry"><rect><x>0</x><y>0</y><width>620</width><height>350</height></rect></property>
   <property name="text"><string>)" +
              label + R"( presets</string></property>
   <property name="alignment"><set>Qt::AlignCenter</set></property>
  </widget>)";
    ui += "\n </widget>\n</ui>\n";
    return ui;
}

namespace {

QString shown(const QVariant &v) {
    const QMetaType type = v.metaType();
    // A hash of the pixels stands for the picture, so two separately loaded pixmaps give the same
    // text when their size and pixel data match.
    if (type == QMetaType::fromType<QPixmap>()) {
        const QImage image = v.value<QPixmap>().toImage();
        return QStringLiteral("pixmap %1x%2 %3")
            .arg(image.width())
            .arg(image.height())
            .arg(qHashBits(image.constBits(), size_t(image.sizeInBytes())));
    }
    if (type == QMetaType::fromType<QIcon>())
        return v.value<QIcon>().isNull() ? QStringLiteral("no icon") : QStringLiteral("icon");
    // The resolve mask records which attributes were set on the font itself rather than inherited,
    // a difference that two fonts with the same description can still have.
    if (type == QMetaType::fromType<QFont>()) {
        const QFont font = v.value<QFont>();
        return font.toString() + QStringLiteral(" set %1").arg(font.resolveMask());
    }
    if (type == QMetaType::fromType<QPalette>())
        return QStringLiteral("palette set %1").arg(v.value<QPalette>().resolveMask());
    // Only the class is given, since the address would differ between two otherwise equal trees.
    if (type.flags() & QMetaType::PointerToQObject) {
        const QObject *o = v.value<QObject *>();
        return o ? QStringLiteral("a ") + o->metaObject()->className() : QStringLiteral("null");
    }
    QString text;
    // The temporary QDebug ends with this statement, so text is complete before it is returned.
    QDebug(&text).nospace() << v;
    return text;
}

// Everything of object that can be read, and of its children, a line each.
void describe(const QObject *object, const QString &indent, QStringList &lines) {
    lines << indent + QString::fromLatin1(object->metaObject()->className()) + " '" +
                 object->objectName() + "'";
    const QString in = indent + "  ";
    const QMetaObject *meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (p.isReadable())
            lines << in + p.name() + " = " + shown(p.read(object));
    }
    // Dynamic properties are not part of the meta-object, so the loop above does not reach them.
    for (const QByteArray &name : object->dynamicPropertyNames())
        lines << in + "dynamic " + name + " = " + shown(object->property(name));
    if (const auto *widget = qobject_cast<const QWidget *>(object)) {
        QString attributes;
        // One digit for each attribute number, so the position of a differing digit tells which
        // attribute it is.
        for (int a = 0; a < Qt::WA_AttributeCount; ++a)
            attributes += widget->testAttribute(Qt::WidgetAttribute(a)) ? '1' : '0';
        lines << in + "attributes " + attributes;
        lines << in + QStringLiteral("window flags %1").arg(int(widget->windowFlags()));
    }
    if (const auto *label = qobject_cast<const QLabel *>(object))
        lines << in + "buddy " + (label->buddy() ? label->buddy()->objectName() : "none");
    if (const auto *tabs = qobject_cast<const QTabWidget *>(object)) {
        for (int i = 0; i < tabs->count(); ++i)
            lines << in + "tab " + tabs->tabText(i) + " " + tabs->widget(i)->objectName();
    }
    if (const auto *combo = qobject_cast<const QComboBox *>(object)) {
        for (int i = 0; i < combo->count(); ++i)
            lines << in + "item " + combo->itemText(i) + " " +
                         shown(combo->itemData(i, Qt::DecorationRole)) + " " +
                         shown(combo->itemData(i, Qt::UserRole - 1)) + " " +
                         shown(combo->itemData(i, Qt::UserRole - 2));
    }
    // Layouts are QObjects too and come here through the recursion below. Nested layouts and
    // widgets are only named in their item lines; their own details follow when the recursion
    // reaches them.
    if (const auto *layout = qobject_cast<const QLayout *>(object)) {
        const auto *grid = qobject_cast<const QGridLayout *>(layout);
        const auto *box = qobject_cast<const QBoxLayout *>(layout);
        if (grid)
            lines << in + QStringLiteral("spacing %1 %2")
                              .arg(grid->horizontalSpacing())
                              .arg(grid->verticalSpacing());
        for (int i = 0; i < layout->count(); ++i) {
            // itemAt is not const in QLayout, hence the cast; the layout is only read.
            QLayoutItem *item = const_cast<QLayout *>(layout)->itemAt(i);
            QString line = in + "item ";
            if (item->widget())
                line += "view " + item->widget()->objectName();
            else if (item->layout())
                line += "layout " + item->layout()->objectName();
            else if (QSpacerItem *spacer = item->spacerItem())
                line += QStringLiteral("spacer %1x%2 %3 %4")
                            .arg(spacer->sizeHint().width())
                            .arg(spacer->sizeHint().height())
                            .arg(spacer->sizePolicy().horizontalPolicy())
                            .arg(spacer->sizePolicy().verticalPolicy());
            line += QStringLiteral(" aligned %1").arg(int(item->alignment()));
            if (grid) {
                // An item in row 0, column 1 that spans two columns reads "at 0,1 1x2".
                int row = 0, column = 0, rows = 0, columns = 0;
                grid->getItemPosition(i, &row, &column, &rows, &columns);
                line +=
                    QStringLiteral(" at %1,%2 %3x%4").arg(row).arg(column).arg(rows).arg(columns);
            }
            if (box)
                line += QStringLiteral(" stretch %1").arg(box->stretch(i));
            lines << line;
        }
    }
    // Children are taken in their stored order, so the same objects in another order count as a
    // difference.
    for (const QObject *child : object->children()) {
        // Qt's loader leaves one on the root whatever the file; with retranslation on language
        // change off (the default, and ours) it has nothing to do. A compiled nib makes none.
        if (qstrcmp(child->metaObject()->className(), "QFormInternal::TranslationWatcher") != 0)
            describe(child, in, lines);
    }
}

} // namespace

QStringList describe_nib_tree(const qd::appkit::NibTree &tree) {
    QStringList lines;
    describe(tree.root, QString(), lines);
    lines << "made:";
    // These are guarded pointers, so an object deleted since loading shows as "(gone)" instead of
    // being read.
    for (const QPointer<QObject> &o : tree.made)
        lines << (o ? QString::fromLatin1(o->metaObject()->className()) + " " + o->objectName()
                    : QStringLiteral("(gone)"));
    lines << "keyboard order:";
    // The focus chain is a ring, so the walk ends on returning to the root. With a parent, the
    // ring also passes through widgets outside the tree, and those are skipped.
    for (QWidget *w = tree.root->nextInFocusChain(); w != tree.root; w = w->nextInFocusChain()) {
        if (tree.root->isAncestorOf(w))
            lines << w->objectName();
    }
    return lines;
}

// Loads the same path twice, first forced to the .ui and then by the loader's default choice. An
// empty result means the descriptions match; otherwise it names the failed load or the first
// difference.
std::string compiled_nib_difference(const std::string &path, QWidget *parent) {
    auto from_ui = NibLoader::make_tree(path, parent, NibForm::interface_file);
    if (!from_ui)
        return "from the .ui: " + from_ui.error().message;
    // The root is owned here from now on, so each early return below deletes the tree, even when
    // it has a parent.
    std::unique_ptr<QWidget> ui_root(from_ui->root);
    // Without this check and its counterpart below, two loads from the same source could match and
    // prove nothing.
    if (from_ui->compiled)
        return "the .ui was not what Qt's loader read";
    const QStringList expected = describe_nib_tree(*from_ui);
    // The first tree goes before the second is made, so the two never share the parent or its
    // focus chain. The expected lines are plain strings and outlive it.
    ui_root.reset();

    auto from_nib = NibLoader::make_tree(path, parent);
    if (!from_nib)
        return "from the nib: " + from_nib.error().message;
    std::unique_ptr<QWidget> nib_root(from_nib->root);
    if (!from_nib->compiled)
        return "the compiled nib was not used: " + from_nib->warning;
    const QStringList made = describe_nib_tree(*from_nib);
    // Runs to the longer list's end, so surplus lines count as well: with 3 expected and 4 made, i
    // = 3 compares "(nothing)" with the extra line. The reported line number counts from 0.
    for (qsizetype i = 0; i < std::max(made.size(), expected.size()); ++i) {
        const QString want = i < expected.size() ? expected[i] : QStringLiteral("(nothing)");
        const QString got = i < made.size() ? made[i] : QStringLiteral("(nothing)");
        // Both texts go in through one arg() call, so a "%3" inside the first is not taken for the
        // place of the second.
        if (want != got)
            return QStringLiteral(
                       "line %1 of the description: the .ui gives \"%2\", the nib \"%3\"")
                .arg(i)
                .arg(want, got)
                .toStdString();
    }
    return {};
}

} // namespace qd::appkit::testing
