// The actions against scripted stand-ins of the desktop and a real driver daemon: what each
// sends, shows and stores, and what bad input leaves alone.
#include "agent_fixture.h"

#include "qd_alias.h"
#include "qd_driver_api.h"
#include "qd_driver_events.h"
#include "qd_plist_file.h"
#include "qd_run_loop.h"
#include "qd_session_testing.h"
#include "qd_text.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QThread>

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace qd::agent_test {
namespace {

using namespace qd::carbon;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Actions : public AgentTest {
protected:
    void SetUp() override {
        // A bus of the test's own: no notification server of the desktop answers for it.
        ASSERT_TRUE(qd::session::testing::use_private_session_bus());
        AgentTest::SetUp();
        EnsureEventLoop();
        desktop_.emplace();
        // What the agent's set-up does first.
        cc_diag_set_window_info("Quilldeck Background Diagnostics", kQDDiagsFile, 100, 300, 700,
                                300, 500, false, true);
        cc_diag_read_info(kQDDiagsDomain);
        start_driver();
        ASSERT_TRUE(ConnectToDriver());
        close_diagnostic_window();
        std::filesystem::remove(scratch_.path(kQDDiagsFile));
    }
    void TearDown() override {
        desktop_.reset();
        AgentTest::TearDown();
    }
    ProcessSerialNumber add(const char *name, const char *type, const char *creator,
                            bool background = false) {
        ProcessInfo info;
        info.name = name;
        info.type = four_cc_of(type);
        info.signature = four_cc_of(creator);
        info.background_only = background;
        return desktop_->processes->add(info);
    }
    static OSType four_cc_of(const char *s) {
        return OSType(uint8_t(s[0])) << 24 | OSType(uint8_t(s[1])) << 16 |
               OSType(uint8_t(s[2])) << 8 | OSType(uint8_t(s[3]));
    }
    static std::vector<uint8_t> bytes(std::string_view s, bool nul = false) {
        std::vector<uint8_t> b(s.begin(), s.end());
        if (nul)
            b.push_back(0);
        return b;
    }
    uint16_t global_word(uint8_t index, std::size_t length, std::size_t offset) {
        std::vector<uint8_t> item(length);
        QDAccessGlobalData(index, QD_DATA_READ, item.data(), uint32_t(length));
        uint16_t w;
        std::memcpy(&w, item.data() + offset, 2);
        return w;
    }
    void set_global_word(uint8_t index, std::size_t length, std::size_t offset, uint16_t w) {
        std::vector<uint8_t> item(length);
        QDAccessGlobalData(index, QD_DATA_READ, item.data(), uint32_t(length));
        std::memcpy(item.data() + offset, &w, 2);
        QDAccessGlobalData(index, QD_DATA_WRITE, item.data(), uint32_t(length));
    }
    std::optional<FakeDesktop> desktop_;
};

// ---------------------------------------------------------------------------------------
// Launch

TEST_F(Actions, LaunchFileSendsTheAliasToTheFinder) {
    const auto finder = add("Finder", "MACS", "FNDR");
    desktop_->events->peer(finder);
    const std::string file = scratch_.dir() + "/Report.txt";
    qd::test::write_file(file, "x");
    // In these tests the alias data is simply the path's bytes, without a NUL.
    const auto alias = bytes(file);
    launch_file(alias.data(), uint32_t(alias.size()));
    ASSERT_EQ(desktop_->events->deliveries().size(), 1u);
    const auto &d = desktop_->events->deliveries()[0];
    EXPECT_EQ(d.target, finder);
    EXPECT_FALSE(d.wants_reply);
    EXPECT_EQ(d.event.event_id(), kAEOpenDocuments);
    AEDesc list, item;
    ASSERT_EQ(d.event.get_param(keyDirectObject, typeAEList, list), noErr);
    ASSERT_EQ(list.count(), 1);
    // The wildcard asks for no conversion, so the type checked next is the one the item was stored
    // with.
    ASSERT_EQ(list.get_item(1, typeWildCard, item), noErr);
    EXPECT_EQ(item.type(), typeAlias);
    EXPECT_EQ(item.data(), alias);
    // Sending the document is not enough: the Finder must also be brought forward, and nobody
    // else.
    EXPECT_THAT(desktop_->processes->front_requests(), ElementsAre(finder));
}

TEST_F(Actions, LaunchURLTakesTheBytesWithOrWithoutTheFinalNul) {
    const auto with = bytes("https://example.test/a", true);
    const auto without = bytes("ftp://example.test/b");
    // The terminator counts in the size passed here but must not show up in the launched address.
    launch_URL(with.data(), uint32_t(with.size()));
    launch_URL(without.data(), uint32_t(without.size()));
    EXPECT_THAT(desktop_->internet->launched,
                ElementsAre("https://example.test/a", "ftp://example.test/b"));
}

TEST_F(Actions, HomePageComesFromTheInternetSettings) {
    // First without any setting, to see the error path, then with the key present; the launched
    // list must still be empty in between.
    launch_home_page_URL();
    EXPECT_THAT(desktop_->internet->launched, IsEmpty());
    EXPECT_THAT(report_lines(), ElementsAre("Home Page: no home page set (-666)"));
    desktop_->internet->settings = {{"WWWHomePage", "https://home.example.test/"}};
    launch_home_page_URL();
    EXPECT_THAT(desktop_->internet->launched, ElementsAre("https://home.example.test/"));
}

// Bad input: the failure path, nothing opened, one line that says why.
TEST_F(Actions, BadInputOpensNothing) {
    // A Finder is present and reachable, so a case that opens nothing does so because of its input
    // and not for want of a target.
    const auto finder = add("Finder", "MACS", "FNDR");
    desktop_->events->peer(finder);
    struct Case {
        const char *what;
        int16_t code;
        std::vector<uint8_t> data;
        const char *line;
    };
    // The byte counts in the expected lines leave out the final NUL: "--help" is passed as 7 bytes
    // and reported as 6. The bytes C3 28 are no UTF-8 because C3 must be followed by a
    // continuation byte. A button is a 16-bit number with the low byte first, so {18, 1} is 18 +
    // 256 = 274 and must not be taken for button 18.
    const Case cases[] = {
        {"alias to a file that is gone", 1, bytes(scratch_.dir() + "/gone.txt"),
         "Launch File: the alias does not lead to an item (-43)"},
        {"alias that is no path", 1, bytes("relative/file"),
         "Launch File: the alias does not lead to an item (-35)"},
        {"URL with a newline", 2, bytes("https://a.test/\nrm -rf", true),
         "Launch URL refused (-673): 22 bytes, not a URL a helper may open"},
        {"URL with a leading dash", 2, bytes("--help", true),
         "Launch URL refused (-673): 6 bytes, not a URL a helper may open"},
        {"URL without a scheme", 2, bytes("example.test/page"),
         "Launch URL refused (-673): 17 bytes, not a URL a helper may open"},
        {"empty paste text", 9, bytes("", true), "Paste Text: nothing to paste"},
        {"paste text that is not UTF-8", 9, {0xC3, 0x28, 0}, "Paste Text: the text is not UTF-8"},
        {"capture for a button that is not a preset",
         3,
         {4, 0},
         "Capture URL for button 4: not a preset button"},
        {"capture for a button id beyond a byte",
         3,
         {18, 1},
         "Capture URL for button 274: not a preset button"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The report and the deliveries are emptied for each case, so a line or event left by the
        // one before cannot satisfy the checks.
        std::filesystem::remove(scratch_.path(kQDDiagsFile));
        desktop_->events->clear_deliveries();
        handle_driver_event(c.code, c.data.data(), uint32_t(c.data.size()));
        EXPECT_THAT(desktop_->internet->launched, IsEmpty());
        EXPECT_THAT(desktop_->events->deliveries(), IsEmpty());
        // The text has to be judged before the scrap is cleared, or a refused paste would cost the
        // user the present clipboard.
        EXPECT_EQ(desktop_->scrap->clears, 0);
        EXPECT_THAT(desktop_->posted->events, IsEmpty());
        const auto lines = report_lines();
        // Each case leaves two lines; the reason is the second. The size is asserted first because
        // the next check indexes into the list.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
    }
}

TEST_F(Actions, LaunchFileWithoutAFinderSaysSo) {
    const std::string file = scratch_.dir() + "/Report.txt";
    qd::test::write_file(file, "x");
    const auto alias = bytes(file);
    // The alias is good and the file exists, so the missing Finder is the one thing that can fail.
    launch_file(alias.data(), uint32_t(alias.size()));
    EXPECT_THAT(report_lines(), ElementsAre("Launch File: no Finder in this session"));
}

// ---------------------------------------------------------------------------------------
// Paste

TEST_F(Actions, PastePutsBothFlavoursThenCommandV) {
    // The terminator is passed in but must appear in neither flavour: three bytes of plain text
    // and three 16-bit units, low byte first.
    const auto text = bytes("abc", true);
    paste_text(text.data(), uint32_t(text.size()));
    EXPECT_EQ(desktop_->scrap->clears, 1);
    EXPECT_EQ(desktop_->scrap->flavors[kScrapFlavorTypeText], bytes("abc"));
    EXPECT_EQ(desktop_->scrap->flavors[kScrapFlavorTypeUnicode],
              (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0}));
    using K = PostedEvent::Kind;
    // The order is the point: V goes down and up while Command is held, and Command is released
    // last. Otherwise the application would see a plain "v" or a modifier that stays down.
    EXPECT_THAT(desktop_->posted->events,
                ElementsAre(PostedEvent{K::Key, 0, kVK_Command, true, {}},
                            PostedEvent{K::Key, 'V', kVK_ANSI_V, true, {}},
                            PostedEvent{K::Key, 'V', kVK_ANSI_V, false, {}},
                            PostedEvent{K::Key, 0, kVK_Command, false, {}}));
}

TEST_F(Actions, PasteOfWhatTheSystemEncodingLacksGivesQuestionMarks) {
    const auto text = bytes("π≈3 ✓");
    paste_text(text.data(), uint32_t(text.size()));
    // π and ≈ exist in Mac OS Roman, the check mark does not.
    EXPECT_EQ(desktop_->scrap->flavors[kScrapFlavorTypeText],
              (std::vector<uint8_t>{0xB9, 0xC5, '3', ' ', '?'}));
    // Five characters of two bytes each: the check mark is kept here, though the plain flavour had
    // to replace it.
    EXPECT_EQ(desktop_->scrap->flavors[kScrapFlavorTypeUnicode].size(), 10u);
}

// ---------------------------------------------------------------------------------------
// Capture

TEST(CaptureMethod, FirstNameInTheTableWins) {
    struct Case {
        const char *name;
        uint32_t url_class;
        std::size_t cut;
    };
    const uint32_t generic = 0, cwin = four_cc("cwin"), docu = four_cc("docu"),
                   owbc = four_cc("Owbc");
    // The name is searched for each table entry in turn, with case counting: "firefox" matches
    // nothing and gets the generic class 0. The cut is the number of characters a browser adds to
    // its window title; version 6 and version 7 of the same browser are told apart.
    const Case cases[] = {
        {"OmniWeb", owbc, 0},
        {"Mozilla Firefox", cwin, 33},
        {"Safari on Mozilla", cwin, 33}, // "Mozilla" comes before "Safari"
        {"Netscape 6", cwin, 13},
        {"Netscape 7", generic, 0},
        {"Safari", docu, 0},
        {"firefox", generic, 0},
    };
    for (const Case &c : cases) {
        const capture_method m = capture_method_for(c.name);
        EXPECT_EQ(m.url_class, c.url_class) << c.name;
        EXPECT_EQ(m.title_cut, c.cut) << c.name;
    }
}

TEST(CaptureDialogTexts, CutWithTheEllipsis) {
    const std::string e = "\xE2\x80\xA6";
    const std::string t40(40, 't'), t31(31, 'u'), u60(60, 'w'), u48(48, 'v');
    // Button 23 is preset 6 and button 18 is preset 1, so the number shown is the button less 17.
    // The 40-letter title shrinks to 28 letters and the ellipsis, the 60-letter address to 47 and
    // the ellipsis inside its parentheses.
    auto a = capture_dialog_strings(23, t40, u60);
    EXPECT_EQ(a.preset, "6");
    EXPECT_EQ(a.title, std::string(28, 't') + e);
    EXPECT_EQ(a.url, "(" + std::string(47, 'w') + e + ")");
    // The longest texts that stay whole: 31 characters of title and 48 of address.
    auto b = capture_dialog_strings(18, t31, u48);
    EXPECT_EQ(b.preset, "1");
    EXPECT_EQ(b.title, t31);
    EXPECT_EQ(b.url, "(" + u48 + ")");
    // Characters, not bytes: a title of 31 letters with accents stays whole.
    std::string accents;
    // Each letter takes two bytes, so this title is 62 bytes long and would be cut if bytes were
    // counted.
    for (int i = 0; i < 31; ++i)
        accents += "é";
    EXPECT_EQ(capture_dialog_strings(18, accents, "").title, accents);
}

// A browser peer answering the generic window-information events.
void answer_as_browser(AEHandlerTable &peer, std::string url, std::string title) {
    // The first event lists the open windows, here a single one with the number 3. The second
    // describes a window as a list of two, the address and then the title.
    peer.install(
        four_cc("WWW!"), four_cc("LSTW"),
        [](const AppleEvent &, AppleEvent *reply, std::intptr_t) -> OSErr {
            AEDesc list = AEDesc::list();
            // Index 0 appends to the list; the two items put the same way below therefore keep
            // their order.
            list.put_item(0, AEDesc::from_long(3));
            return reply->put_param(keyDirectObject, std::move(list));
        },
        0);
    peer.install(
        four_cc("WWW!"), four_cc("WNFO"),
        [url, title](const AppleEvent &, AppleEvent *reply, std::intptr_t) -> OSErr {
            // Address and title are captured by value, since the handler runs long after this
            // function has returned.
            AEDesc list = AEDesc::list();
            list.put_item(0, AEDesc::from_utf8(url));
            list.put_item(0, AEDesc::from_utf8(title));
            return reply->put_param(keyDirectObject, std::move(list));
        },
        0);
}

TEST_F(Actions, CaptureOfFourBytesReadsThePageButKeepsNothing) {
    const auto browser = add("Some Browser", "APPL", "MOSS");
    desktop_->processes->set_front(browser);
    answer_as_browser(desktop_->events->peer(browser), "https://x.test/", "0123456789Title");
    // The same button number in four bytes instead of two. The page is still asked for, but there
    // must be no dialog and no capture bit set in the driver.
    const std::vector<uint8_t> data{19, 0, 0, 0};
    get_cur_URL(data.data(), uint32_t(data.size()));
    EXPECT_EQ(desktop_->events->deliveries().size(), 2u); // LSTW, WNFO
    EXPECT_THAT(desktop_->ui->dialogs, IsEmpty());
    EXPECT_EQ(global_word(QD_GDATA_CAPTURE_STATE, QD_GDATA_CAPTURE_STATE_LEN, 0) & 1, 0);
}

TEST_F(Actions, CaptureStoresThePageShowsTheDialogAndWaitsOnTheDriver) {
    const auto browser = add("Netscape Navigator", "APPL", "MOSS");
    desktop_->processes->set_front(browser);
    answer_as_browser(desktop_->events->peer(browser), "https://x.test/page", "0123456789Title");
    // Someone else ends the wait early: the pane, once it took the page.
    auto clear = EventLoopTimer::install(1.0, 0, [this](EventLoopTimer &) {
        set_global_word(QD_GDATA_CAPTURE_STATE, QD_GDATA_CAPTURE_STATE_LEN, 0, 0);
    });
    const uint32_t start = TickCount();
    const std::vector<uint8_t> data{21, 0};
    get_cur_URL(data.data(), uint32_t(data.size()));
    const uint32_t waited = TickCount() - start;
    EXPECT_GE(waited, 180u); // at least three seconds, even once the bit is clear
    EXPECT_LT(waited, 300u);
    ASSERT_EQ(desktop_->ui->dialogs.size(), 1u);
    // 'MOSS' loses the first ten characters of its title.
    EXPECT_EQ(desktop_->ui->dialogs[0][0], "4");
    EXPECT_EQ(desktop_->ui->dialogs[0][1], "Title");
    EXPECT_EQ(desktop_->ui->dialogs[0][2], "(https://x.test/page)");
    EXPECT_EQ(desktop_->ui->dialogs[0][3], "Preset button 4 now opens this page:");
    action_list_info info{};
    ASSERT_GT(GetActionName(0, 21, 1, &info), 0);
    EXPECT_STREQ(info.name_str, "Title");
    // The front went to the agent for the dialog and back to the browser.
    ASSERT_GE(desktop_->processes->front_requests().size(), 2u);
    EXPECT_EQ(desktop_->processes->front_requests().back(), browser);
}

TEST_F(Actions, CaptureGivesUpWhenTheBrowserDoesNotAnswer) {
    const auto browser = add("Safari", "APPL", "sfri");
    desktop_->processes->set_front(browser);
    // The browser can be reached but has no handler installed, so the first question already comes
    // back with -1708, event not handled.
    desktop_->events->peer(browser); // knows none of the events
    const std::vector<uint8_t> data{18, 0};
    get_cur_URL(data.data(), uint32_t(data.size()));
    EXPECT_THAT(report_lines(),
                ElementsAre("Capture URL for button 18: \"Safari\" did not answer (-1708)"));
    EXPECT_THAT(desktop_->ui->dialogs, IsEmpty());
    // Nothing may have been stored for the button when the page could not be read.
    EXPECT_EQ(GetMenuActionListSize(0, 18, 1), 0);
}

// ---------------------------------------------------------------------------------------
// Menus

TEST_F(Actions, ApplicationMenuOfTwentySortedWithTheFrontChecked) {
    std::vector<ProcessSerialNumber> apps;
    // Counts down so that the order of starting differs from the sorted order. The letter is 'A' +
    // i % 26, so the first is "App Z25" and the last "App B1".
    for (int i = 25; i >= 1; --i) {
        const std::string name = "App " + std::string(1, char('A' + (i % 26))) + std::to_string(i);
        apps.push_back(add(name.c_str(), "APPL", "????"));
        // Added right after the sixth application, well within the first twenty, so it is left out
        // for being a background process and not because the list was full.
        if (i == 20)
            add("Background Thing", "APPL", "BGND", true);
    }
    // The fourth one added: 25, 24, 23, 22.
    desktop_->processes->set_front(apps[3]); // "App W22"
    Menu menu;
    std::array<ProcessSerialNumber, kTasklistMax + 1> serials{};
    ASSERT_TRUE(fill_tasklist(205, menu, serials));
    EXPECT_EQ(menu.title, "Application Menu");
    ASSERT_EQ(menu.items.size(), 20u);
    // Each name must be strictly less than the next, so this also rules out an application listed
    // twice.
    for (std::size_t i = 1; i < menu.items.size(); ++i)
        EXPECT_LT(QString::compare(QString::fromStdString(menu.items[i - 1].text),
                                   QString::fromStdString(menu.items[i].text), Qt::CaseInsensitive),
                  0);
    int checked = 0;
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
        checked += menu.items[i].checked;
        if (menu.items[i].checked) {
            // The check mark and the serial number have to sit at the same index after sorting; a
            // table left in process order would fail here.
            EXPECT_EQ(serials[i], apps[3]);
        }
        EXPECT_NE(menu.items[i].text, "Background Thing");
    }
    EXPECT_EQ(checked, 1);
    // The first twenty listed are the ones shown: the last five started are not.
    for (const auto &item : menu.items)
        EXPECT_THAT(item.text,
                    testing::Not(testing::AnyOf("App F5", "App E4", "App D3", "App C2", "App B1")));
}

TEST_F(Actions, ApplicationMenuBringsTheChoiceToTheFrontAndClearsTheRequest) {
    const auto b = add("Beta", "APPL", "BETA");
    const auto a = add("alpha", "APPL", "ALFA");
    // The request bit is set beforehand, as it would be with a menu asked for; without this the
    // final check would pass for nothing.
    set_global_word(QD_GDATA_MENU_REQUEST, QD_GDATA_MENU_REQUEST_LEN, 0, 1);
    // Item 2 is "Beta" although it was added first: case is ignored, so "alpha" sorts ahead of it.
    // An unsorted serial table would bring the wrong one forward.
    desktop_->ui->choice = 2;
    // Two different coordinates, so an exchange of vertical and horizontal on the way to the menu
    // would show.
    desktop_->posted->cursor = {120, 340};
    popup_tasklist();
    ASSERT_EQ(desktop_->ui->menus.size(), 1u);
    EXPECT_EQ(desktop_->ui->menus[0].items[0].text, "alpha");
    EXPECT_EQ(desktop_->ui->menu_points[0], (Point{120, 340}));
    EXPECT_THAT(desktop_->processes->front_requests(), ElementsAre(b));
    EXPECT_EQ(global_word(QD_GDATA_MENU_REQUEST, QD_GDATA_MENU_REQUEST_LEN, 0) & 1, 0);
    (void)a;
}

TEST_F(Actions, NoApplicationBeepsAndStillClearsTheRequest) {
    // The one process is a background one, so the list ends up empty although a process was found.
    add("Daemon", "APPL", "DMON", true);
    set_global_word(QD_GDATA_MENU_REQUEST, QD_GDATA_MENU_REQUEST_LEN, 0, 1);
    popup_tasklist();
    EXPECT_EQ(desktop_->ui->beeps, 1);
    EXPECT_THAT(desktop_->ui->menus, IsEmpty());
    EXPECT_EQ(global_word(QD_GDATA_MENU_REQUEST, QD_GDATA_MENU_REQUEST_LEN, 0) & 1, 0);
}

TEST_F(Actions, PopupSetsTheMenuShownBitOnlyWhileTracking) {
    // Runs a callback in the middle of the selection, the one moment at which the bit is expected
    // to be set, and then goes on with the scripted answer.
    struct Probe : ScriptedUserInterface {
        std::function<void()> during;
        int pop_up(const Menu &menu, Point where, int item) override {
            during();
            return ScriptedUserInterface::pop_up(menu, where, item);
        }
    };
    auto probe = std::make_unique<Probe>();
    uint16_t seen = 0;
    // Set before the probe is moved into the scope below, after which this pointer is empty. The
    // word is only stored here and judged once the menu is done.
    probe->during = [&] {
        seen = global_word(QD_GDATA_DRIVER_STATE, QD_GDATA_DRIVER_STATE_LEN, 4);
    };
    ScopedUserInterface scoped(std::move(probe));
    // No choice is scripted, so the result is 0; the bit must be cleared in that case too.
    EXPECT_EQ(handle_popup(Menu{206, "Popup Menu", {{"One"}}}, 10, 20), 0);
    EXPECT_NE(seen & QD_DRIVER_STATE_MENU_SHOWN, 0);
    EXPECT_EQ(global_word(QD_GDATA_DRIVER_STATE, QD_GDATA_DRIVER_STATE_LEN, 4) &
                  QD_DRIVER_STATE_MENU_SHOWN,
              0);
}

// ---------------------------------------------------------------------------------------
// Media

TEST_F(Actions, MediaEventsGoToThePlayer) {
    const auto player = add("Media Bridge", "APPL", "hook");
    desktop_->events->peer(player);
    for (auto send : {send_audio_previous_event, send_audio_next_event, send_audio_playpause_event,
                      send_audio_rewind_event, send_audio_ffwd_event, send_audio_resume_event})
        send();
    std::vector<std::string> ids;
    for (const auto &d : desktop_->events->deliveries()) {
        EXPECT_EQ(d.target, player);
        EXPECT_EQ(d.event.event_class(), four_cc("hook"));
        EXPECT_FALSE(d.wants_reply);
        ids.push_back(four_cc_string(d.event.event_id()));
    }
    // Six commands but four event ids: rewind sends the same event as previous, and fast forward
    // the same as next.
    EXPECT_THAT(ids, ElementsAre("'Back'", "'Next'", "'PlPs'", "'Back'", "'Next'", "'Resu'"));
}

// A process that ends while the list is walked cannot be described; the walk goes on past it.
TEST_F(Actions, AProcessThatCannotBeDescribedDoesNotEndTheWalk) {
    desktop_->processes->make_undescribable(add("Ending", "APPL", "GONE"));
    const auto player = add("Media Bridge", "APPL", "hook");
    const auto host = add("System Preferences", "APPL", "sprf");
    desktop_->events->peer(player);
    desktop_->events->peer(host);
    send_audio_next_event();
    send_chord_ae_to_cp();
    std::vector<std::string> sent;
    for (const auto &d : desktop_->events->deliveries())
        sent.push_back(four_cc_string(d.event.event_id()));
    EXPECT_THAT(sent, ElementsAre("'Next'", "'cord'"));
}

TEST_F(Actions, NextWithoutAPlayerDoesNothing) {
    // A Finder is running, so the player could be launched through it; next and previous must not
    // do that, and must not queue a retry either.
    add("Finder", "MACS", "FNDR");
    send_audio_next_event();
    send_audio_previous_event();
    EXPECT_THAT(desktop_->events->deliveries(), IsEmpty());
    EXPECT_EQ(pending_iTunes_commands(), 0u);
}

TEST_F(Actions, PlayPauseLaunchesThePlayerAndRetriesUntilItIsThere) {
    const auto finder = add("Finder", "MACS", "FNDR");
    desktop_->events->peer(finder);
    // With no player running this asks the Finder to open it and keeps the command pending.
    send_audio_playpause_event();
    ASSERT_EQ(desktop_->events->deliveries().size(), 1u); // the Finder's 'odoc'
    AEDesc list, item;
    ASSERT_EQ(desktop_->events->deliveries()[0].event.get_param(keyDirectObject, typeAEList, list),
              noErr);
    ASSERT_EQ(list.get_item(1, typeWildCard, item), noErr);
    std::string path;
    ASSERT_EQ(item.get_alias_path(path), noErr);
    // The path lies below the test's scratch folder, so the action must have applied the system
    // root to it.
    EXPECT_EQ(path, scratch_.path("/Applications/Media Bridge.app"));
    EXPECT_EQ(pending_iTunes_commands(), 1u);

    // The player turns up half a second later; the command reaches it and is freed.
    ModalLoop wait;
    wait.run(0.5);
    // Still just the Finder's event: while the player is away the retries send nothing and do not
    // launch it a second time.
    EXPECT_EQ(desktop_->events->deliveries().size(), 1u);
    const auto player = add("Media Bridge", "APPL", "hook");
    desktop_->events->peer(player);
    // Long enough for at least one more retry, which finds the player and delivers the waiting
    // command.
    wait.run(0.3);
    ASSERT_EQ(desktop_->events->deliveries().size(), 2u);
    EXPECT_EQ(desktop_->events->deliveries()[1].target, player);
    EXPECT_EQ(desktop_->events->deliveries()[1].event.event_id(), four_cc("PlPs"));
    EXPECT_EQ(pending_iTunes_commands(), 0u);
}

TEST_F(Actions, APlayerThatNeverComesIsGivenUpAfterTwentySixTries) {
    desktop_->events->peer(add("Finder", "MACS", "FNDR"));
    send_audio_playpause_event();
    const std::size_t before = desktop_->processes->query_count();
    ModalLoop wait;
    // The two waits bracket the limit: the command is still pending after 4.8 seconds and gone by
    // 5.6, which over 26 tries is about 0.2 seconds each.
    wait.run(4.8);
    EXPECT_EQ(pending_iTunes_commands(), 1u);
    wait.run(0.8);
    EXPECT_EQ(pending_iTunes_commands(), 0u);
    // Shows that the process list was really searched again during the wait and the command did
    // not just time out.
    EXPECT_GT(desktop_->processes->query_count(), before);
    EXPECT_THAT(lines_starting("Media: the player did not start"),
                ElementsAre("Media: the player did not start; 'PlPs' dropped"));
}

TEST_F(Actions, VolumeStepsStayWithinTheScale) {
    struct Case {
        std::vector<float> start; // one value per channel of the device
        void (*step)();
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{0.95f, 0.95f}, send_audio_volume_increment_event, {1.0f, 1.0f}},
        {{0.05f, 0.05f}, send_audio_volume_decrement_event, {0.0f, 0.0f}},
        {{0.5f, 0.5f}, send_audio_volume_increment_event, {0.6f, 0.6f}},
        {{0.5f, 0.5f}, send_audio_volume_decrement_event, {0.4f, 0.4f}},
        // A mono headset, and a device with more channels than two.
        {{0.5f}, send_audio_volume_increment_event, {0.6f}},
        {{0.5f}, send_audio_volume_decrement_event, {0.4f}},
        {{0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f},
         send_audio_volume_increment_event,
         {0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f}},
        // Amplified beyond full volume: "up" leaves it, "down" lowers it.
        {{1.5f, 1.5f}, send_audio_volume_increment_event, {1.5f, 1.5f}},
        {{1.5f}, send_audio_volume_decrement_event, {1.0f}},
    };
    for (const Case &c : cases) {
        desktop_->volume->channels = c.start;
        c.step();
        ASSERT_EQ(desktop_->volume->channels.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_FLOAT_EQ(desktop_->volume->channels[i], c.expected[i])
                << c.start[0] << " on " << c.start.size() << " channels, channel " << i + 1;
    }
    EXPECT_THAT(lines_starting("Media: no output volume"), IsEmpty());
    desktop_->volume->error = kAudioHardwareNotRunningError;
    send_audio_volume_increment_event();
    EXPECT_THAT(lines_starting("Media: no output volume"),
                ElementsAre("Media: no output volume (scripted failure)"));
}

// ---------------------------------------------------------------------------------------
// Low battery

// A desktop notification server of the test's own on the private session bus, in a thread of
// its own (the agent waits for its answer on the main thread). It notes what it is sent.
class NotificationServer : public QDBusVirtualObject {
public:
    struct Note {
        std::string app, icon, summary, body;
        int urgency = -1;
    };
    bool start() {
        moveToThread(&thread_);
        thread_.start();
        bool ok = false;
        QMetaObject::invokeMethod(
            this,
            [this, &ok] {
                bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
                    QDBusConnection::SessionBus, "notification-server"));
                ok = bus_->isConnected() &&
                     bus_->registerService(QStringLiteral("org.freedesktop.Notifications")) &&
                     bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                                 this);
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }
    ~NotificationServer() override {
        QMetaObject::invokeMethod(
            this,
            [this] {
                bus_.reset();
                QDBusConnection::disconnectFromBus("notification-server");
                moveToThread(QCoreApplication::instance()->thread());
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, "no such method"));
            return true;
        }
        const QVariantList a = message.arguments();
        Note note{a[0].toString().toStdString(), a[2].toString().toStdString(),
                  a[3].toString().toStdString(), a[4].toString().toStdString()};
        const QVariantMap hints = qdbus_cast<QVariantMap>(a[6]);
        if (hints.contains("urgency"))
            note.urgency = hints.value("urgency").toInt();
        uint id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back(note);
            id = uint(notes_.size());
        }
        connection.send(message.createReply(QVariant::fromValue(id)));
        return true;
    }
    std::vector<Note> notes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    QThread thread_;
    std::unique_ptr<QDBusConnection> bus_;
    std::mutex mutex_;
    std::vector<Note> notes_;
};

