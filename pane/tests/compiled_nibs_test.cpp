// Every interface file of the tree, made by Qt's loader from the .ui and by the nib loader from
// its compiled nib in the staged bundles: the two widget trees must be the same, down to every
// property, layout item, tab title, buddy and the keyboard order. The pane's classes are
// registered as the pane registers them.
#include "qd_appkit_testing.h"
#include "qd_nib.h"
#include "qd_nib_compiler.h"
#include "qd_pane_views.h"

#include <gmock/gmock.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QDebug>
#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMetaProperty>
#include <QPixmap>
#include <QTabWidget>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string stage() {
    const char *stage = std::getenv("QD_STAGE");
    return stage ? stage : QD_STAGE;
}

std::vector<std::string> files_under(const fs::path &root, const std::string &extension) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        // Not into the build trees or the repository's own folder.
        if (it->is_directory() && (name.rfind("build", 0) == 0 || name == ".git")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == extension)
            files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The interface files of the source tree and of the staged bundles.
std::vector<std::string> source_interface_files() {
    return files_under(QD_SOURCE_DIR, ".ui");
}
std::vector<std::string> staged_interface_files() {
    std::vector<std::string> files;
    for (const std::string &path : files_under(stage(), ".ui")) {
        // The menu extra's menu is read by its own plug-in, with Qt's loader.
        if (fs::path(path).filename() != "QDMenuExtra.ui")
            files.push_back(path);
    }
    return files;
}

QString shown(const QVariant &v) {
    const QMetaType type = v.metaType();
    if (type == QMetaType::fromType<QPixmap>()) {
        const QImage image = v.value<QPixmap>().toImage();
        return QStringLiteral("pixmap %1x%2 %3")
            .arg(image.width())
            .arg(image.height())
            .arg(qHashBits(image.constBits(), size_t(image.sizeInBytes())));
    }
    if (type == QMetaType::fromType<QIcon>())
        return v.value<QIcon>().isNull() ? QStringLiteral("no icon") : QStringLiteral("icon");
    if (type == QMetaType::fromType<QFont>()) {
        const QFont font = v.value<QFont>();
        return font.toString() + QStringLiteral(" set %1").arg(font.resolveMask());
    }
    if (type == QMetaType::fromType<QPalette>())
        return QStringLiteral("palette set %1").arg(v.value<QPalette>().resolveMask());
    if (type.flags() & QMetaType::PointerToQObject) {
        const QObject *o = v.value<QObject *>();
        return o ? QStringLiteral("a ") + o->metaObject()->className() : QStringLiteral("null");
    }
    QString text;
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
    for (const QByteArray &name : object->dynamicPropertyNames())
        lines << in + "dynamic " + name + " = " + shown(object->property(name));
    if (const auto *widget = qobject_cast<const QWidget *>(object)) {
        QString attributes;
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
    if (const auto *layout = qobject_cast<const QLayout *>(object)) {
        const auto *grid = qobject_cast<const QGridLayout *>(layout);
        const auto *box = qobject_cast<const QBoxLayout *>(layout);
        if (grid)
            lines << in + QStringLiteral("spacing %1 %2")
                              .arg(grid->horizontalSpacing())
                              .arg(grid->verticalSpacing());
        for (int i = 0; i < layout->count(); ++i) {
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
                int row = 0, column = 0, rows = 0, columns = 0;
                grid->getItemPosition(i, &row, &column, &rows, &columns);
                line += QStringLiteral(" at %1,%2 %3x%4").arg(row).arg(column).arg(rows).arg(
                    columns);
            }
            if (box)
                line += QStringLiteral(" stretch %1").arg(box->stretch(i));
            lines << line;
        }
    }
    for (const QObject *child : object->children()) {
        // Qt's loader leaves one on the root whatever the file; with retranslation on language
        // change off (the default, and ours) it has nothing to do. A compiled nib makes none.
        if (qstrcmp(child->metaObject()->className(), "QFormInternal::TranslationWatcher") != 0)
            describe(child, in, lines);
    }
}

