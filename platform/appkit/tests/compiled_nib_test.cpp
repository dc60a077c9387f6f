// Compiled nibs: what the compiler refuses (with the file and line), what the loader does with a
// damaged, stale or foreign one, and small interface files whose compiled form must make what
// Qt's loader makes from them, for what the bundles' own files do not show.
#include "qd_appkit_testing.h"
#include "qd_nib.h"
#include "qd_nib_compiler.h"
#include "qd_nib_format.h"
#include "qd_test_env.h"
#include "qd_test_process.h"

#include <gmock/gmock.h>

#include <QLabel>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <sys/stat.h>

// A container class of a file's own; Qt's loader knows it by its meta-object's class name, so it
// is not in a namespace.
class QDTestBox : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

namespace qd::appkit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A refused file is a recorded failure with the compiler's message, not a stop: the caller gets
// empty bytes and runs on. The name is what the compiler's messages give as the file, so a test
// that checks a message must pass the name it expects there.
QByteArray compiled(const std::string &ui, const std::string &name = "Test.ui") {
    auto interface = nib::compile_interface(QByteArray::fromStdString(ui), name);
    EXPECT_TRUE(interface) << interface.error().message;
    return interface ? nib::encode(*interface) : QByteArray();
}

// Replaces a file that is already there, which is how the tests edit an interface file after its
// nib was compiled. The stream is a temporary, so it is closed and its bytes are on disk by the
// time the next statement loads them.
void write(const std::string &path, const QByteArray &data) {
    std::ofstream(path, std::ios::binary) << data.toStdString();
}

// An interface file whose top view, "root", holds body (its first line is line 5).
std::string interface_file(const std::string &root_class, const std::string &body,
                           const std::string &custom = "", const std::string &tab_stops = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\">\n "
           "<class>Test</class>\n"
           " <widget class=\"" +
           root_class + "\" name=\"root\">\n" + body + "\n </widget>\n <customwidgets>" + custom +
           "</customwidgets>\n <tabstops>" + tab_stops +
           "</tabstops>\n <resources/>\n <connections/>\n</ui>\n";
}

// A view that records when it gets its outlets and when it awakes.
std::vector<std::string> *g_log = nullptr;
// It has no Q_OBJECT, so its meta-object is QLabel's, and the loader can know it only by the name
// it is registered under. For the same reason "peer" is a dynamic property. A test must point
// g_log at its own log before it loads a nib with this view.
class RecordingView : public QLabel, public NibObject {
public:
    using QLabel::QLabel;
    void connectOutlets(const Nib &nib) override {
        // The property holds a name, and the outlet is the object of that name. This works for a
        // view that comes later in the file because no outlets are connected until the whole tree
        // is made.
        peer_ = outlet_property(nib, this, "peer");
        g_log->push_back("outlets " + objectName().toStdString());
    }
    void awakeFromNib() override {
        // The peer is logged here and not in connectOutlets, so that the log shows what a view can
        // already use when it awakes.
        g_log->push_back("awake " + objectName().toStdString() + " peer " +
                         (peer_ ? peer_->objectName().toStdString() : "none"));
    }

private:
    // Not owned. It may belong to the nib's tree or to the test, and it is read only while the nib
    // loads, when both are alive.
    QObject *peer_ = nullptr;
};

// Each test has its own fixture object and so its own scratch folder; staged names need to differ
// only within one test.
class CompiledNibTest : public ::testing::Test {
protected:
    // The parameterized suite below inherits this, so when both suites run the same two names are
    // registered twice, with the same classes.
    static void SetUpTestSuite() {
        qd::appkit::testing::ensure_gui_application();
        register_widget_class<RecordingView>("QDTestRecordingView");
        register_widget_class<QDTestBox>("QDTestBox");
    }
    // X.ui and the nib compiled from it in the scratch folder; the .ui's path.
    std::string stage(const std::string &name, const std::string &ui) {
        // The loader looks for the nib beside the interface file, under the same base name, so the
        // two paths may differ only in their ending.
        const std::string path = scratch_.dir() + "/" + name + ".ui";
        write(path, QByteArray::fromStdString(ui));
        // Compiled from the very text written above, so the source hash in the nib fits the file
        // and the loader takes the nib as current. Tests that want a stale nib overwrite the .ui
        // afterwards.
        write(scratch_.dir() + "/" + name + ".nib", compiled(ui, path));
        return path;
    }
    qd::test::ScratchRoot scratch_;
};