class LowBattery : public Actions {
protected:
    // Item 91 with these (unique id, time, flags) entries.
    void put_entries(const std::vector<std::array<int32_t, 3>> &entries) {
        // The record has a 16-bit count at byte 0 and entries of 12 bytes from byte 4: id at +0,
        // time at +4, flags at +8. The second entry thus has its id at 16, its time at 20 and its
        // flags at 24. Unused space is zero, and the entries given must fit in the item.
        uint8_t r[QD_GDATA_LOBAT_TIMES_LEN] = {};
        const int16_t n = int16_t(entries.size());
        std::memcpy(r, &n, 2);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const uint16_t id = uint16_t(entries[i][0]), flags = uint16_t(entries[i][2]);
            std::memcpy(r + 4 + 12 * i, &id, 2);
            std::memcpy(r + 8 + 12 * i, &entries[i][1], 4);
            std::memcpy(r + 12 + 12 * i, &flags, 2);
        }
        QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_WRITE, r, sizeof r);
    }
    // Reads the same layout back and returns the time and the flags; the id is left out.
    std::array<int32_t, 2> entry(int i) {
        uint8_t r[QD_GDATA_LOBAT_TIMES_LEN] = {};
        QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_READ, r, sizeof r);
        int32_t t;
        uint16_t flags;
        std::memcpy(&t, r + 8 + 12 * i, 4);
        std::memcpy(&flags, r + 12 + 12 * i, 2);
        return {t, flags};
    }
    static qd::cf::PreferenceDomain domain(qd::cf::PreferenceUser u, qd::cf::PreferenceHost h) {
        return {"com.tavrenholm.quilldeck.prefpane", u, h};
    }
};

