// The application sets view against the real driver, qdsessiond and agent: sets added from
// the session's running applications or an open panel, the driver playing a set's scrolling
// for the application in front, switching, and removing after asking.
#include "settings_tabs_fixture.h"

#include "qd_app_sets_view.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_scrolling_tab.h"
#include "qd_sheets.h"

#include <QFile>

#include <filesystem>
#include <fstream>

namespace qd::pane_test {
namespace {

using qd::appkit::PopUpButton;
using qd::appkit::testing::wait_until;
using qd::session::testing::PeerProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Works the view's two menus as a user would and checks the outcome on three sides: what the
// driver holds, what it plays according to its log, and what the agent saved.
class AppSets : public SettingsTabsTest {
protected:
    ComTavrenholmQDAppsetsView *view() const {
        return find<ComTavrenholmQDAppsetsView>("appsetsView");
    }
    // Shows a separator as "---", so that one list comparison covers the order and the grouping of
    // a menu as well as its texts.
    QStringList titles(PopUpButton *popUp) const {
        QStringList out;
        for (QAction *item : popUp->items())
            out << (item->isSeparator() ? QStringLiteral("---") : item->text());
        return out;
    }
    // Opens the Add menu (which rebuilds it) and chooses the item of that title.
    bool add(const QString &title) {
        // The menu must be opened before its items are searched, since opening rebuilds them;
        // items fetched earlier could be stale or lack an application started since.
        PopUpButton *addButton = view()->addButton();
        addButton->popUp();
        QAction *chosen = nullptr;
        // The first item with the title wins. With no match the menu is closed again and the
        // caller gets false, with nothing chosen.
        for (QAction *item : addButton->items())
            if (item->text() == title && chosen == nullptr)
                chosen = item;
        addButton->menu()->hide();
        if (chosen == nullptr)
            return false;
        addButton->choose(chosen);
        return true;
    }
    // The labels and application names of the driver's sets after the default one.
    std::vector<std::string> driver_sets() {
        std::vector<std::string> sets;
        QString label, name;
        // Index 0 is the default set, so counting starts at 1 and ends at the first index for
        // which the driver does not answer 1. An entry reads label/name, for example
        // "Notes/Scribe".
        for (std::int16_t i = 1; pane_->driverGetAppName(i, &label, &name) == 1; ++i)
            sets.push_back((label + "/" + name).toStdString());
        return sets;
    }
    // Gives an empty string when the query fails, which matches none of the labels the tests
    // expect.
    QString edited_set() {
        QString label, name;
        return pane_->driverQueryEditApp(&label, &name) == 1 ? label : QString();
    }
    // Scrolls the ring until the driver plays the set of that label, and gives what it did.
    std::string scroll_in_set(const std::string &label) {
        // The ring is scrolled again on every poll, because the driver may need a moment to notice
        // a change of the front application. If the set is never played, the result is empty and
        // the caller's comparison fails.
        std::string played;
        wait_until([&] {
            control({"scroll", "ring", "clockwise"});
            // The log keeps its older lines, so a set played earlier is found at once. A caller
            // that needs a new line must first wait for the count to grow.
            const auto lines = driver_log_lines("in set " + label);
            // Takes the latest line and cuts off what stands before "ring clockwise", so that two
            // results can be compared whatever their lines begin with.
            if (!lines.empty())
                played = lines.back().substr(lines.back().find("ring clockwise"));
            return !played.empty();
        });
        return played;
    }
    // The application sets of the user's preference file as the agent last wrote it.
    std::vector<std::string> saved_sets() {
        qd::cf::reset_preferences_cache();
        const std::string path = qd::cf::preferences_file_path({"com.tavrenholm.quilldeck",
                                                                qd::cf::PreferenceUser::current,
                                                                qd::cf::PreferenceHost::any});
        auto file = qd::cf::read_plist_dictionary(path);
        std::vector<std::string> sets;
        // A file that cannot be read gives the same empty list as one without application sets.
        if (!file)
            return sets;
        // The sets lie two dictionaries deep, and their keys are the labels. Either level may be
        // absent, so each lookup is checked before the next.
        const auto *data = file->find_as<qd::cf::Dictionary>("QDPrefData");
        const auto *appsets =
            data ? data->find_as<qd::cf::Dictionary>("ApplicationSetData") : nullptr;
        if (appsets)
            sets = appsets->keys();
        return sets;
    }
};

// Keeps apart the two roles of a set: the one being edited follows the view's menu, the one being
// played follows the application in front.
TEST_F(AppSets, ASetForARunningApplicationScrollsItsOwnWayOnlyWhenItIsInFront) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1])); // Orbit 4: a scroll ring
    PeerProcess scribe, ledger;
    ASSERT_TRUE(scribe.start("Scribe", "SCRB"));
    ASSERT_TRUE(ledger.start("Ledger", "LDGR"));
    ComTavrenholmQDAppsetsView *v = view();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(titles(v->appsetsList()),
              (QStringList{pane_->loadQDString("keyDefaultSetName"), "---"}));
    EXPECT_FALSE(v->removeButton()->isEnabled());

    // Ledger has no set of its own, so the default one plays for it. The line is kept to show
    // later that editing Scribe's set left the default as it was.
    ASSERT_EQ(sessionctl({"front", "Ledger"}), 0);
    const std::string ledgerBefore = scroll_in_set("Default");
    EXPECT_EQ(ledgerBefore, "ring clockwise: scroll up at speed 3 in set Default");

    // The Add menu lists the session's applications, not background programs like the agent.
    v->addButton()->popUp();
    const QStringList offered = titles(v->addButton());
    v->addButton()->menu()->hide();
    EXPECT_EQ(offered.first(), "Add");
    EXPECT_TRUE(offered.contains("Scribe"));
    EXPECT_TRUE(offered.contains("Ledger"));
    EXPECT_FALSE(offered.contains("Quilldeck Background"));
    // The browse item closes the menu, with a separator between it and the applications.
    EXPECT_EQ(offered.last(), pane_->loadQDString("keyAddAppsetBrowseName"));
    EXPECT_EQ(offered[offered.size() - 2], "---");

    // Adding does three things at once: it makes the set in the driver, makes it the edited one
    // and selects it in the list. That in turn enables Remove, which is off for the default set.
    ASSERT_TRUE(add("Scribe"));
    EXPECT_THAT(driver_sets(), ElementsAre("Scribe/Scribe"));
    EXPECT_EQ(edited_set(), "Scribe");
    EXPECT_EQ(v->appsetsList()->selectedItem()->text(), "Scribe");
    EXPECT_TRUE(v->removeButton()->isEnabled());
    EXPECT_EQ(v->addButton()->text().startsWith("Add"), true);

    // The scrolling tab writes to the edited set, now Scribe's. Speed 5 and downwards both differ
    // from the default's 3 and up, so the log line shows which set was used.
    ASSERT_TRUE(select_tab("scrollingTab"));
    auto *scrolling = find<ComTavrenholmQDScrollingTabView>("scrollingTab");
    scrolling->scrollingSpeed()->choose(scrolling->scrollingSpeed()->itemWithTag(5));
    scrolling->scrollClockwiseIsDown()->click();
    shot("scribe-set-scrolling");

    ASSERT_EQ(sessionctl({"front", "Scribe"}), 0);
    EXPECT_EQ(scroll_in_set("Scribe"), "ring clockwise: scroll down at speed 5 in set Scribe");
    // Scribe's set is still the edited one while Ledger comes to the front, so playing the default
    // here shows that editing has no say in it.
    ASSERT_EQ(sessionctl({"front", "Ledger"}), 0);
    // Back to the default set for Ledger: the log's last Default line must be a new one.
    const auto defaultsBefore = driver_log_lines("in set Default").size();
    // scroll_in_set alone would be content with the Default line from the start of the test.
    // Waiting for one more line makes sure its answer comes after the switch.
    ASSERT_TRUE(wait_until([&] {
        control({"scroll", "ring", "clockwise"});
        return driver_log_lines("in set Default").size() > defaultsBefore;
    }));
    EXPECT_EQ(scroll_in_set("Default"), ledgerBefore);

    // Adding Scribe again selects its set instead of making a second one.
    ASSERT_TRUE(v->appsetsList()->itemWithTag(0));
    // Tag 0 is the default set, as in the driver's numbering. Leaving Scribe's set first gives the
    // second add something to select.
    v->appsetsList()->choose(v->appsetsList()->itemWithTag(0));
    EXPECT_EQ(edited_set(), "Default");
    // The scrolling tab must follow each switch: 3 for the default set here, and 5 once Scribe's
    // set is edited again.
    EXPECT_EQ(PopUpButton::tag(scrolling->scrollingSpeed()->selectedItem()), 3);
    ASSERT_TRUE(add("Scribe"));
    EXPECT_THAT(driver_sets(), ElementsAre("Scribe/Scribe"));
    EXPECT_EQ(edited_set(), "Scribe");
    EXPECT_EQ(PopUpButton::tag(scrolling->scrollingSpeed()->selectedItem()), 5);
    EXPECT_EQ(titles(v->appsetsList()),
              (QStringList{pane_->loadQDString("keyDefaultSetName"), "---", "Scribe"}));
    shot("scribe-selected");

    // The agent saves the set.
    pane_->writePrefs();
    // The file is read straight after writePrefs without polling, so the test relies on the save
    // being done when that call returns.
    EXPECT_THAT(saved_sets(), ::testing::Contains("Scribe"));
}