// "first" names a sibling made after it, and "second" names an object that is not in the file at
// all. Between them they need the whole tree and the context's external objects to be there before
// outlets are looked up.
const std::string kRecordingViews = R"(
  <widget class="QDTestRecordingView" name="first"><property name="peer"><string>second</string></property></widget>
  <widget class="QDTestRecordingView" name="second"><property name="peer"><string>outside</string></property></widget>)";
// The compiler refuses a class that is not one of its Qt classes unless the file declares it as
// made from one, so the views above cannot be compiled without this.
const std::string kRecordingClass =
    "<customwidget><class>QDTestRecordingView</class><extends>QLabel</extends>"
    "<header>test.h</header></customwidget>";

TEST_F(CompiledNibTest, OutletsAndAwakeningGoAsFromTheInterfaceFile) {
    const std::string ui =
        stage("Order", interface_file("QWidget", kRecordingViews, kRecordingClass));
    // One staged file is loaded through Qt's loader and then through its compiled nib, and both
    // rounds are held to the same expected log.
    for (const NibForm form : {NibForm::interface_file, NibForm::compiled_when_current}) {
        std::vector<std::string> log;
        g_log = &log;
        QObject outside;
        outside.setObjectName("outside");
        NibContext context;
        // External objects are found by their object name, so the name has to be set before the
        // load.
        context.external = {&outside};
        auto nib = NibLoader::load(ui, context, form);
        ASSERT_TRUE(nib) << nib.error().message;
        // The root was made without a parent, so nothing in Qt deletes it and the test has to own
        // it.
        std::unique_ptr<QWidget> root(nib->root());
        // Both views get their outlets before either awakes. If each awoke right after its own
        // outlets, "awake first" would come before "outlets second".
        EXPECT_THAT(log, ElementsAre("outlets first", "outlets second", "awake first peer second",
                                     "awake second peer outside"));
        // An unreadable nib would still give the right log, by way of the interface file, but it
        // would leave a warning.
        EXPECT_EQ(nib->warning(), "");
        g_log = nullptr;
    }
}