TEST_F(LowBattery, TwoAlertsInTurnThenOneWriteWithBothFlagsCleared) {
    // Flag 0x0008 asks for an alert. The third device has it clear, so it must get neither an
    // alert nor a stored time.
    put_entries({{8101, 1000, 0x0008}, {2101, 2000, 0x0008}, {4301, 3000, 0}});
    handle_lo_bat_alert();
    ASSERT_EQ(desktop_->ui->alerts.size(), 2u);
    EXPECT_EQ(desktop_->ui->alerts[0].title,
              "The battery of your Tavrenholm Vesper 8 Wireless Mouse is low");
    EXPECT_THAT(desktop_->ui->alerts[0].text, testing::HasSubstr("about 3 hours"));
    // Without "Rechargeable" in the database: the ordinary text.
    EXPECT_EQ(desktop_->ui->alerts[1].title, "The battery of your Tavrenholm Pip 2 Mouse is low");
    EXPECT_THAT(desktop_->ui->alerts[1].text, testing::HasSubstr("Replace the batteries"));
    EXPECT_EQ(entry(0)[1], 0);
    EXPECT_EQ(entry(1)[1], 0);
    // Drops the values held in memory, so the checks below see what was really saved.
    qd::cf::reset_preferences_cache();
    // Alert times are saved for any user on this machine, so the lookups have to name that same
    // domain.
    const auto all = domain(qd::cf::PreferenceUser::any, qd::cf::PreferenceHost::current);
    EXPECT_EQ(qd::cf::copy_preference("LoBat AlertTime For ID 8101", all),
              qd::cf::Value(qd::cf::Number(int64_t(1000))));
    EXPECT_EQ(qd::cf::copy_preference("LoBat AlertTime For ID 2101", all),
              qd::cf::Value(qd::cf::Number(int64_t(2000))));
    EXPECT_FALSE(qd::cf::copy_preference("LoBat AlertTime For ID 4301", all));
}