QStringList describe_tree(const qd::appkit::NibTree &tree) {
    QStringList lines;
    describe(tree.root, QString(), lines);
    lines << "made:";
    for (const QPointer<QObject> &o : tree.made)
        lines << (o ? QString::fromLatin1(o->metaObject()->className()) + " " + o->objectName()
                    : QStringLiteral("(gone)"));
    lines << "keyboard order:";
    for (QWidget *w = tree.root->nextInFocusChain(); w != tree.root; w = w->nextInFocusChain()) {
        if (tree.root->isAncestorOf(w))
            lines << w->objectName();
    }
    return lines;
}

class CompiledNibsTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        qd::appkit::testing::ensure_gui_application();
        register_pane_classes();
    }
};

TEST(CompiledNibs, EveryInterfaceFileIsCompiledOrRefusedWithItsLine) {
    const std::vector<std::string> sources = source_interface_files();
    ASSERT_GE(sources.size(), 29u);
    for (const std::string &path : sources) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        const auto compiled = qd::appkit::nib::compile_interface(file.readAll(), path);
        if (fs::path(path).filename() == "QDMenuExtra.ui") {
            // A menu of actions: not handled, so never made wrongly.
            ASSERT_FALSE(compiled);
            EXPECT_EQ(compiled.error().message,
                      path + ":6: class QMenu is neither a Qt class the nib compiler knows nor a "
                             "<customwidget> made from one");
        } else {
            EXPECT_TRUE(compiled) << compiled.error().message;
        }
    }
}

TEST(CompiledNibs, EveryStagedInterfaceFileHasItsCompiledNibBesideIt) {
    const std::vector<std::string> staged = staged_interface_files();
    // The pane's 21 and the device database's 7.
    EXPECT_EQ(staged.size(), source_interface_files().size() - 1);
    for (const std::string &path : staged) {
        const fs::path nib = fs::path(path).replace_extension(".nib");
        EXPECT_TRUE(fs::is_regular_file(nib)) << nib;
    }
}

TEST_P(CompiledNibsTest, MakesTheSameWidgetsAsTheInterfaceFile) {
    const std::string &path = GetParam();
    // As the pane loads them: alone, or into a view of its window.
    for (const bool with_parent : {false, true}) {
        SCOPED_TRACE(with_parent ? "into a parent view" : "alone");
        std::unique_ptr<QWidget> parent(with_parent ? new QWidget : nullptr);
        if (parent)
            parent->setObjectName("parent");
        auto from_ui =
            qd::appkit::NibLoader::make_tree(path, parent.get(), qd::appkit::NibForm::interface_file);
        ASSERT_TRUE(from_ui) << from_ui.error().message;
        std::unique_ptr<QWidget> ui_root(from_ui->root);
        EXPECT_FALSE(from_ui->compiled);
        const QStringList expected = describe_tree(*from_ui);
        ui_root.reset();

        auto from_nib = qd::appkit::NibLoader::make_tree(path, parent.get());
        ASSERT_TRUE(from_nib) << from_nib.error().message;
        std::unique_ptr<QWidget> nib_root(from_nib->root);
        EXPECT_TRUE(from_nib->compiled);
        EXPECT_EQ(from_nib->warning, "");
        const QStringList made = describe_tree(*from_nib);
        if (std::getenv("QD_NIB_DUMP")) {
            QFile a("/tmp/nibdump_ui.txt"), b("/tmp/nibdump_nib.txt");
            a.open(QIODevice::WriteOnly); b.open(QIODevice::WriteOnly);
            a.write(expected.join("\n").toUtf8()); b.write(made.join("\n").toUtf8());
        }
        EXPECT_EQ(made.size(), expected.size());
        for (qsizetype i = 0; i < std::min(made.size(), expected.size()); ++i) {
            ASSERT_EQ(made[i].toStdString(), expected[i].toStdString())
                << "line " << i << " of the description";
        }
    }
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
    return fs::path(info.param).stem().string();
}

INSTANTIATE_TEST_SUITE_P(AllStaged, CompiledNibsTest,
                         ::testing::ValuesIn(staged_interface_files()), test_name);

} // namespace