// What the bundles' files do not use but the loader must make as Qt's does.
struct SameTreeCase {
    // Names both the staged files and the test itself, so it must be unique among the cases and
    // made of letters, digits and underscores.
    const char *name;
    std::string root_class;
    std::string body;
    std::string custom;
    // Three of the four cases leave this out, and aggregate initialization then makes it empty:
    // the file gets a <tabstops> element with nothing in it.
    std::string tab_stops;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case would be printed as the bytes of the struct.
void PrintTo(const SameTreeCase &c, std::ostream *os) {
    *os << c.name;
}

class CompiledNibSameTreeTest : public CompiledNibTest,
                                public ::testing::WithParamInterface<SameTreeCase> {};

TEST_P(CompiledNibSameTreeTest, MakesWhatQtsLoaderMakes) {
    const SameTreeCase &c = GetParam();
    const std::string ui =
        stage(c.name, interface_file(c.root_class, c.body, c.custom, c.tab_stops));
    QWidget window;
    // A widget without a parent is a window and one with a parent is not, so its flags differ;
    // each file is therefore compared both ways. The cast gives the two list elements one type,
    // without which the loop's list could not be deduced.
    for (QWidget *parent : {static_cast<QWidget *>(nullptr), &window}) {
        // The helper makes both trees and returns the first difference as text, so a failure
        // prints what differs. It also reports a compiled nib that was not used, so a silent fall
        // back to the interface file cannot pass.
        EXPECT_EQ(testing::compiled_nib_difference(ui, parent), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Features, CompiledNibSameTreeTest,
    ::testing::Values(
        // A plain view with a layout inside another view keeps no margins it was not given;
        // inside a container class of the file it does.
        SameTreeCase{
            "LayoutViews", "QWidget",
            R"(<widget class="QWidget" name="plain"><layout class="QHBoxLayout" name="plainLayout"><property name="leftMargin"><number>3</number></property>
  <item><widget class="QLabel" name="inPlain"/></item></layout></widget>
  <widget class="QDTestBox" name="box"><widget class="QWidget" name="inBox"><layout class="QVBoxLayout" name="inBoxLayout"><item><widget class="QLabel" name="deep"/></item></layout></widget></widget>
  <layout class="QVBoxLayout" name="rootLayout"><item><widget class="QLabel" name="inRoot"/></item></layout>)",
            "<customwidget><class>QDTestBox</class><extends>QWidget</extends><header>t.h</"
            "header><container>1</container></customwidget>"},
        // Cells, spans, alignments, spacers of every kind, nested layouts.
        SameTreeCase{
            "Grid", "QWidget",
            R"(<layout class="QGridLayout" name="grid"><property name="horizontalSpacing"><number>4</number></property><property name="verticalSpacing"><number>7</number></property>
  <item row="0" column="0" rowspan="2" alignment="Qt::AlignRight|Qt::AlignTop"><widget class="QLabel" name="tall"/></item>
  <item row="0" column="1" colspan="2"><layout class="QHBoxLayout" name="row"><property name="spacing"><number>2</number></property><item alignment="Qt::AlignHCenter"><widget class="QCheckBox" name="check"/></item><item><spacer name="gap"><property name="orientation"><enum>Qt::Horizontal</enum></property><property name="sizeType"><enum>QSizePolicy::Fixed</enum></property><property name="sizeHint" stdset="0"><size><width>13</width><height>5</height></size></property></spacer></item></layout></item>
  <item row="1" column="2"><spacer name="tallGap"><property name="orientation"><enum>Qt::Vertical</enum></property></spacer></item>
 </layout>)",
            ""},
        // Every kind of value, texts not to translate, a font with one attribute, an unset
        // size policy part, combo box items, a dialog among the views.
        SameTreeCase{
            "Values", "QDialog",
            R"(<property name="geometry"><rect><x>5</x><y>6</y><width>300</width><height>200</height></rect></property>
  <property name="windowTitle"><string notr="true">Values</string></property>
  <widget class="QLabel" name="label"><property name="text"><string comment="a note">  two  spaces </string></property><property name="font"><font><bold>true</bold></font></property>
   <property name="alignment"><set>Qt::AlignLeft|Qt::AlignBottom</set></property><property name="buddy"><cstring>combo</cstring></property>
   <property name="sizePolicy"><sizepolicy hsizetype="Minimum" vsizetype="Expanding"><horstretch>3</horstretch></sizepolicy></property>
   <property name="list" stdset="0"><stringlist><string>a</string><string>b</string></stringlist></property><property name="tag" stdset="0"><number>-4</number></property></widget>
  <widget class="QComboBox" name="combo"><property name="geometry"><rect><x>1</x><y>2</y><width>90</width><height>30</height></rect></property><item><property name="text"><string>One</string></property></item><item><property name="text"><string>Two</string></property></item></widget>
  <widget class="QSlider" name="slider"><property name="orientation"><enum>Qt::Vertical</enum></property><property name="maximumSize"><size><width>20</width><height>16777215</height></size></property></widget>
  <widget class="QDialog" name="inner"/>)",
            ""},
        // A class of the file that nobody registered is made as the class it extends; the
        // tab pages get their titles; a tab stop naming nothing is passed over.
        SameTreeCase{
            "Unregistered", "QWidget",
            R"(<widget class="QDTestUnknownView" name="promoted"><property name="text"><string>Made as a label</string></property></widget>
  <widget class="QTabWidget" name="tabs"><widget class="QWidget" name="one"><attribute name="title"><string>First</string></attribute><widget class="QLineEdit" name="edit"/></widget><widget class="QWidget" name="two"><attribute name="title"><string>Second</string></attribute></widget></widget>
  <widget class="QPushButton" name="button"/>)",
            "<customwidget><class>QDTestUnknownView</class><extends>QLabel</extends><header>t.h</"
            "header></customwidget>",
            "<tabstop>button</tabstop><tabstop>nothing</tabstop><tabstop>edit</tabstop>"}),
    [](const ::testing::TestParamInfo<SameTreeCase> &info) {
        // Names each test after its case instead of its index, so a filter or a failure report
        // stays right when cases are added or moved.
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------
// The compiler's refusals

TEST(NibCompiler, RefusesWhatItDoesNotHandleNamingTheLine) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"<action name=\"a\"/>", "Test.ui:5: <action> is not handled by the nib compiler"},
        {"<widget class=\"QFrame\" name=\"line\"/>",
         "Test.ui:5: class QFrame is neither a Qt class the nib compiler knows nor a "
         "<customwidget> made from one"},
        {"<property name=\"url\"><url><string>x</string></url></property>",
         "Test.ui:5: a <url> value is not handled by the nib compiler"},
        {"<property name=\"font\"><font><italic>true</italic></font></property>",
         "Test.ui:5: the font's <italic> is not handled by the nib compiler"},
        {"<layout class=\"QFormLayout\" name=\"form\"/>",
         "Test.ui:5: layout class QFormLayout is not handled by the nib compiler"},
        {"<layout class=\"QVBoxLayout\" name=\"l\">\n<item alignment=\"Qt::AlignCenter\"><widget "
         "class=\"QLabel\" name=\"x\"/></item></layout>",
         "Test.ui:6: alignment Qt::AlignCenter is not handled by the nib compiler"},
        {"<layout class=\"QVBoxLayout\" name=\"l\"><property name=\"sizeConstraint\"><enum>"
         "QLayout::SetFixedSize</enum></property></layout>",
         "Test.ui:5: layout property sizeConstraint is not handled by the nib compiler"},
        {"<widget class=\"QLabel\" name=\"x\">\n\n<property name=\"alignment\"><set>"
         "Qt::AlignSideways</set></property></widget>",
         "Test.ui:7: \"Qt::AlignSideways\" is not a value of Qt::Alignment"},
        {"<widget class=\"QLabel\" name=\"x\"><property name=\"shape\"><enum>Qt::Round</enum>"
         "</property></widget>",
         "Test.ui:5: shape is not a property of QLabel: the value of \"Qt::Round\" cannot be "
         "known"},
        {"<widget class=\"QLabel\" name=\"x\"><attribute name=\"title\"><string>T</string>"
         "</attribute></widget>",
         "Test.ui:5: an <attribute> of a view that is not a tab"},
        {"<widget class=\"QListWidget\" name=\"x\"><item><property name=\"text\"><string>T"
         "</string></property></item></widget>",
         "Test.ui:5: <item> is not handled by the nib compiler"},
        {"<layout class=\"QGridLayout\" name=\"g\"><item row=\"999\" column=\"0\" "
         "rowspan=\"2\"><widget class=\"QLabel\" name=\"x\"/></item></layout>",
         "Test.ui:5: a grid cell past row or column 1000"},
        {"<widget class=\"QLabel\" name=\"x\"><property name=\"text\"><string>unclosed"
         "</property></widget>",
         "Test.ui:5: Opening and ending tag mismatch."},
    };
    for (const Case &c : cases) {
        // The compiler takes the text and a name and needs no file on disk; "Test.ui" appears here
        // only because the expected messages start with it.
        const auto result = nib::compile_interface(
            QByteArray::fromStdString(interface_file("QWidget", c.body)), "Test.ui");
        // Must be fatal, since the next line reads the error, which a compiled result does not
        // have.
        ASSERT_FALSE(result) << c.body;
        // The whole message is compared, so rewording one in the compiler means changing it here
        // as well.
        EXPECT_EQ(result.error().message, c.message) << c.body;
    }
}