// Where a notification server answers, the warnings are desktop notifications, as many and as
// spaced as the alerts would be; when it is gone again, the alert is back.
TEST_F(LowBattery, ANotificationServerGetsTheWarningsInsteadOfTheAlert) {
    auto server = std::make_unique<NotificationServer>();
    ASSERT_TRUE(server->start());
    put_entries({{8101, 1000, 0x0008}, {2101, 2000, 0x0008}, {4301, 3000, 0}});
    handle_lo_bat_alert();
    EXPECT_THAT(desktop_->ui->alerts, IsEmpty());
    const std::vector<NotificationServer::Note> notes = server->notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].app, "Quilldeck");
    EXPECT_EQ(notes[0].icon, "battery-caution");
    EXPECT_EQ(notes[0].summary, "The battery of your Tavrenholm Vesper 8 Wireless Mouse is low");
    EXPECT_THAT(notes[0].body, testing::HasSubstr("about 3 hours"));
    EXPECT_EQ(notes[0].urgency, 2);
    EXPECT_EQ(notes[1].summary, "The battery of your Tavrenholm Pip 2 Mouse is low");
    // The times are kept and the flags cleared as for the alerts, so the driver's spacing holds.
    EXPECT_EQ(entry(0)[1], 0);
    EXPECT_EQ(entry(1)[1], 0);
    qd::cf::reset_preferences_cache();
    EXPECT_EQ(qd::cf::copy_preference(
                  "LoBat AlertTime For ID 8101",
                  domain(qd::cf::PreferenceUser::any, qd::cf::PreferenceHost::current)),
              qd::cf::Value(qd::cf::Number(int64_t(1000))));
    // Flags already cleared: nothing again.
    handle_lo_bat_alert();
    EXPECT_EQ(server->notes().size(), 2u);

    server.reset();
    put_entries({{8101, 5000, 0x0008}});
    handle_lo_bat_alert();
    ASSERT_EQ(desktop_->ui->alerts.size(), 1u);
    EXPECT_EQ(desktop_->ui->alerts[0].title,
              "The battery of your Tavrenholm Vesper 8 Wireless Mouse is low");
}

