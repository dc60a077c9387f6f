// The launch-file, launch-URL and paste-text editors, opened from a real button's pop-up
// against the real driver, agent and qdsessiond: what they show, what OK stores in the driver,
// what Cancel and bad input leave alone, the preset's Edit item, and the agent acting on what
// was stored (a recording xdg-open stands in for the desktop's helper; a real X client on a
// private Xvfb takes the pasted text).
#include "pane_test_fixture.h"

#include "qd_alias.h"
#include "qd_device_response.h"
#include "qd_launch_sheets.h"
#include "qd_plist_file.h"
#include "qd_response_kinds.h"
#include "qd_sheets.h"
#include "qd_xvfb.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qd::pane_test {
namespace {

namespace fs = std::filesystem;
using qd::appkit::ScopedService;
using qd::appkit::ScriptedOpenPanelService;
using qd::appkit::testing::wait_until;

const qd::driver::HardwareIdentity kPip2{0, 0x7A3D, 0x0B21, 0};   // left, right, chord
const qd::driver::HardwareIdentity kOrbit4{0, 0x7A3D, 0x0C41, 0}; // and four preset keys

// --- Real key events to a widget, as the keyboard sends them ---

void press(QWidget *w, int key, Qt::KeyboardModifiers mods = {}, const QString &text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(w, &up);
}

void type(QWidget *w, const QString &text) {
    for (const QChar c : text)
        press(w, c.isLetter() ? c.toUpper().unicode() : c.unicode(), {}, QString(c));
}

// Everything selected and typed over (an empty text only deletes).
void retype(QWidget *w, const QString &text) {
    w->setFocus();
    press(w, Qt::Key_A, Qt::ControlModifier);
    press(w, Qt::Key_Backspace);
    type(w, text);
}

// What the driver holds for a place: its actions and the data of the first one.
struct Stored {
    std::vector<act_item> actions;
    QString label;
    std::optional<QByteArray> data;
};

Stored stored(std::uint8_t button, std::uint16_t menuIndex = 0) {
    Stored s;
    int count = -1;
    s.actions = ComTavrenholmQDResponse::fetchActionList(button, 0, menuIndex, &count);
    EXPECT_GE(count, 0);
    if (!s.actions.empty()) {
        const std::int16_t index = ComTavrenholmQDResponse::getActionDataspaceID(s.actions[0]);
        if (index >= 0)
            s.data = ComTavrenholmQDResponse::loadDataspace(index);
    }
    auto response = ComTavrenholmQDResponse::loadActionForButtonID(button, 0, menuIndex);
    if (response)
        s.label = response->label();
    return s;
}

// The one action the editors store: act, act_seq 2, mods 0, naming a dataspace.
void expectDataAction(const Stored &s, std::int16_t act) {
    ASSERT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(s.actions[0].act, act);
    EXPECT_EQ(s.actions[0].act_seq, 2);
    EXPECT_EQ(s.actions[0].mods, 0);
    EXPECT_EQ(s.actions[0].extra_info, 0);
    EXPECT_TRUE(s.data.has_value());
}

// Where the stored alias leads now; empty when nowhere.
std::string aliasTarget(const Stored &s) {
    if (!s.data)
        return {};
    std::string path;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(s.data->constData());
    if (qd::carbon::ResolveAlias(std::span(bytes, static_cast<std::size_t>(s.data->size())),
                                 path) != qd::carbon::noErr)
        return {};
    return path;
}

QByteArray withNul(const QByteArray &bytes) {
    QByteArray out = bytes;
    out.append('\0');
    return out;
}

// Environment variables set for what starts while it lives (child processes), then restored.
class EnvironmentOverride {
public:
    EnvironmentOverride(std::initializer_list<std::pair<const char *, std::string>> values) {
        for (const auto &[name, value] : values) {
            const char *old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~EnvironmentOverride() {
        for (const auto &[name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

// Whether a property list holds value anywhere inside it.
bool plistHolds(const qd::cf::Value &v, const qd::cf::Value &want) {
    if (v == want)
        return true;
    if (const auto dict = v.as<qd::cf::Dictionary>()) {
        for (const auto &entry : *dict)
            if (plistHolds(entry.value, want))
                return true;
    }
    if (const auto array = v.as<qd::cf::Array>()) {
        for (const auto &element : *array)
            if (plistHolds(element, want))
                return true;
    }
    return false;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LaunchSheets : public PaneTest {
protected:
    // The helper that opens pages and files records what it is asked; qdsessiond (the Finder)
    // and the agent find it on their PATH.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/qd-launch-sheets-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        helperDir_ = dir;
        openLog_ = helperDir_ + "/xdg-open.log";
        {
            std::ofstream script(helperDir_ + "/xdg-open");
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << openLog_ << "'\n";
        }
        fs::permissions(helperDir_ + "/xdg-open", fs::perms::owner_all);
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (helperDir_ + ":" + savedPath_).c_str(), 1);
        PaneTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        PaneTest::TearDownTestSuite();
        ::setenv("PATH", savedPath_.c_str(), 1);
        fs::remove_all(helperDir_);
    }

    void SetUp() override {
        PaneTest::SetUp();
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins({kPip2, kOrbit4}, &error)) << error;
        start_driver();
        start_agent();
        fs::remove(openLog_);
    }

    ComTavrenholmQDPrefsPane *openWith(const qd::driver::HardwareIdentity &device,
                                       std::int32_t uniqueID) {
        control({"attach", "--vendor", QString::number(device.vendor, 16).toStdString(),
                 "--product", QString::number(device.product, 16).toStdString(), "--interface",
                 std::to_string(device.interface_number)});
        ComTavrenholmQDPrefsPane *pane = open_pane();
        EXPECT_NE(pane, nullptr);
        if (pane != nullptr) {
            EXPECT_TRUE(wait_until([&] { return pane->activeDevice() == uniqueID; }));
        }
        return pane;
    }

    ComTavrenholmQDDeviceResponse *button(const char *outlet) const {
        auto *view =
            qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane_->deviceNib()->buttons());
        return view ? view->outlet(outlet) : nullptr;
    }
    ComTavrenholmQDDeviceResponse *preset(int index) const {
        auto *view = qobject_cast<ComTavrenholmQDDeviceDirectLaunchView *>(
            pane_->deviceNib()->directlaunch());
        return view ? view->preset(index) : nullptr;
    }

    QString text(const char *key) const { return pane_->loadQDString(key); }

    void choose(ComTavrenholmQDDeviceResponse *popup, const char *key) {
        QAction *a = menu_item(popup, text(key));
        ASSERT_NE(a, nullptr) << key;
        ASSERT_TRUE(a->isEnabled()) << key;
        a->trigger();
        QCoreApplication::processEvents();
    }

    template <class Sheet> Sheet *editor(const char *outlet) {
        return qobject_cast<Sheet *>(pane_->editorSheet(QString::fromLatin1(outlet)));
    }

    // The pop-up shows the label and checks the kind's item.
    void expectRecognised(ComTavrenholmQDDeviceResponse *popup, const char *kindKey,
                          const QString &label) {
        ASSERT_NE(popup->selectedItem(), nullptr);
        EXPECT_EQ(popup->selectedItem()->text(), text(kindKey));
        EXPECT_TRUE(popup->selectedItem()->isChecked());
        EXPECT_EQ(popup->responseTitle(), label);
    }

    bool helperOpened(const std::string &what) const {
        return readFile(openLog_).find(what + "\n") != std::string::npos;
    }

    // The agent's 'wprf': the user's preference file, as the preferences store wrote it.
    std::optional<qd::cf::Value> writtenPreferences() {
        const std::string file =
            scratch_->home() + "/Library/Preferences/com.tavrenholm.quilldeck.plist";
        fs::remove(file);
        EXPECT_EQ(pane_->writePrefs(), 0);
        auto plist = qd::cf::read_plist(file);
        EXPECT_TRUE(static_cast<bool>(plist)) << file;
        if (!plist)
            return std::nullopt;
        return std::optional<qd::cf::Value>(std::move(*plist));
    }

    // The open panel answered by the test from now on.
    ScriptedOpenPanelService *scriptedPanels() {
        auto service = std::make_unique<ScriptedOpenPanelService>();
        ScriptedOpenPanelService *raw = service.get();
        panelScope_ = std::make_unique<ScopedService<qd::appkit::OpenPanelService>>(
            qd::appkit::set_open_panel_service, std::move(service));
        return raw;
    }
    void TearDown() override {
        PaneTest::TearDown();
        panelScope_.reset();
    }

    std::unique_ptr<ScopedService<qd::appkit::OpenPanelService>> panelScope_;
    static std::string helperDir_, openLog_, savedPath_;
};

std::string LaunchSheets::helperDir_, LaunchSheets::openLog_, LaunchSheets::savedPath_;

// The menu's checked items, submenus included.
QStringList checkedItems(const QMenu *menu) {
    QStringList checked;
    for (const QAction *a : menu->actions()) {
        if (a->isChecked())
            checked << a->text();
        if (a->menu() != nullptr)
            checked << checkedItems(a->menu());
    }
    return checked;
}

// Cancelled, an editor leaves the pop-up as the button holds it: one check mark, on its kind,
// whether the sheet was cancelled or the file dialog before it.
TEST_F(LaunchSheets, CancelLeavesThePopUpShowingWhatTheButtonHolds) {
    ASSERT_NE(openWith(kPip2, 2101), nullptr);
    ScriptedOpenPanelService *panels = scriptedPanels();
    ComTavrenholmQDDeviceResponse *right = button("right");
    ASSERT_NE(right, nullptr);
    const QString holds = right->selectedItem()->text();
    ASSERT_EQ(checkedItems(right->responseMenu()), QStringList{holds});
    const std::string notes = scratch_->home() + "/Notes.txt";
    qd::test::write_file(notes, "notes");
    struct Editor {
        const char *kindKey, *sheet;
        bool fileDialog; // the kind starts with the file dialog, and it is cancelled
    };
    const Editor editors[] = {
        {"keyResponseNameText", "textSheet", false},
        {"keyResponseNameLaunchURL", "launchURLSheet", false},
        {"keyResponseNamePasteText", "pasteTextSheet", false},
        {"keyResponseNameLaunchFile", "launchFileSheet", false},
        {"keyResponseNameLaunchFile", "launchFileSheet", true},
    };
    for (const Editor &e : editors) {
        SCOPED_TRACE(std::string(e.sheet) + (e.fileDialog ? ", its file dialog" : ""));
        choose(right, e.kindKey);
        auto *sheet = editor<ComTavrenholmQDEditorSheet>(e.sheet);
        ASSERT_NE(sheet, nullptr);
        if (panels->pending()) {
            ASSERT_TRUE(e.fileDialog ? panels->answer(0, {})
                                     : panels->answer(1, {QString::fromStdString(notes)}));
        }
        if (!e.fileDialog) {
            ASSERT_TRUE(sheet->sheetIsVisible());
            shot(std::string(e.sheet) + "-before-cancel", sheet);
            sheet->cancel()->click();
        }
        EXPECT_FALSE(sheet->sheetIsRunning());
        EXPECT_EQ(checkedItems(right->responseMenu()), QStringList{holds});
        ASSERT_NE(right->selectedItem(), nullptr);
        EXPECT_EQ(right->selectedItem()->text(), holds);
        EXPECT_EQ(right->responseTitle(), holds);
    }
    shot("right-after-cancels", pane_view());
}

TEST_F(LaunchSheets, AWebPageStartsAtTheDefaultAddressAndStoresWhatIsTyped) {
    ASSERT_NE(openWith(kPip2, 2101), nullptr);
    ComTavrenholmQDDeviceResponse *right = button("right");
    ASSERT_NE(right, nullptr);
    const Stored before = stored(QD_BUTTON_RIGHT);

    choose(right, "keyResponseNameLaunchURL");
    auto *sheet = editor<ComTavrenholmQDLaunchURLSheet>("launchURLSheet");
    ASSERT_NE(sheet, nullptr);
    auto *view = qobject_cast<ComTavrenholmQDLaunchURLSubview *>(sheet->subview());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_FALSE(sheet->isEditSheet());
    EXPECT_EQ(view->url()->text(), text("keyDefaultURL"));
    EXPECT_EQ(view->label()->text(), text("keyLaunchURLStart") + text("keyDefaultURL"));
    EXPECT_TRUE(sheet->ok()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), view->url());
    shot("new-web-page", sheet);
    {
        // One size larger: nothing clips.
        const QFont normal = sheet->font();
        QFont larger = normal;
        larger.setPointSizeF(normal.pointSizeF() + 2);
        sheet->setFont(larger);
        sheet->adjustSize();
        shot("new-web-page-larger-font", sheet);
        sheet->setFont(normal);
        sheet->adjustSize();
    }

    // No address: OK is dimmed, and Return stores nothing.
    retype(view->url(), QString());
    EXPECT_FALSE(sheet->ok()->isEnabled());
    EXPECT_TRUE(view->label()->text().isEmpty());
    shot("empty-address", sheet);
    press(view->url(), Qt::Key_Return);
    EXPECT_TRUE(sheet->sheetIsVisible());
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).actions.size(), before.actions.size());