TEST_F(CompiledNibTest, TheCompilerProgramFailsTheBuildAndWritesNothing) {
    const std::string ui = scratch_.dir() + "/Bad.ui";
    const std::string nib = scratch_.dir() + "/Bad.nib";
    write(ui, QByteArray::fromStdString(interface_file("QWidget", "<zorder>x</zorder>")));
    // Runs the real program, QD_NIBC, because the exit status, the error stream and the file left
    // behind are what a build sees, and the library calls above show none of them.
    const auto run = qd::test::run_program(QD_NIBC, {ui, nib});
    EXPECT_EQ(run.status, 1);
    // The message is the library's own with the program's name in front and one newline behind. It
    // gives the path exactly as it was passed on the command line.
    EXPECT_EQ(run.err, "qd_nibc: " + ui + ":5: <zorder> is not handled by the nib compiler\n");
    // A nib left behind by a failed run could be taken for a finished one by the next build or by
    // the loader.
    EXPECT_FALSE(fs::exists(nib));

    // The same two paths are used again, so the missing nib above was due to the refused element
    // and not to the paths.
    write(ui, QByteArray::fromStdString(interface_file("QWidget", "")));
    const auto good = qd::test::run_program(QD_NIBC, {ui, nib});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(fs::is_regular_file(nib));
    const auto usage = qd::test::run_program(QD_NIBC, {ui});
    // Wrong usage has a status of its own, 2, apart from the 1 of a refused interface file.
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, HasSubstr("qd_nibc: expected an interface file and the nib to write"));
    const auto help = qd::test::run_program(QD_NIBC, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: qd_nibc <file.ui> <file.nib>"));
}