TEST_F(LowBattery, AnUnknownDeviceGetsNoAlertButItsFlagIsCleared) {
    put_entries({{777, 55, 0x0008}});
    handle_lo_bat_alert();
    EXPECT_THAT(desktop_->ui->alerts, IsEmpty());
    // The flag goes even though no alert could be shown; left set, it would ask for the same
    // impossible alert again.
    EXPECT_EQ(entry(0)[1], 0);
    EXPECT_THAT(lines_starting("Low Battery:"),
                ElementsAre("Low Battery: no alert for device 777 (-1)"));
}

TEST_F(LowBattery, SuppliedTimesPreferTheAllUsersValue) {
    using U = qd::cf::PreferenceUser;
    using H = qd::cf::PreferenceHost;
    // Device 8101 has a time in both domains and 2101 in the user's own alone, so the two show the
    // preference and the fallback.
    qd::cf::set_preference("LoBat AlertTime For ID 8101", qd::cf::Number(int64_t(111)),
                           domain(U::any, H::current));
    qd::cf::set_preference("LoBat AlertTime For ID 8101", qd::cf::Number(int64_t(222)),
                           domain(U::current, H::any));
    qd::cf::set_preference("LoBat AlertTime For ID 2101", qd::cf::Number(int64_t(333)),
                           domain(U::current, H::any));
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain(U::any, H::current)).ok());
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain(U::current, H::any)).ok());
    // Flag 0x0004 asks for the stored time. All entries start with 9, so a value that was replaced
    // can be told from one left alone.
    put_entries({{8101, 9, 0x0004}, {2101, 9, 0x0004}, {4301, 9, 0x0004}, {5, 9, 0}});
    setLowBatPrevAlertTimes();
    EXPECT_EQ(entry(0), (std::array<int32_t, 2>{111, 0}));
    EXPECT_EQ(entry(1), (std::array<int32_t, 2>{333, 0}));
    // Asked for but not stored anywhere: the time becomes 0 and the flag is cleared all the same.
    EXPECT_EQ(entry(2), (std::array<int32_t, 2>{0, 0})); // none stored
    EXPECT_EQ(entry(3), (std::array<int32_t, 2>{9, 0})); // not asked for
}