    // A long address: the name keeps as much of it as fits in 31 characters.
    const QString address = "https://example.org/a/very/long/path/to/a/page.html";
    type(view->url(), address);
    EXPECT_TRUE(sheet->ok()->isEnabled());
    EXPECT_EQ(view->label()->text(), "Open https://example.org/a/ver…");
    shot("long-address", sheet);
    sheet->ok()->click();
    EXPECT_FALSE(sheet->sheetIsVisible());

    const Stored after = stored(QD_BUTTON_RIGHT);
    expectDataAction(after, QD_ACT_LAUNCH_URL);
    EXPECT_EQ(after.data, withNul(address.toLatin1()));
    EXPECT_EQ(after.label, "Open https://example.org/a/ver…");
    expectRecognised(right, "keyResponseNameLaunchURL", "Open https://example.org/a/ver…");
    shot("web-page-stored");

    // Opened again it shows what is stored; a name the user types survives a new address, and
    // Cancel leaves the driver as it was.
    choose(right, "keyResponseNameLaunchURL");
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_EQ(view->url()->text(), address);
    retype(view->label(), "Manual");
    retype(view->url(), "https://example.com/");
    EXPECT_EQ(view->label()->text(), "Manual");
    shot("typed-name", sheet);
    press(view->url(), Qt::Key_Escape);
    EXPECT_FALSE(sheet->sheetIsVisible());
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).data, withNul(address.toLatin1()));
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).label, "Open https://example.org/a/ver…");

    choose(right, "keyResponseNameLaunchURL");
    retype(view->label(), "Manual");
    retype(view->url(), "https://example.com/");
    press(view->url(), Qt::Key_Return);
    EXPECT_FALSE(sheet->sheetIsVisible());
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).data, withNul("https://example.com/"));
    expectRecognised(right, "keyResponseNameLaunchURL", "Manual");

    // Pressed, the agent opens it; 'wprf' writes it to the user's file.
    control({"click", "1"});
    EXPECT_TRUE(wait_until([&] { return helperOpened("https://example.com/"); }));
    const auto prefs = writtenPreferences();
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(plistHolds(*prefs, qd::cf::Value(std::string("https://example.com/"))));
}