// ---------------------------------------------------------------------------------------
// Damaged, stale and foreign nibs

void put_u32(QByteArray &data, qsizetype at, std::uint32_t v) {
    // Least significant byte first, whatever the machine's own order. 70000 is 0x00011170 and is
    // written as 70 11 01 00. It overwrites and never inserts, so the four bytes from at on must
    // already be there.
    for (int i = 0; i < 4; ++i)
        data[at + i] = char(v >> (8 * i));
}

// Offsets in a compiled nib: magic, version, hash, size, then the class name's length.
constexpr qsizetype kVersionAt = 4;
// The magic, version and size take 4 bytes each and the 64-bit hash takes 8: 4 + 4 + 8 + 4 = 20.
// The messages expected below quote this offset, so a change to the header moves them too.
constexpr qsizetype kContextLengthAt = 20;

TEST_F(CompiledNibTest, ADamagedNibIsNamedAndTheInterfaceFileLoadedInstead) {
    const std::string ui_text = interface_file("QWidget", "<widget class=\"QLabel\" name=\"l\"/>");
    // Most cases damage a copy of these bytes. The same text is written as the .ui, so the hash
    // still fits and it is the damage, not staleness, that the loader meets.
    const QByteArray good = compiled(ui_text);
    // The class name "Test" (4 bytes) is followed by the count of custom classes.
    const qsizetype custom_count_at = kContextLengthAt + 4 + 4;
    struct Case {
        const char *name;
        // Called only when its case runs. The lambdas hold good and ui_text by reference, which is
        // sound because both outlive the list.
        std::function<QByteArray()> damaged;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"empty", [] { return QByteArray(); }, "not a compiled nib"},
        {"garbage", [] { return QByteArray("<ui version=\"4.0\">"); }, "not a compiled nib"},
        {"truncated", [&] { return good.left(good.size() - 1); }, "the file ends early"},
        {"newer version",
         [&] {
             QByteArray d = good;
             // The expected texts spell the versions out, here 2 + 1 = 3 against 2, so raising the
             // format version means changing the texts of this case and the next.
             put_u32(d, kVersionAt, nib::kFormatVersion + 1);
             return d;
         },
         "format version 3, this program reads version 2"},
        // Left by an older build, whose nibs hashed their .ui another way.
        {"older version",
         [&] {
             QByteArray d = good;
             put_u32(d, kVersionAt, nib::kFormatVersion - 1);
             return d;
         },
         "format version 1, this program reads version 2"},
        {"string past the end",
         [&] {
             QByteArray d = good;
             // Far more than the file holds, so the length has to be checked against the bytes
             // left before the name is read. The message gives the place of the length, byte 20,
             // not of the text after it.
             put_u32(d, kContextLengthAt, 70000);
             return d;
         },
         "at byte 20: the interface's class of 70000 bytes runs past the end of the file"},
        {"count past the end",
         [&] {
             QByteArray d = good;
             // The count stands at byte 20 + 4 + 4 = 28, behind the name's length and its four
             // letters. The value is the largest a signed 32-bit number holds, so it passes for a
             // positive count and only the file's size can refute it.
             put_u32(d, custom_count_at, 0x7fffffff);
             return d;
         },
         "at byte 28: a count of 2147483647 custom classes runs past the end of the file"},
        {"bytes after the end", [&] { return good + "x"; },
         "1 bytes after the end of the interface"},
        {"unknown value kind",
         [&] {
             // The root's first property would follow; make its kind 99 in a nib with one.
             auto interface = nib::compile_interface(QByteArray::fromStdString(ui_text), "Test.ui");
             // A property with an empty value is enough: it puts a name and a kind byte into the
             // file, and the kind is then overwritten.
             interface->root.properties.push_back({"x", {}});
             QByteArray d = nib::encode(*interface);
             // The name is stored as its length, 1 in four bytes, and then "x"; the kind follows,
             // five bytes from where the match starts. The array is given its size because a plain
             // C string would end at the first zero byte.
             const qsizetype kind_at = d.indexOf(QByteArray("\x01\x00\x00\x00x", 5)) + 5;
             d[kind_at] = char(99);
             return d;
         },
         "unknown value kind 99"},
        {"a grid cell far away",
         [&] {
             auto interface = nib::compile_interface(
                 QByteArray::fromStdString(interface_file(
                     "QWidget", "<layout class=\"QGridLayout\" name=\"g\"><item row=\"0\" "
                                "column=\"0\"><widget class=\"QLabel\" name=\"l\"/></item>"
                                "</layout>")),
                 "Test.ui");
             // Changed after compiling, since the compiler itself refuses such a cell. This nib
             // comes from another text than the .ui written beside it, and the bad cell must still
             // be named in a warning, where a merely stale nib is passed over in silence.
             interface->root.layout->items.front().row = 0x7fffffff;
             return nib::encode(*interface);
         },
         "a layout item in cell 2147483647, 0 spanning 1 by 1"},
        // Bytes that look like UTF-8 but are not (the name would come back changed).
        {"a name of encoded surrogates",
         [&] {
             QByteArray d = good;
             const QByteArray name("\x01\x00\x00\x00l", 5);
             const qsizetype at = d.indexOf(name);
             // ED A0 80 follows the UTF-8 bit pattern and would give U+D800, a surrogate, which
             // UTF-8 does not allow. The stored length goes from 1 to 3 along with the name, so
             // the fields after it are still read from the right place and only the name is at
             // fault.
             d.replace(at, name.size(), QByteArray("\x03\x00\x00\x00\xED\xA0\x80", 7));
             return d;
         },
         "an object name is not UTF-8"},
        {"unknown class",
         [&] {
             auto interface = nib::compile_interface(QByteArray::fromStdString(ui_text), "Test.ui");
             // The file is well formed here; the nib just names a class that is neither registered
             // nor declared in it.
             interface->root.children.front().class_name = "QDTestNoSuchView";
             return nib::encode(*interface);
         },
         "class QDTestNoSuchView is not known"},
    };
    const std::string ui = scratch_.dir() + "/Damaged.ui";
    const std::string nib_path = scratch_.dir() + "/Damaged.nib";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, because the round before removed it.
        write(ui, QByteArray::fromStdString(ui_text));
        write(nib_path, c.damaged());
        auto nib = NibLoader::load(ui);
        ASSERT_TRUE(nib) << nib.error().message;
        std::unique_ptr<QWidget> root(nib->root());
        // The warning must lead with the nib's full path, so that a user knows which file to
        // replace.
        EXPECT_THAT(nib->warning(), HasSubstr(nib_path + ": not a valid compiled nib: "));
        EXPECT_THAT(nib->warning(), HasSubstr(c.why + "; loading Damaged.ui instead"));
        // The nib was refused, so finding the label shows that the outlets work on the tree made
        // from the interface file.
        EXPECT_NE(nib->outlet<QLabel>("l"), nullptr);
        root.reset();

        // With nothing to fall back on, the nib's fault is the error.
        fs::remove(ui);
        // Still asked for by the .ui path, though only the nib is left. The error must name the
        // damage and not merely say that the interface file is missing.
        auto alone = NibLoader::load(ui);
        ASSERT_FALSE(alone);
        EXPECT_THAT(alone.error().message, HasSubstr(nib_path + ": not a valid compiled nib: "));
        EXPECT_THAT(alone.error().message, HasSubstr(c.why));
    }
}