// ---------------------------------------------------------------------------------------
// Texts with letters outside ASCII, from the user's file through the driver to the desktop
// and back into the file: names and URLs travel in the system encoding, pasted text in UTF-8,
// paths inside aliases as they are; what the desktop's URL helper gets is percent-encoded.

class TextCrossings : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        EnsureEventLoop();
        desktop_.emplace();
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins({{0, 0x7A3D, 0x0C41, 0}}, &error)) << error;
        start_driver();
        control({"attach", "--vendor", "7A3D", "--product", "0C41"});
        desktop_->processes->add(
            {{}, "Finder", four_cc("MACS"), four_cc("FNDR"), true, 0, {}, true});
        desktop_->events->peer({0, 0x10});
    }
    void TearDown() override {
        cleanup_backgroundapp();
        desktop_.reset();
        AgentTest::TearDown();
    }
    static qd::cf::Dictionary button(const std::string &label, const char *kind,
                                     qd::cf::Value value) {
        return qd::cf::Dictionary{
            {"No modifiers", qd::cf::Dictionary{{"ButtonLabel", label},
                                                {"ResponseFlags", "None"},
                                                {"Response", qd::cf::Dictionary{{kind, value}}}}}};
    }
    static std::string user_file() {
        return qd::cf::preferences_file_path({"com.tavrenholm.quilldeck",
                                              qd::cf::PreferenceUser::current,
                                              qd::cf::PreferenceHost::any});
    }
    // Delivers the driver's messages and runs the loop until `done` or two seconds passed.
    bool until(const std::function<bool()> &done) {
        for (int i = 0; i < 200 && !done(); ++i) {
            deliver_messages(5);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return done();
    }
    std::optional<FakeDesktop> desktop_;
};