TEST_F(LaunchSheets, AFileStartsWithTheFileDialogAndIsFoundAgainAfterItMoved) {
    ASSERT_NE(openWith(kPip2, 2101), nullptr);
    ScriptedOpenPanelService *panels = scriptedPanels();
    ComTavrenholmQDDeviceResponse *right = button("right");
    ASSERT_NE(right, nullptr);
    const Stored before = stored(QD_BUTTON_RIGHT);
    const std::string notes = scratch_->home() + "/Documents/Notes.txt";
    fs::create_directories(fs::path(notes).parent_path());
    qd::test::write_file(notes, "notes");

    // A button without a file: the dialog at once, in the home folder (no applications folder
    // here); cancelled, nothing changes.
    choose(right, "keyResponseNameLaunchFile");
    auto *sheet = editor<ComTavrenholmQDLaunchFileSheet>("launchFileSheet");
    ASSERT_NE(sheet, nullptr);
    auto *view = qobject_cast<ComTavrenholmQDLaunchFileSubview *>(sheet->subview());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(panels->pending());
    EXPECT_FALSE(sheet->sheetIsVisible());
    EXPECT_EQ(panels->requests().back().directory, QString::fromStdString(scratch_->home()));
    EXPECT_TRUE(panels->requests().back().types.isEmpty());
    ASSERT_TRUE(panels->answer(0, {}));
    EXPECT_FALSE(sheet->sheetIsRunning());
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).actions.size(), before.actions.size());
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).label, before.label);

    // Chosen, the sheet shows the file's name and a name made from it.
    fs::create_directories(scratch_->path("/Applications"));
    choose(right, "keyResponseNameLaunchFile");
    ASSERT_TRUE(panels->pending());
    EXPECT_EQ(panels->requests().back().directory,
              QString::fromStdString(scratch_->path("/Applications")));
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(notes)}));
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_EQ(sheet->focusWidget(), view->label()); // the sheet's field for the keyboard
    EXPECT_EQ(view->filename()->text(), "Notes.txt");
    EXPECT_EQ(view->label()->text(), "Open Notes.txt");
    EXPECT_TRUE(sheet->ok()->isEnabled());
    shot("file-chosen", sheet);
    sheet->ok()->click();

    const Stored after = stored(QD_BUTTON_RIGHT);
    expectDataAction(after, QD_ACT_LAUNCH_FILE);
    EXPECT_EQ(aliasTarget(after), notes);
    expectRecognised(right, "keyResponseNameLaunchFile", "Open Notes.txt");

    // Moved to another folder of the volume: the editor and the agent both find it there.
    const std::string moved = scratch_->home() + "/Archive/2026/Notes.txt";
    fs::create_directories(fs::path(moved).parent_path());
    fs::rename(notes, moved);
    choose(right, "keyResponseNameLaunchFile");
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_FALSE(panels->pending());
    EXPECT_EQ(view->filename()->text(), "Notes.txt");
    EXPECT_EQ(view->absolutePath(), QString::fromStdString(moved));
    shot("moved-file", sheet);
    // Choose… steps aside for the dialog; cancelled, the sheet comes back with its file.
    QPushButton *browse = view->findChild<QPushButton *>("browse");
    ASSERT_NE(browse, nullptr);
    browse->click();
    EXPECT_FALSE(sheet->sheetIsVisible());
    ASSERT_TRUE(panels->answer(0, {}));
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_EQ(view->absolutePath(), QString::fromStdString(moved));
    sheet->reject();
    EXPECT_FALSE(sheet->sheetIsVisible());
    control({"click", "1"});
    EXPECT_TRUE(wait_until([&] { return helperOpened(moved); })) << readFile(openLog_);

    const auto prefs = writtenPreferences();
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(
        plistHolds(*prefs, qd::cf::Value(qd::cf::Data(after.data->begin(), after.data->end()))));

    // Gone for good: the dialog again, and cancelling it keeps the stored alias.
    fs::remove(moved);
    choose(right, "keyResponseNameLaunchFile");
    EXPECT_FALSE(sheet->sheetIsVisible());
    ASSERT_TRUE(panels->pending());
    ASSERT_TRUE(panels->answer(0, {}));
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).data, after.data);
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).label, "Open Notes.txt");
}