TEST_F(CompiledNibTest, ANibNotMadeFromTheInterfaceFileBesideItIsNotUsed) {
    // The nib is compiled from a file with an empty root, so a tree that contains "added" can only
    // have come from the edited .ui.
    const std::string ui = stage("Edited", interface_file("QLabel", ""));
    // The .ui edited after the build: its nib is stale, the .ui is what counts.
    write(ui, QByteArray::fromStdString(
                  interface_file("QLabel", "<widget class=\"QLabel\" name=\"added\"/>")));
    // make_tree is used here because its result says which of the two files the tree was made
    // from.
    auto tree = NibLoader::make_tree(ui, nullptr);
    ASSERT_TRUE(tree) << tree.error().message;
    std::unique_ptr<QWidget> root(tree->root);
    EXPECT_FALSE(tree->compiled);
    // A stale nib is an ordinary state after an edit, unlike a damaged one, so it is passed over
    // without a word.
    EXPECT_EQ(tree->warning, "");
    EXPECT_NE(root->findChild<QLabel *>("added"), nullptr);

    // An edit that keeps the file's size.
    const std::string same_size = stage("SameSize", interface_file("QLabel", ""));
    QByteArray edited = QByteArray::fromStdString(interface_file("QLabel", ""));
    const qsizetype name_at = edited.indexOf("name=\"root\"");
    // Guards the index below: a failed search gives -1, and the edit would then land at byte 8 of
    // the file.
    ASSERT_GE(name_at, 0);
    // Six characters of the match come before the value, so index 9 is the last letter of "root",
    // which becomes "roox". The size stays the same, so only the hash can tell that the file was
    // edited.
    edited[name_at + 9] = 'x';
    write(same_size, edited);
    auto renamed = NibLoader::make_tree(same_size, nullptr);
    ASSERT_TRUE(renamed) << renamed.error().message;
    std::unique_ptr<QWidget> renamed_root(renamed->root);
    EXPECT_FALSE(renamed->compiled);
    EXPECT_EQ(renamed_root->objectName(), "roox");

    // Something else of the nib's name is no nib: the .ui is read (a pipe must not block).
    for (const std::string kind : {"folder", "pipe"}) {
        SCOPED_TRACE(kind);
        const std::string ui_path = stage("Other" + kind, interface_file("QLabel", ""));
        const std::string nib_path = scratch_.dir() + "/Other" + kind + ".nib";
        // stage left a proper nib here; the name has to be free before a folder or a pipe can take
        // it.
        fs::remove(nib_path);
        if (kind == "folder")
            fs::create_directory(nib_path);
        else
            ASSERT_EQ(::mkfifo(nib_path.c_str(), 0600), 0);
        // Opening a pipe to read waits until someone opens it to write, and nobody does here. A
        // loader that opened the nib without first looking at what kind of file it is would hang
        // the test.
        auto other = NibLoader::make_tree(ui_path, nullptr);
        ASSERT_TRUE(other) << other.error().message;
        std::unique_ptr<QWidget> other_root(other->root);
        EXPECT_FALSE(other->compiled);
        EXPECT_EQ(other->warning, "");
    }

    // A bundle that ships only the nib.
    const std::string only = stage("Shipped", interface_file("QLabel", ""));
    // With no interface file there is nothing to hold the nib's hash against, so the nib has to be
    // taken as it is. The path of the absent .ui still tells the loader where the nib lies.
    fs::remove(only);
    auto shipped = NibLoader::make_tree(only, nullptr);
    ASSERT_TRUE(shipped) << shipped.error().message;
    std::unique_ptr<QWidget> shipped_root(shipped->root);
    EXPECT_TRUE(shipped->compiled);
    EXPECT_EQ(shipped_root->objectName(), "root");
}