// A set is found by its application's process name and not by its label: choosing Scribe must lead
// to the set called Notes instead of making a second one.
TEST_F(AppSets, AnApplicationWhoseSetHasAnotherLabelGetsThatSetSelected) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1]));
    PeerProcess scribe;
    ASSERT_TRUE(scribe.start("Scribe", "SCRB"));
    // As a preference file may name it: its own label, the application's process name.
    pane_->changeCurrentEditApp("Notes", "Scribe");
    // The call before this one made the set and also made it the edited one. Going back to the
    // default leaves the selecting to the add below.
    pane_->changeCurrentEditApp("Default", "Default");
    // The set was made through the pane and not through the view, so the view needs a reload to
    // learn of it.
    pane_->notifyReload();
    ASSERT_TRUE(add("Scribe"));
    EXPECT_THAT(driver_sets(), ElementsAre("Notes/Scribe"));
    EXPECT_EQ(edited_set(), "Notes");
    EXPECT_EQ(view()->appsetsList()->selectedItem()->text(), "Notes");
}

// Goes through the question twice, first cancelling and then agreeing, so that the click on Remove
// alone is shown to change nothing.
TEST_F(AppSets, RemovingASetAsksFirstAndTheNextSaveHasNone) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1]));
    PeerProcess scribe;
    ASSERT_TRUE(scribe.start("Scribe", "SCRB"));
    ComTavrenholmQDAppsetsView *v = view();
    ASSERT_TRUE(add("Scribe"));
    ASSERT_TRUE(select_tab("scrollingTab"));
    auto *scrolling = find<ComTavrenholmQDScrollingTabView>("scrollingTab");
    scrolling->scrollingSpeed()->choose(scrolling->scrollingSpeed()->itemWithTag(1));
    // Saves once with the set in place, so that its absence from the last save can be put down to
    // the removal.
    pane_->writePrefs();
    ASSERT_THAT(saved_sets(), ::testing::Contains("Scribe"));

    ComTavrenholmQDAlertSheet *alert = pane_->alertSheet();
    v->removeButton()->click();
    ASSERT_TRUE(alert->sheetIsRunning());
    EXPECT_EQ(alert->alertMessage()->text(), pane_->loadQDString("keyRemoveAlertText"));
    EXPECT_THAT(alert->infoMessage()->text().toStdString(), HasSubstr("“Scribe”"));
    EXPECT_EQ(alert->okButton()->text(), pane_->loadQDString("keyRemoveAlertOK"));
    EXPECT_TRUE(alert->cancelButton()->isVisible());
    shot("remove-asks", alert);
    alert->cancelButton()->click();
    // The sheet does not have to be gone as soon as its button is clicked, so both rounds wait for
    // it before they look at the driver.
    ASSERT_TRUE(wait_until([&] { return !alert->sheetIsRunning(); }));
    EXPECT_THAT(driver_sets(), ElementsAre("Scribe/Scribe"));
    EXPECT_EQ(edited_set(), "Scribe");

    v->removeButton()->click();
    ASSERT_TRUE(alert->sheetIsRunning());
    alert->okButton()->click();
    ASSERT_TRUE(wait_until([&] { return !alert->sheetIsRunning(); }));
    EXPECT_TRUE(driver_sets().empty());
    // The removed set was the edited one, so editing falls back to the default set, for which
    // Remove is disabled again.
    EXPECT_EQ(edited_set(), "Default");
    EXPECT_EQ(titles(v->appsetsList()),
              (QStringList{pane_->loadQDString("keyDefaultSetName"), "---"}));
    EXPECT_FALSE(v->removeButton()->isEnabled());
    shot("removed");

    pane_->writePrefs();
    EXPECT_THAT(saved_sets(), ::testing::Not(::testing::Contains("Scribe")));
}