TEST_F(LaunchSheets, PastedTextIsCutAtItsLimitAndNamedFromItsStart) {
    ASSERT_NE(openWith(kPip2, 2101), nullptr);
    ComTavrenholmQDDeviceResponse *right = button("right");
    ASSERT_NE(right, nullptr);

    choose(right, "keyResponseNamePasteText");
    auto *sheet = editor<ComTavrenholmQDPasteTextSheet>("pasteTextSheet");
    ASSERT_NE(sheet, nullptr);
    auto *view = qobject_cast<ComTavrenholmQDPasteTextSubview *>(sheet->subview());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_TRUE(view->textView()->toPlainText().isEmpty());
    EXPECT_TRUE(view->label()->text().isEmpty());
    EXPECT_FALSE(sheet->ok()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), view->textView());
    shot("new-paste-text", sheet);

    // 40000 characters pasted in: stored as the first 32000 and a NUL.
    const QString text = "Dear Sir,\n" + QString(39990, QLatin1Char('a'));
    view->textView()->insertPlainText(text);
    EXPECT_TRUE(sheet->ok()->isEnabled());
    EXPECT_EQ(view->label()->text(), "Paste “Dear Sir, aaaaaaaaaaaa…”");
    shot("long-text", sheet);
    sheet->ok()->click();
    const Stored after = stored(QD_BUTTON_RIGHT);
    expectDataAction(after, QD_ACT_PASTE_TEXT);
    EXPECT_EQ(after.data, withNul(text.left(kQDPasteTextMaxBytes).toUtf8()));
    expectRecognised(right, "keyResponseNamePasteText", "Paste “Dear Sir, aaaaaaaaaaaa…”");

    // Edited again: the generated name follows the text; all of it deleted, OK is dimmed.
    choose(right, "keyResponseNamePasteText");
    EXPECT_EQ(view->textView()->toPlainText(), text.left(kQDPasteTextMaxBytes));
    retype(view->textView(), "Grüße");
    EXPECT_EQ(view->label()->text(), "Paste “Grüße”");
    retype(view->textView(), QString());
    EXPECT_FALSE(sheet->ok()->isEnabled());
    type(view->textView(), "Grüße");
    sheet->ok()->click();
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).data, withNul(QString("Grüße").toUtf8()));
    EXPECT_EQ(stored(QD_BUTTON_RIGHT).label, "Paste “Grüße”");
    shot("short-text-stored");

    // Pressed, the driver hands the text to the agent's queue.
    const std::string before = control({"log"});
    control({"click", "1"});
    ASSERT_TRUE(wait_until([&] { return control({"log"}).size() > before.size(); }));
    EXPECT_THAT(control({"log"}).substr(before.size()),
                ::testing::HasSubstr("paste text from data space"));

    const auto prefs = writtenPreferences();
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(plistHolds(*prefs, qd::cf::Value(std::string("Grüße"))));
    EXPECT_TRUE(plistHolds(*prefs, qd::cf::Value(std::string("Paste “Grüße”"))));

    // On a desktop: an agent started afresh loads that file into the driver, and pressing the
    // button pastes the text into the window that has the keyboard.
    qd::test::Xvfb xvfb;
    if (!xvfb.running())
        GTEST_SKIP() << "no X server for the desktop part: " << xvfb.error();
    agent_.reset();
    end_session_agent();
    qd::session::testing::ChildProcess window;
    {
        const EnvironmentOverride desktop{{"DISPLAY", xvfb.display()}, {"QT_QPA_PLATFORM", "xcb"}};
        start_agent();
        ASSERT_TRUE(window.start({qd::session::testing::x11_test_window_path()}));
    }
    std::string line;
    ASSERT_TRUE(window.read_line(line, 10000) && line.rfind("window ", 0) == 0) << line;
    control({"click", "1"});
    const bool pasted = wait_until([&] {
        while (window.read_line(line, 10))
            if (line == "text Grüße")
                return true;
        return false;
    });
    EXPECT_TRUE(pasted) << line;
}

