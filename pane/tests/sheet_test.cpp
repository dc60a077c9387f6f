// The sheet controller and the alert sheet, with the alert's real nib and the sheets shown on
// an offscreen window.
#include "pane_test_fixture.h"

#include "qd_alert_sheet.h"
#include "qd_geometry.h"
#include "qd_sheets.h"

namespace qd::pane_test {
namespace {

using qd::appkit::Frame;
using qd::appkit::frame_of;

// Where sheets report: every call in order.
class Reports : public QObject {
    Q_OBJECT
public:
    // Tests compare the whole vector, so a missing, repeated or misplaced report fails them.
    std::vector<std::pair<std::string, int>> calls;
    // Runs inside subDidEnd, after the call is recorded, so a test can act on the first sheet
    // while the sub-sheet is still reporting.
    std::function<void()> onSub;
public slots:
    void firstDidEnd(int value, QObject *) { calls.emplace_back("first", value); }
    void subDidEnd(int value, QObject *) {
        calls.emplace_back("sub", value);
        if (onSub)
            onSub();
    }
    // An object that is null or of another type is recorded as "open:?", so it shows up in the
    // comparison instead of crashing the slot.
    void openDidEnd(int value, QObject *files) {
        auto *list = qobject_cast<qd::appkit::StringListObject *>(files);
        calls.emplace_back("open:" + (list ? list->items().join(",").toStdString() : "?"), value);
    }
};

class SheetTest : public PaneTest {
protected:
    void SetUp() override {
        PaneTest::SetUp();
        use_no_driver();
        ASSERT_NE(open_pane(), nullptr);
        alert_ = pane_->alertSheet();
        ASSERT_NE(alert_, nullptr);
    }
    // Borrows the author sheet as a second sheet on the same window. It is returned as the base
    // type, so tests cast it back to call onOK.
    ComTavrenholmQDSheet *second_sheet() { return pane_view()->aboutSheet()->authorSheet(); }
    ComTavrenholmQDAlertSheet *alert_ = nullptr;
    Reports reports_;
};

TEST_F(SheetTest, AnAlertWithoutCancelHidesItAndALongOKTitleGrowsLeft) {
    // Measured before the text is set: the same right edge with a greater width afterwards means
    // the button grew to the left.
    const double right = frame_of(alert_->okButton()).max_x();
    const double width = frame_of(alert_->okButton()).width;
    // The last two arguments are the cancel title and the help entry; leaving them empty is what
    // hides the two buttons.
    alert_->setAlertText("Remove the application set “Mail”?",
                         "Its button, scrolling and chording settings are lost.",
                         "Remove the Application Set and Its Settings", QString(), QString());
    alert_->startSheetAndRespond(&reports_, "firstDidEnd");
    EXPECT_FALSE(alert_->cancelButton()->isVisible());
    EXPECT_FALSE(alert_->helpButton()->isVisible());
    EXPECT_GT(frame_of(alert_->okButton()).width, width);
    EXPECT_DOUBLE_EQ(frame_of(alert_->okButton()).max_x(), right);
    shot("long-ok-no-cancel", alert_);
    alert_->okButton()->click();
    EXPECT_EQ(reports_.calls, (std::vector<std::pair<std::string, int>>{{"first", 1}}));
}

TEST_F(SheetTest, AShortTextBesideATallIconIsLiftedToTheIconsBottom) {
    // frame_of measures upwards: y is a view's bottom edge and max_y() its top. Both values are
    // taken before setAlertText moves the views.
    const double infoBottom = frame_of(alert_->infoMessage()).y;
    const double iconDelta =
        frame_of(alert_->displayIcon()).max_y() - frame_of(alert_->alertMessage()).max_y();
    // The empty OK title falls back to defaultOKText(), while the given cancel and help values
    // bring their buttons in.
    alert_->setAlertText("Short.", "One line.", QString(), "Cancel", "buttons");
    const auto icon = frame_of(alert_->displayIcon()), info = frame_of(alert_->infoMessage());
    const auto message = frame_of(alert_->alertMessage());
    // The icon's bottom stays where the information's bottom was; the texts moved up with it,
    // keeping the icon's top iconDelta from the message's.
    EXPECT_DOUBLE_EQ(icon.y, infoBottom);
    EXPECT_GT(info.y, infoBottom);
    EXPECT_NEAR(icon.max_y() - message.max_y(), iconDelta, 1.0);
    EXPECT_GT(message.y, info.max_y());
    // The alert is not on screen yet, so isVisible() would be false for any child; isVisibleTo
    // asks only whether the button itself is hidden.
    EXPECT_TRUE(alert_->cancelButton()->isVisibleTo(alert_));
    EXPECT_TRUE(alert_->helpButton()->isVisibleTo(alert_));
    EXPECT_EQ(alert_->okButton()->text(), alert_->defaultOKText());
    // The cancel button sits its measured gap left of OK.
    EXPECT_GT(frame_of(alert_->okButton()).x, frame_of(alert_->cancelButton()).max_x());
    alert_->startSheetAndRespond(&reports_, "firstDidEnd");
    shot("short-text-tall-icon", alert_);
    alert_->cancelButton()->click();
    EXPECT_EQ(reports_.calls, (std::vector<std::pair<std::string, int>>{{"first", 0}}));
}

// The one alert is reused for every question: each time it is laid out from its nib, so the
// same texts give the same alert however often, and whatever was shown before.
TEST_F(SheetTest, AReusedAlertLaysOutTheSameTextsTheSameWay) {
    struct Layout {
        int height;
        Frame info, message, icon, ok, cancel;
    };
    const auto show = [this](const QString &info) {
        alert_->setAlertText("Short.", info, QString(), "Cancel", QString());
        return Layout{alert_->height(),
                      frame_of(alert_->infoMessage()),
                      frame_of(alert_->alertMessage()),
                      frame_of(alert_->displayIcon()),
                      frame_of(alert_->okButton()),
                      frame_of(alert_->cancelButton())};
    };
    const auto same = [](const Layout &a, const Layout &b) {
        EXPECT_EQ(a.height, b.height);
        for (const auto &[x, y] :
             {std::pair{a.info, b.info}, std::pair{a.message, b.message}, std::pair{a.icon, b.icon},
              std::pair{a.ok, b.ok}, std::pair{a.cancel, b.cancel}}) {
            EXPECT_DOUBLE_EQ(x.x, y.x);
            EXPECT_DOUBLE_EQ(x.y, y.y);
            EXPECT_DOUBLE_EQ(x.width, y.width);
            EXPECT_DOUBLE_EQ(x.height, y.height);
        }
    };
    const Layout first = show("One line.");
    for (int shown = 2; shown <= 4; ++shown) {
        SCOPED_TRACE(shown);
        same(show("One line."), first);
    }
    alert_->startSheetAndRespond(nullptr, nullptr);
    shot("one-line-shown-four-times", alert_);
    alert_->onOK();
    QString tall;
    for (int i = 0; i < 8; ++i)
        tall += "Every button, chord and preset button gets its factory response back. ";
    EXPECT_GT(show(tall).height, first.height);
    SCOPED_TRACE("after a tall one");
    same(show("One line."), first);
}

TEST_F(SheetTest, ALongInformationTextMakesTheAlertTallerWithNothingClipped) {
    const int before = alert_->height();
    // Twelve copies of the sentence make the text wrap over many lines, so the alert has to grow.
    QString info;
    for (int i = 0; i < 12; ++i)
        info += "Every button, chord and preset button gets its factory response back. ";
    alert_->setAlertText(pane_->loadQDString("keyRestoreDefaultMessage"), info, "Restore Defaults",
                         "Cancel", QString());
    EXPECT_GT(alert_->height(), before);
    const auto frame = frame_of(alert_->infoMessage());
    EXPECT_GE(frame.height,
              ComTavrenholmQDAlertSheet::idealTextFieldHeight(alert_->infoMessage()) - 1);
    // The bottom of the text must stay above the top of OK, or the longer text would run into the
    // buttons.
    EXPECT_GT(frame.y, frame_of(alert_->okButton()).max_y());
    // With neither target nor selector the sheet still runs and closes; it just reports to no one.
    alert_->startSheetAndRespond(nullptr, nullptr);
    shot("long-information", alert_);
    alert_->onOK();
}

TEST_F(SheetTest, ADialogShowingHappensOnceThenSheetsAgain) {
    auto &presenter = qd::appkit::sheet_presenter();
    // The flag holds for one showing: starting the sheet clears it, so the second start below
    // attaches to the window without the test resetting anything.
    alert_->setDisplayAsDialog(true);
    alert_->startSheetAndRespond(nullptr, nullptr);
    EXPECT_EQ(presenter.attached_sheet(window_.get()), nullptr); // a free dialog
    EXPECT_TRUE(alert_->isVisible());
    EXPECT_FALSE(alert_->displayAsDialog());
    alert_->onOK();
    alert_->startSheetAndRespond(nullptr, nullptr);
    EXPECT_EQ(presenter.attached_sheet(window_.get()), alert_);
    alert_->onOK();
    EXPECT_EQ(presenter.attached_sheet(window_.get()), nullptr);
}

TEST_F(SheetTest, ASubSheetTakesThePlaceAndTheFirstComesBack) {
    auto *sub = second_sheet();
    alert_->setAlertText("First", "first", QString(), "Cancel", QString());
    alert_->startSheetAndRespond(&reports_, "firstDidEnd");
    // The first sheet keeps running but is hidden, because the window carries only one sheet at a
    // time.
    alert_->deferToSubSheet(sub, &reports_, "subDidEnd");
    // One sheet per window: the first stepped aside.
    EXPECT_TRUE(alert_->sheetIsRunning());
    EXPECT_FALSE(alert_->sheetIsVisible());
    EXPECT_EQ(qd::appkit::sheet_presenter().attached_sheet(window_.get()), sub);
    // Ending the sub-sheet is enough to bring the first one back; the test does not start it
    // again.
    static_cast<ComTavrenholmQDAuthorSheet *>(sub)->onOK();
    EXPECT_TRUE(alert_->sheetIsVisible());
    EXPECT_EQ(qd::appkit::sheet_presenter().attached_sheet(window_.get()), alert_);
    alert_->onCancel();
    EXPECT_EQ(reports_.calls, (std::vector<std::pair<std::string, int>>{{"sub", 1}, {"first", 0}}));
}

TEST_F(SheetTest, FinishingTheFirstSheetFromTheSubSheetsHandlerReportsOnceAndStaysDown) {
    auto *sub = second_sheet();
    alert_->startSheetAndRespond(&reports_, "firstDidEnd");
    // Ends the first sheet from within the sub-sheet's report. The first sheet would normally come
    // back once the sub-sheet is done, so this checks that a sheet already finished is not shown
    // again and reports only once.
    reports_.onSub = [this] { alert_->onOK(); };
    alert_->deferToSubSheet(sub, &reports_, "subDidEnd");
    static_cast<ComTavrenholmQDAuthorSheet *>(sub)->onOK();
    EXPECT_FALSE(alert_->sheetIsRunning());
    EXPECT_FALSE(alert_->isVisible());
    EXPECT_EQ(qd::appkit::sheet_presenter().attached_sheet(window_.get()), nullptr);
    EXPECT_EQ(reports_.calls, (std::vector<std::pair<std::string, int>>{{"sub", 1}, {"first", 1}}));
}

TEST_F(SheetTest, ASecondSheetOnTheSameWindowWaitsAndAnUnshownOneReportsDirectly) {
    alert_->startSheetAndRespond(&reports_, "firstDidEnd");
    auto *about = pane_view()->aboutSheet();
    about->startSheetAndRespond(&reports_, "firstDidEnd");
    EXPECT_FALSE(about->sheetIsVisible()); // the window carries the alert already
    // Finishes without OK or Cancel, so the value set here is the one reported. Both sheets report
    // to the same slot, and only the values tell them apart: 7 from the about sheet, then 1 from
    // the alert.
    about->setReturnValue(7);
    about->finishSheet();
    alert_->onOK();
    EXPECT_EQ(reports_.calls,
              (std::vector<std::pair<std::string, int>>{{"first", 7}, {"first", 1}}));
}

TEST_F(SheetTest, TheAboutSheetClosesWithItsAuthorBoxAndDoesNotComeBack) {
    auto *about = pane_view()->aboutSheet();
    about->startSheetAndRespond(&reports_, "firstDidEnd");
    // The icon opens the author box over the about sheet. Closing that box ends the about sheet
    // too, with a single report of 1, where the alert in the tests above would come back.
    about->onIcon();
    about->authorSheet()->onOK();
    EXPECT_FALSE(about->sheetIsRunning());
    EXPECT_FALSE(about->isVisible());
    EXPECT_EQ(reports_.calls, (std::vector<std::pair<std::string, int>>{{"first", 1}}));
}

TEST_F(SheetTest, AnOpenPanelTakesThePlaceAndReportsTheChosenFiles) {
    auto scripted = std::make_unique<qd::appkit::ScriptedOpenPanelService>();
    // Ownership moves into the scoped service below, so this plain pointer is kept to read the
    // requests and answer them.
    auto *panels = scripted.get();
    qd::appkit::ScopedService<qd::appkit::OpenPanelService> scoped(
        qd::appkit::set_open_panel_service, std::move(scripted));
    alert_->startSheetAndRespond(&reports_, "firstDidEnd");
    alert_->deferToOpenSheet("/Applications", "Mail.app", {"app"}, &reports_, "openDidEnd");
    EXPECT_FALSE(alert_->sheetIsVisible());
    ASSERT_EQ(panels->requests().size(), 1u);
    EXPECT_TRUE(panels->requests()[0].on_window);
    EXPECT_EQ(panels->requests()[0].types, QStringList{"app"});
    // The 1 and the file list both travel to openDidEnd, which records them as
    // "open:/Applications/Mail.app" with 1. Answering also brings the alert back.
    ASSERT_TRUE(panels->answer(1, {"/Applications/Mail.app"}));
    EXPECT_TRUE(alert_->sheetIsVisible());
    alert_->onOK();
    EXPECT_EQ(reports_.calls, (std::vector<std::pair<std::string, int>>{
                                  {"open:/Applications/Mail.app", 1}, {"first", 1}}));
    // Not running: nothing is deferred.
    alert_->deferToOpenSheet("/", "", {}, &reports_, "openDidEnd");
    // The alert has already finished, so the second call adds no request and the count stays at 1.
    EXPECT_EQ(panels->requests().size(), 1u);
}

TEST_F(SheetTest, EscapeCancelsAndATargetWithoutTheSelectorHearsNothing) {
    // A bare QObject has no firstDidEnd slot, so the report finds nothing to call; the sheet must
    // still end normally.
    QObject plain;
    alert_->setAlertText("Message", "Info", QString(), "Cancel", QString());
    alert_->startSheetAndRespond(&plain, "firstDidEnd");
    alert_->reject(); // Escape
    EXPECT_FALSE(alert_->sheetIsRunning());
    // Escape leaves the same value as the cancel button, 0.
    EXPECT_EQ(alert_->returnValue(), 0);
}

TEST_F(SheetTest, HidingAViewTwiceMovesItOnce) {
    QWidget parent;
    auto *view = new QWidget(&parent);
    view->move(20, 30);
    EXPECT_FALSE(comTavrenholmQDShowView(view)); // never hidden
    EXPECT_TRUE(comTavrenholmQDHideView(view));
    // Hiding shifts the view 15000 to the left, here from 20 to -14980. If the second call shifted
    // it again, to -29980, one show would no longer bring it back to 20. The return value tells
    // whether the call changed anything.
    EXPECT_EQ(view->x(), 20 - 15000);
    EXPECT_FALSE(comTavrenholmQDHideView(view));
    EXPECT_EQ(view->x(), 20 - 15000);
    EXPECT_TRUE(comTavrenholmQDShowView(view));
    EXPECT_EQ(view->pos(), QPoint(20, 30));
}

} // namespace
} // namespace qd::pane_test

#include "sheet_test.moc"