// The panel accepts any file, so the view has to judge the choice afterwards. The test answers
// with a cancel, a text file, an application bundle and a plain executable, in that order.
TEST_F(AppSets, AnOpenPanelChoiceMustBeAnApplication) {
    auto scripted = std::make_unique<qd::appkit::ScriptedOpenPanelService>();
    // The plain pointer is taken before the service is moved away below. It stays usable while
    // scoped keeps the scripted service installed, which is to the end of the test.
    auto *panels = scripted.get();
    qd::appkit::ScopedService<qd::appkit::OpenPanelService> scoped(
        qd::appkit::set_open_panel_service, std::move(scripted));
    const std::string applications = scratch_->path("/Applications");
    // The bundle is just a folder ending in .app with Contents inside, with no property list, and
    // that must be enough for it to count as an application.
    std::filesystem::create_directories(applications + "/Quill Writer.app/Contents");
    std::ofstream(applications + "/notes.txt") << "not a program\n";
    const std::string tool = applications + "/inkwell";
    std::ofstream(tool) << "#!/bin/sh\n";
    // The execute permission is what sets this file apart from notes.txt. The temporary stream
    // above has closed by now, so the file exists.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1]));
    ComTavrenholmQDAppsetsView *v = view();
    const QString browse = pane_->loadQDString("keyAddAppsetBrowseName");

    // Choosing the browse item just files a request with the scripted panel. Nothing else happens
    // until the test answers it.
    ASSERT_TRUE(add(browse));
    ASSERT_EQ(panels->requests().size(), 1u);
    EXPECT_EQ(panels->requests()[0].directory.toStdString(), applications);
    EXPECT_TRUE(panels->requests()[0].types.isEmpty());
    EXPECT_TRUE(panels->requests()[0].file.isEmpty());
    ASSERT_TRUE(panels->answer(0, {})); // cancelled: nothing
    EXPECT_TRUE(driver_sets().empty());

    ComTavrenholmQDAlertSheet *alert = pane_->alertSheet();
    ASSERT_TRUE(add(browse));
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(applications + "/notes.txt")}));
    ASSERT_TRUE(alert->sheetIsRunning());
    EXPECT_EQ(alert->alertMessage()->text(), pane_->loadQDString("keyAddAppsetNotApplicationText"));
    EXPECT_THAT(alert->infoMessage()->text().toStdString(), HasSubstr("“notes.txt”"));
    // There is nothing to decide here, so the alert has no Cancel, unlike the one that asks before
    // removing.
    EXPECT_FALSE(alert->cancelButton()->isVisible());
    shot("not-an-application", alert);
    alert->okButton()->click();
    ASSERT_TRUE(wait_until([&] { return !alert->sheetIsRunning(); }));
    EXPECT_TRUE(driver_sets().empty());
    EXPECT_EQ(edited_set(), "Default");

    ASSERT_TRUE(add(browse));
    // The set takes the bundle's name without .app, for the label and for the application name
    // alike.
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(applications + "/Quill Writer.app")}));
    EXPECT_THAT(driver_sets(), ElementsAre("Quill Writer/Quill Writer"));
    ASSERT_TRUE(add(browse));
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(tool)}));
    // Sets keep the order in which they were added, so the bundle's is number 1 and inkwell's is
    // number 2; the tag used below relies on that.
    EXPECT_THAT(driver_sets(), ElementsAre("Quill Writer/Quill Writer", "inkwell/inkwell"));
    EXPECT_EQ(v->appsetsList()->selectedItem()->text(), "inkwell");
    // Switching by the menu.
    v->appsetsList()->choose(v->appsetsList()->itemWithTag(1));
    EXPECT_EQ(edited_set(), "Quill Writer");
    EXPECT_EQ(v->appsetsList()->selectedItem()->text(), "Quill Writer");
    shot("two-sets");
}

} // namespace
} // namespace qd::pane_test