// Edit on a preset key changes its newest entry in place; choosing the kind again adds one.
TEST_F(LaunchSheets, EditingAPresetsNewestEntryChangesItInPlace) {
    ASSERT_NE(openWith(kOrbit4, 4201), nullptr);
    ComTavrenholmQDDeviceResponse *key = preset(0);
    ASSERT_NE(key, nullptr);
    const std::uint8_t id = key->buttonID();
    auto *sheet = editor<ComTavrenholmQDLaunchURLSheet>("launchURLSheet");
    ASSERT_NE(sheet, nullptr);
    auto *view = qobject_cast<ComTavrenholmQDLaunchURLSubview *>(sheet->subview());
    ASSERT_NE(view, nullptr);
    const auto menuCount = [&] {
        const Stored base = stored(id, 0);
        return base.actions.size() == 1 && base.actions[0].act == QD_ACT_POPUP_MENU
                   ? act_item_ch12(base.actions[0])
                   : 0;
    };
    const auto enter = [&](const char *kindKey, const QString &url) {
        choose(key, kindKey);
        ASSERT_TRUE(sheet->sheetIsVisible());
        retype(view->url(), url);
        sheet->ok()->click();
        ASSERT_FALSE(sheet->sheetIsVisible());
    };

    enter("keyResponseNameLaunchURL", "https://one.example/");
    const int entries = menuCount();
    ASSERT_GE(entries, 1);
    EXPECT_EQ(stored(id, 1).data, withNul("https://one.example/"));

    choose(key, "keyResponseNameEdit");
    ASSERT_TRUE(sheet->sheetIsVisible());
    EXPECT_TRUE(sheet->isEditSheet());
    EXPECT_EQ(view->url()->text(), "https://one.example/");
    shot("edit-newest-entry", sheet);
    retype(view->url(), "https://two.example/");
    sheet->ok()->click();
    EXPECT_EQ(menuCount(), entries);
    EXPECT_EQ(stored(id, 1).data, withNul("https://two.example/"));
    EXPECT_EQ(key->responseTitle(), "Open https://two.example/");
    EXPECT_FALSE(sheet->isEditSheet());

    enter("keyResponseNameLaunchURL", "https://three.example/");
    EXPECT_EQ(menuCount(), entries + 1);
    EXPECT_EQ(stored(id, 1).data, withNul("https://three.example/"));
    EXPECT_EQ(stored(id, 2).data, withNul("https://two.example/"));

    // A file as the newest entry: Edit opens the launch-file sheet, and a new file chosen
    // there takes that entry's place.
    ScriptedOpenPanelService *panels = scriptedPanels();
    const std::string first = scratch_->home() + "/first.txt";
    const std::string second = scratch_->home() + "/second.txt";
    qd::test::write_file(first, "1");
    qd::test::write_file(second, "2");
    auto *fileSheet = editor<ComTavrenholmQDLaunchFileSheet>("launchFileSheet");
    ASSERT_NE(fileSheet, nullptr);
    auto *fileView = qobject_cast<ComTavrenholmQDLaunchFileSubview *>(fileSheet->subview());
    ASSERT_NE(fileView, nullptr);
    choose(key, "keyResponseNameLaunchFile");
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(first)}));
    fileSheet->ok()->click();
    EXPECT_EQ(menuCount(), entries + 2);
    choose(key, "keyResponseNameEdit");
    ASSERT_TRUE(fileSheet->sheetIsVisible());
    EXPECT_TRUE(fileSheet->isEditSheet());
    EXPECT_EQ(fileView->filename()->text(), "first.txt");
    fileView->findChild<QPushButton *>("browse")->click();
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(second)}));
    ASSERT_TRUE(fileSheet->sheetIsVisible());
    EXPECT_EQ(fileView->label()->text(), "Open second.txt");
    fileSheet->ok()->click();
    EXPECT_EQ(menuCount(), entries + 2);
    EXPECT_EQ(aliasTarget(stored(id, 1)), second);
    EXPECT_EQ(stored(id, 2).data, withNul("https://three.example/"));

    // Anything else as the newest entry: nothing to edit.
    choose(key, "keyResponseNameAppMenu");
    QAction *edit = menu_item(key, text("keyResponseNameEdit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->isEnabled());
}

TEST(LabelRule, StaysWithinTheResponseNameAndMarksWhatItCut) {
    struct Case {
        const char *what;
        QString start, subject;
        int cutTo;
        QString expected;
    };
    const Case cases[] = {
        {"fits", "Open ", "https://a.example/", 0, "Open https://a.example/"},
        {"31 characters fit", "Open ", QString(26, 'x'), 0, "Open " + QString(26, 'x')},
        {"32 do not", "Open ", QString(27, 'x'), 0, "Open " + QString(25, 'x') + "…"},
        {"a huge subject", "Open ", QString(100000, 'y'), 0, "Open " + QString(25, 'y') + "…"},
        {"cut to 64 first", "Paste “", QString(100, 'z'), 64, "Paste “" + QString(22, 'z') + "…”"},
        {"characters the system encoding lacks count as one", "Open ",
         QString::fromUtf8("日本語のページ"), 0, "Open 日本語のページ"},
        {"a pair of surrogates is never split", "Open ", QString(25, 'x') + QString::fromUtf8("😀😀"),
         0, "Open " + QString(25, 'x') + "…"},
        {"an empty start gives no name", "", "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool paste = c.cutTo > 0;
        const QString label =
            ComTavrenholmQDDataSubview::makeLabel(c.start, c.subject, c.cutTo, paste ? "”" : "",
                                                  paste ? "…”" : "…", kQDGeneratedLabelLimit);
        EXPECT_EQ(label.toStdString(), c.expected.toStdString());
        EXPECT_LT(label.size(), kQDGeneratedLabelLimit);
    }
    // The end alone too long: everything is cut away.
    EXPECT_EQ(ComTavrenholmQDDataSubview::makeLabel("Open ", "x", 0, QString(40, 'e'),
                                                    QString(40, 't'), kQDGeneratedLabelLimit),
              QString());
}

TEST(PasteTextLimit, KeepsTheLongestRunOfWholeCharacters) {
    struct Case {
        const char *what;
        QString text;
        int expectedCharacters; // UTF-16 units kept
    };
    const Case cases[] = {
        {"short text whole", "hello", 5},
        {"exactly the limit", QString(32000, 'a'), 32000},
        {"40000 ASCII", QString(40000, 'a'), 32000},
        {"two-byte characters", QString(20000, QChar(0xE9)), 16000},
        {"three-byte characters", QString(11000, QChar(0x20AC)), 10666},
        {"four-byte characters", QString::fromUtf8("😀").repeated(9000), 16000},
        {"a two-byte character across the limit", QString(31999, 'a') + QChar(0xE9), 31999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray cut = ComTavrenholmQDPasteTextSubview::truncatedUTF8(c.text, 32000);
        EXPECT_LE(cut.size(), 32000);
        EXPECT_EQ(cut, c.text.left(c.expectedCharacters).toUtf8());
    }
}

} // namespace
} // namespace qd::pane_test