TEST_F(TextCrossings, EveryTextArrivesAsWrittenAndIsSavedBack) {
    const std::string file = scratch_.dir() + "/Übersicht – Notizen.txt";
    qd::test::write_file(file, "x");
    AliasRecord alias;
    ASSERT_EQ(NewAliasFromPath(file, alias), noErr);
    const std::string paste = "Grüße, 日本 ✓";
    using qd::cf::Array;
    using qd::cf::Dictionary;
    const Dictionary menu_item_1{{"ButtonLabel", "Ünïcödé"},
                                 {"ResponseFlags", "None"},
                                 {"Response", Dictionary{{"StandardResponse", "DoNothing"}}}};
    const Dictionary menu_item_2{{"ButtonLabel", "Ärger\tim Büro"},
                                 {"ResponseFlags", "None"},
                                 {"Response", Dictionary{{"StandardResponse", "DoNothing"}}}};
    const Dictionary defaults{
        {"ApplicationName", ""},
        {"ButtonData",
         Dictionary{
             {"B4Button", button("Müller", "LaunchURL", "https://example.test/Müller")},
             {"B3Button", button("Grüße", "PasteText", paste)},
             {"LeftButton", button("Übersicht", "LaunchFile", qd::cf::Data(alias))},
             {"RightButton", button("Menü", "MenuResponse", Array{menu_item_1, menu_item_2})}}}};
    const Dictionary editor{
        {"ApplicationName", "Müller Editor"},
        {"ButtonData",
         Dictionary{{"B4Button", button("Café", "LaunchURL", "https://example.test/Café-日本")}}}};
    ASSERT_TRUE(
        qd::cf::write_plist(
            user_file(), Dictionary{{"QDPrefData", Dictionary{{"PrefVersion", "3.1.0"},
                                                              {"ApplicationSetData",
                                                               Dictionary{{"Default", defaults},
                                                                          {"Müller", editor}}}}}})
            .ok());
    ASSERT_EQ(setup_backgroundapp(), 0);
    ASSERT_TRUE(until([] { return background_app_active; }));
    desktop_->internet->settings = {{"WWWHomePage", "https://example.test/Startseite-ü"}};

    struct Row {
        const char *what;
        std::function<void()> act;
        std::function<std::string()> result;
        std::string expected;
    };
    auto launched = [this] {
        return desktop_->internet->launched.empty() ? std::string()
                                                    : desktop_->internet->launched.back();
    };
    auto pasted = [this] {
        std::vector<uint8_t> utxt;
        if (desktop_->scrap->get(kScrapFlavorTypeUnicode, utxt) != noErr)
            return std::string();
        std::u16string chars(utxt.size() / 2, u'\0');
        std::memcpy(chars.data(), utxt.data(), utxt.size());
        return qd::cf::utf16_to_utf8(chars);
    };
    auto roman = [this] {
        std::vector<uint8_t> text;
        desktop_->scrap->get(kScrapFlavorTypeText, text);
        return std::string(text.begin(), text.end());
    };
    auto menu_names = [this] {
        std::string names;
        if (!desktop_->ui->menus.empty())
            for (const MenuItem &item : desktop_->ui->menus.back().items)
                names += item.text + "|";
        return names;
    };
    auto opened_path = [this] {
        const auto &deliveries = desktop_->events->deliveries();
        if (deliveries.empty())
            return std::string();
        AEDesc list, item;
        std::string path;
        if (deliveries.back().event.get_param(keyDirectObject, typeAEList, list) != noErr ||
            list.get_item(1, typeWildCard, item) != noErr || ResolveAlias(item.data(), path))
            return std::string();
        return path;
    };
    auto front = [this](const char *name, OSType signature) {
        ProcessInfo info;
        info.name = name;
        info.signature = signature;
        desktop_->processes->set_front(desktop_->processes->add(info));
        ASSERT_TRUE(until([name] { return active_app_name == name; }));
    };
    const Row rows[] = {
        {"URL",
         [this] {
             control({"click", "B4Button"});
         },
         launched, "https://example.test/M%C3%BCller"},
        {"pasted text",
         [this] {
             control({"click", "B3Button"});
         },
         pasted, paste},
        {"pasted text, system flavour", [] {}, roman,
         "Gr\x9F\xA7"
         "e, ?? ?"},
        {"menu item names",
         [this] {
             control({"click", "RightButton"});
         },
         menu_names, "Ünïcödé|Ärger\tim Büro|"},
        {"path in an alias",
         [this] {
             control({"click", "LeftButton"});
         },
         opened_path, file},
        {"home page", [] { launch_home_page_URL(); }, launched,
         "https://example.test/Startseite-%C3%BC"},
        {"application set name, then its URL outside the system encoding",
         [&] {
             front("Müller Editor", four_cc("EDIT"));
             control({"click", "B4Button"});
         },
         launched, "https://example.test/Caf%C3%A9-%E6%97%A5%E6%9C%AC"},
    };
    for (const Row &row : rows) {
        row.act();
        EXPECT_TRUE(until([&] { return row.result() == row.expected; })) << row.what;
        EXPECT_EQ(row.result(), row.expected) << row.what;
    }

    // A captured page with its title: the driver holds both in the system encoding.
    front("Browser", four_cc("BROW"));
    ProcessSerialNumber browser;
    ASSERT_EQ(GetFrontProcess(browser), noErr);
    answer_as_browser(desktop_->events->peer(browser), "https://example.test/straße", "Café Größe");
    // The pane takes the page at once: the dialog goes after its three seconds.
    auto taken = EventLoopTimer::install(0.5, 0, [](EventLoopTimer &) {
        uint8_t state[QD_GDATA_CAPTURE_STATE_LEN] = {};
        QDAccessGlobalData(QD_GDATA_CAPTURE_STATE, QD_DATA_WRITE, state, sizeof state);
    });
    const std::vector<uint8_t> preset{19, 0};
    get_cur_URL(preset.data(), uint32_t(preset.size()));
    action_list_info info{};
    ASSERT_GT(GetActionName(0, 19, 1, &info), 0);
    EXPECT_STREQ(info.name_str, "Caf\x8E Gr\x9A\xA7"
                                "e");

    // Saved: every text as it was written; the characters the system encoding lacks stay
    // percent-encoded, which is the same address.
    ASSERT_TRUE(write_plist_prefs(current_pref_tree()));
    const std::string saved = qd::test::read_file(user_file());
    for (const char *text :
         {"https://example.test/Müller", "Grüße, 日本 ✓", "Ünïcödé", "Ärger\tim Büro",
          "<string>Müller Editor</string>", "https://example.test/Café-%E6%97%A5%E6%9C%AC",
          "https://example.test/straße", "Café Größe"})
        EXPECT_THAT(saved, testing::HasSubstr(text));
}

} // namespace
} // namespace qd::agent_test