TEST(NibSourceHash, EveryByteAndTheLengthCount) {
    // Long enough for whole eight-byte steps and a tail.
    const QByteArray source = "<ui version=\"4.0\"><widget class=\"QLabel\"/>";
    const std::uint64_t hash = nib::source_hash(source);
    // The source is 42 bytes, five steps of eight and a tail of two, so the loop reaches each
    // position within a step and within the tail.
    for (qsizetype i = 0; i < source.size(); ++i) {
        QByteArray changed = source;
        // Flips only the lowest bit, the smallest change a byte can have.
        changed[i] = char(changed[i] ^ 0x01);
        EXPECT_NE(nib::source_hash(changed), hash) << "byte " << i;
    }
    // A tail filled up with zeros would look the same with and without this byte, so the length
    // has to go into the hash. The next two lines ask the same right after one whole step and for
    // empty input.
    EXPECT_NE(nib::source_hash(source + '\0'), hash);
    EXPECT_NE(nib::source_hash(source.left(8)), nib::source_hash(source.left(8) + '\0'));
    EXPECT_NE(nib::source_hash(QByteArray()), nib::source_hash(QByteArray(1, '\0')));
    // Asked again after all the other calls, so a hash that kept state between calls would show.
    EXPECT_EQ(nib::source_hash(source), hash);
}

} // namespace
} // namespace qd::appkit

#include "compiled_nib_test.moc"
