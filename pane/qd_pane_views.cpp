#include "qd_pane_views.h"

#include "qd_alert_sheet.h"
#include "qd_app_sets_view.h"
#include "qd_application.h"
#include "qd_bundle.h"
#include "qd_gestalt.h"
#include "qd_keyboard_focus.h"
#include "qd_paths.h"
#include "qd_preferences.h"
#include "qd_prefs_pane.h"
#include "qd_workspace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <filesystem>

using qd::appkit::Nib;
using qd::appkit::NotificationCenter;

namespace {

// The handler is found by its name, so an observer passed here must have a method called
// onDeviceChange. Only notifications sent by the pane are asked for. The observers undo this in
// their destructors.
void observeDeviceChange(QObject *observer) {
    NotificationCenter::default_center().add_observer(observer, "onDeviceChange",
                                                      kQDDeviceChangeNotification, pane());
}

// Accepts a null button, so a nib may leave an outlet out. The connection ends when either the
// button or context is destroyed, which keeps the captured this valid.
template <class Button, class F> void onClick(Button *button, QObject *context, F action) {
    if (button != nullptr)
        QObject::connect(button, &QAbstractButton::clicked, context, action);
}

} // namespace

// --- Main view ---

ComTavrenholmQDPrefsPaneView::ComTavrenholmQDPrefsPaneView(QWidget *parent) : QWidget(parent) {}

// Ends the subscription made in awakeFromNib, so no later device change is sent to a destroyed
// view.
ComTavrenholmQDPrefsPaneView::~ComTavrenholmQDPrefsPaneView() {
    NotificationCenter::default_center().remove_observer(this);
}

// The click handlers capture this rather than the button, and read the outlet member at the time
// of the click.
void ComTavrenholmQDPrefsPaneView::connectOutlets(const Nib &nib) {
    settingsView_ = nib.outlet<ComTavrenholmQDSettingsView>("settingsView");
    warningsView_ = nib.outlet<ComTavrenholmQDWarningView>("warningsView");
    helpButton_ = nib.outlet<QPushButton>("helpButton");
    aboutButton_ = nib.outlet<QPushButton>("aboutButton");
    onClick(helpButton_.data(), this, [this] { onHelp(helpButton_); });
    onClick(aboutButton_.data(), this, [this] { onAbout(aboutButton_); });
}

void ComTavrenholmQDPrefsPaneView::awakeFromNib() {
    observeDeviceChange(this);
    showSettingsOrWarnings();
    if (helpButton_ && pane()) {
        if (const QFont *font = pane()->helpButtonFont())
            helpButton_->setFont(*font);
    }
    if (auto *appsets = findChild<ComTavrenholmQDAppsetsView *>(); appsets && aboutButton_) {
        aboutNibFrame_ = aboutButton_->geometry();
        appsetsToAboutGap_ = aboutNibFrame_.left() - appsets->geometry().right();
    }
    fitBottomRow();
    if (QTabWidget *tabs = settingsView_ ? settingsView_->tabView() : nullptr)
        connect(tabs, &QTabWidget::currentChanged, this, [this] { scheduleFocusOrder(); });
}

void ComTavrenholmQDPrefsPaneView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    scheduleFocusOrder();
}

void ComTavrenholmQDPrefsPaneView::scheduleFocusOrder() {
    if (focusOrderPending_)
        return;
    focusOrderPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            focusOrderPending_ = false;
            // The first control takes focus once, when the window opens.
            const bool first = !firstControlFocused_ && isVisible();
            qd::pane::order_focus(this, settingsView_ ? settingsView_->tabView() : nullptr, first);
            firstControlFocused_ = firstControlFocused_ || first;
            qd::pane::FocusRing::follow_focus_in(this);
        },
        Qt::QueuedConnection);
}

// A font change can arrive before awakeFromNib has measured the row; fitBottomRow then finds a
// null frame and does nothing.
void ComTavrenholmQDPrefsPaneView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitBottomRow();
}

// Makes room for the appsets label by moving the About button's left edge while its right edge
// stays. With a nib frame from 300 to 399 and a gap of 11, a label that grows to 320 puts the left
// edge at 331, so the button narrows from 100 to 69. A label ending at 280 leaves it at 300.
void ComTavrenholmQDPrefsPaneView::fitBottomRow() {
    auto *appsets = findChild<ComTavrenholmQDAppsetsView *>();
    if (appsets == nullptr || !aboutButton_ || aboutNibFrame_.isNull())
        return;
    appsets->fitLabel();
    // Starts from the nib's frame and not the current one, so repeated fits do not add up and a
    // smaller font gives the button its width back.
    QRect about = aboutNibFrame_;
    about.setLeft(std::max(about.left(), appsets->geometry().right() + appsetsToAboutGap_));
    aboutButton_->setGeometry(about);
}

void ComTavrenholmQDPrefsPaneView::onDeviceChange(const qd::appkit::Notification &) {
    showSettingsOrWarnings();
    scheduleFocusOrder();
}

// Shows one of the two views and hides the other. A missing pane counts as a warning. The outgoing
// view is hidden before the other is shown, so they are not visible together.
void ComTavrenholmQDPrefsPaneView::showSettingsOrWarnings() {
    auto *p = pane();
    const bool warn = p == nullptr || p->warningFlags() != 0;
    bool moved = false;
    if (warn) {
        // The |= operator does not short-circuit, so both calls run whatever the first returns.
        moved |= comTavrenholmQDHideView(settingsView_);
        moved |= comTavrenholmQDShowView(warningsView_);
    } else {
        moved |= comTavrenholmQDHideView(warningsView_);
        moved |= comTavrenholmQDShowView(settingsView_);
    }
    if (moved)
        update();
}

void ComTavrenholmQDPrefsPaneView::onHelp(QObject *) {
    if (auto *p = pane())
        p->openHelp(QString(), this);
}

// No object is named to receive the result, since nothing depends on how the About sheet was
// closed.
void ComTavrenholmQDPrefsPaneView::onAbout(QObject *) {
    if (auto *about = aboutSheet())
        about->startSheetAndRespond(nullptr, nullptr);
}

// Makes the About sheet on first use and keeps it. Its nib refers to the author and device sheets,
// so those two are loaded first and passed in as external objects. If a part fails to load the
// others are deleted and nothing is kept, so the next call tries again from the start.
ComTavrenholmQDAboutSheet *ComTavrenholmQDPrefsPaneView::aboutSheet() {
    auto *p = pane();
    if (aboutSheet_ || p == nullptr)
        return aboutSheet_;
    QWidget *author = load_pane_sheet(*p, "AuthorSheet");
    QWidget *devices = author ? load_pane_sheet(*p, "DeviceSheet") : nullptr;
    if (devices == nullptr) {
        delete author;
        return nullptr;
    }
    aboutSheet_ = qobject_cast<ComTavrenholmQDAboutSheet *>(
        load_pane_sheet(*p, "AboutSheet", {author, devices}));
    if (!aboutSheet_) {
        // After a failed load these two are still owned here; see load_pane_sheet.
        delete author;
        delete devices;
    }
    return aboutSheet_;
}

void ComTavrenholmQDPrefsPaneView::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    // The sheets and the pages of the tabs not shown are not part of the first frame: they load
    // right after it.
    if (!firstFrameShown_) {
        // Set before the timer starts, so further paints do not queue the work again. The zero
        // timer fires from the event loop once this paint is over, and not at all if the view has
        // been destroyed by then.
        firstFrameShown_ = true;
        QTimer::singleShot(0, this, &ComTavrenholmQDPrefsPaneView::loadAfterFirstFrame);
    }
}

// Builds ahead what the user may open next, so the first click does not wait for it. A later click
// finds the About sheet already kept, and pages that a shown tab has loaded are passed over by
// loadPage.
void ComTavrenholmQDPrefsPaneView::loadAfterFirstFrame() {
    if (auto *p = pane())
        p->alertSheet();
    aboutSheet();
    if (settingsView_)
        settingsView_->loadTabPages();
}

// --- Warning view ---

ComTavrenholmQDWarningView::ComTavrenholmQDWarningView(QWidget *parent) : QWidget(parent) {}

ComTavrenholmQDWarningView::~ComTavrenholmQDWarningView() {
    NotificationCenter::default_center().remove_observer(this);
}

void ComTavrenholmQDWarningView::connectOutlets(const Nib &nib) {
    infoMessage_ = nib.outlet<QLabel>("infoMessage");
    warningMessage_ = nib.outlet<QLabel>("warningMessage");
}

void ComTavrenholmQDWarningView::awakeFromNib() {
    // Below the info text, in the nib's column of texts.
    if (auto *texts = findChild<QBoxLayout *>(QStringLiteral("warningTexts")); texts && pane()) {
        details_ = new qd::appkit::DetailsDisclosure(QStringLiteral("warningDetails"),
                                                     Qt::AlignLeft, this);
        details_->setButtonText(pane()->loadQDString("keyWarningDetails"));
        texts->addWidget(details_);
    }
    observeDeviceChange(this);
    isWarning();
}

void ComTavrenholmQDWarningView::onDeviceChange(const qd::appkit::Notification &) {
    isWarning();
}

bool ComTavrenholmQDWarningView::isWarning() {
    struct Warning {
        long bit;
        const char *message, *info;
    };
    static constexpr Warning kOrder[] = {
        {kQDWarningNoDriver, "keyWarningNoDriver", "keyWarningNoDriverInfo"},
        {kQDWarningIncorrectVersion, "keyWarningIncorrectVersion",
         "keyWarningIncorrectVersionInfo"},
        {kQDWarningNoBackgroundApp, "keyWarningNoBackgroundApp", "keyWarningNoBackgroundAppInfo"},
        {kQDWarningWaitingForBackground, "keyWarningWaitingForBackground",
         "keyWarningWaitingForBackgroundInfo"},
        {kQDWarningNoPointingDevice, "keyWarningNoPointingDevice",
         "keyWarningNoPointingDeviceInfo"},
    };
    auto *p = pane();
    if (!infoMessage_ || !warningMessage_ || p == nullptr)
        return false;
    for (const Warning &w : kOrder) {
        if (!p->isWarning(w.bit))
            continue;
        warningMessage_->setText(p->loadQDString(w.message));
        QString info = p->loadQDString(w.info);
        if (w.bit == kQDWarningIncorrectVersion) {
            // "%@" placeholders, in order: the pane's version, then the driver's.
            info.replace(QStringLiteral("%1$@"), QStringLiteral("%1"));
            info.replace(QStringLiteral("%2$@"), QStringLiteral("%2"));
            int n = 1;
            for (int i; (i = info.indexOf(QStringLiteral("%@"))) >= 0; ++n)
                info.replace(i, 2, QStringLiteral("%") + QString::number(n));
            info = info.arg(p->panelVersionString(), p->driverVersionString());
        }
        QString details;
        if (w.bit == kQDWarningNoPointingDevice && !p->deviceNibError().isEmpty()) {
            info += QStringLiteral("\n\n") + p->loadQDString("keyWarningDeviceLayout");
            details = p->deviceNibError();
        }
        infoMessage_->setText(info);
        if (details_)
            details_->setDetails(details);
        return true;
    }
    warningMessage_->setText(QStringLiteral(" "));
    infoMessage_->setText(QStringLiteral(" "));
    if (details_)
        details_->setDetails(QString());
    return false;
}

// --- Tabs ---

ComTavrenholmQDTabView::ComTavrenholmQDTabView(QWidget *parent) : QWidget(parent) {}

// Runs for the pane's nib and again for the page's own nib when the tab has one. Only the first
// can supply the chain of tabs and the enclosing tab widget. The widget is looked up through the
// parents and kept, because updateTabBar later takes tabs out of it.
void ComTavrenholmQDTabView::connectOutlets(const Nib &nib) {
    if (nib.owner() == this)
        return; // the page's own nib: the chain and the tab view are the pane nib's
    nextTab_ =
        qobject_cast<ComTavrenholmQDTabView *>(qd::appkit::outlet_property(nib, this, "nextTab"));
    for (QWidget *above = parentWidget(); above != nullptr && !tabView_;
         above = above->parentWidget())
        tabView_ = qobject_cast<QTabWidget *>(above);
}

// The "pageNib" property comes from the nib file. Where it is absent or empty, the page's views
// are part of the pane's nib and there is nothing to load later.
bool ComTavrenholmQDTabView::hasPageNib() const {
    return !property("pageNib").toString().isEmpty();
}

// Tells subclasses whether this is the nib that holds their page's outlets: with a page nib, only
// the one this tab owns; without one, whichever nib is being connected.
bool ComTavrenholmQDTabView::holdsPage(const Nib &nib) const {
    return hasPageNib() ? nib.owner() == this : true;
}

bool ComTavrenholmQDTabView::isPageLoaded() const {
    return !hasPageNib() || pageState_ == PageState::loaded;
}

// Loads the page at the first call, from showEvent or loadTabPages, whichever comes first; later
// calls only report the result. The tab widget is passed along so that the page's views follow the
// tab bar in the keyboard order. The state turns to loaded before pageDidLoad runs, since
// loadDeviceView tests it.
bool ComTavrenholmQDTabView::loadPage() {
    if (pageState_ == PageState::notLoaded && hasPageNib()) {
        auto *p = pane();
        // Once only: a page that failed would fail again each time the tab is shown.
        pageState_ = p && load_pane_tab_page(*p, *this, property("pageNib").toString(), tabView_)
                         ? PageState::loaded
                         : PageState::failed;
        if (pageState_ == PageState::loaded)
            pageDidLoad();
    }
    return isPageLoaded();
}

// Builds the reload notification that a page loaded late was not there to receive, so that it can
// be handled as if it had just arrived. Empty while there is no pane or no connection.
std::optional<qd::appkit::Notification> ComTavrenholmQDTabView::missedReload() const {
    auto *p = pane();
    if (p == nullptr || !p->isConnected())
        return std::nullopt;
    return qd::appkit::Notification{kQDReloadNotification, p};
}

void ComTavrenholmQDTabView::showEvent(QShowEvent *event) {
    // Before the tab's first paint: it never shows an empty page.
    loadPage();
    QWidget::showEvent(event);
}

ComTavrenholmQDSettingsView::ComTavrenholmQDSettingsView(QWidget *parent) : QWidget(parent) {}

ComTavrenholmQDSettingsView::~ComTavrenholmQDSettingsView() {
    NotificationCenter::default_center().remove_observer(this);
}

// tabList_ is the head of a chain linked through nextTab. It also holds tabs that are not in the
// bar at the moment, which the tab widget could not list.
void ComTavrenholmQDSettingsView::connectOutlets(const Nib &nib) {
    tabList_ =
        qobject_cast<ComTavrenholmQDTabView *>(qd::appkit::outlet_property(nib, this, "tabList"));
    tabView_ = nib.outlet<QTabWidget>("tabView");
}

void ComTavrenholmQDSettingsView::awakeFromNib() {
    observeDeviceChange(this);
}

void ComTavrenholmQDSettingsView::onDeviceChange(const qd::appkit::Notification &) {
    // Hidden while a warning shows, the bar waits until it shows again. (Only then: before the
    // window first shows, the bar is built while none of its tabs can show, so that only the
    // first tab shown makes its page for the first frame.)
    if (isHidden())
        tabBarOutdated_ = true;
    else
        updateTabBar();
}

void ComTavrenholmQDSettingsView::showEvent(QShowEvent *event) {
    if (tabBarOutdated_) {
        // Cleared before the rebuild, and the rebuild comes before the base class handles the
        // event, so the bar is current when it appears.
        tabBarOutdated_ = false;
        updateTabBar();
    }
    QWidget::showEvent(event);
}

// Empties the bar and fills it again from the chain with the tabs that can be displayed now. The
// current tab is remembered by pointer because its index may change: with A, B, C and B selected,
// losing A moves B from 1 to 0. If B itself is gone, the first tab is selected.
void ComTavrenholmQDSettingsView::updateTabBar() {
    if (!tabView_)
        return;
    // Must be read before the loop, as taking tabs out changes the current one.
    QWidget *remembered = tabView_->currentWidget();
    // The tabs are the nib's: taking them out of the bar must not delete them.
    while (tabView_->count() > 0) {
        QWidget *tab = tabView_->widget(0);
        tabView_->removeTab(0);
        // Keeps the tab owned by this view while it is out of the bar. It is hidden so that it
        // does not show on top of the settings; addTab moves it back in.
        tab->setParent(this);
        tab->hide();
    }
    int selected = -1;
    for (ComTavrenholmQDTabView *tab = tabList_; tab != nullptr; tab = tab->nextTab()) {
        if (!tab->canDisplayTab())
            continue;
        const int index = tabView_->addTab(tab, tab->tabName());
        if (tab == remembered)
            selected = index;
    }
    // An empty bar has nothing to select. In a visible window this shows the chosen tab, and
    // showing it loads its page.
    if (tabView_->count() > 0)
        tabView_->setCurrentIndex(selected >= 0 ? selected : 0);
    update();
}

// Covers tabs left out of the bar as well, so a later device change can show them without a load.
void ComTavrenholmQDSettingsView::loadTabPages() {
    for (ComTavrenholmQDTabView *tab = tabList_; tab != nullptr; tab = tab->nextTab())
        tab->loadPage();
}

ComTavrenholmQDDeviceTabView::ComTavrenholmQDDeviceTabView(QWidget *parent)
    : ComTavrenholmQDTabView(parent) {}

ComTavrenholmQDDeviceTabView::~ComTavrenholmQDDeviceTabView() {
    NotificationCenter::default_center().remove_observer(this);
}

// Without a loaded page loadDeviceView does nothing here; pageDidLoad makes up for it.
void ComTavrenholmQDDeviceTabView::awakeFromNib() {
    observeDeviceChange(this);
    loadDeviceView();
}

void ComTavrenholmQDDeviceTabView::onDeviceChange(const qd::appkit::Notification &) {
    loadDeviceView();
}

// Asks the device's nib and not the page, so the tab bar can be built before any page is loaded. A
// device without a view for this tab takes the tab out of the bar.
bool ComTavrenholmQDDeviceTabView::canDisplayTab() const {
    return deviceView() != nullptr;
}

// Device changes that came before the page was loaded were ignored by loadDeviceView, so the
// current view is fetched now.
void ComTavrenholmQDDeviceTabView::pageDidLoad() {
    loadDeviceView();
}

// Puts the device's view where the placeholder or the previous device's view was. Does nothing
// until the page is loaded. When the new device has no view for this tab the old one stays, and
// canDisplayTab keeps the tab out of the bar.
void ComTavrenholmQDDeviceTabView::loadDeviceView() {
    // The device's view takes the place of the page's placeholder.
    if (!isPageLoaded())
        return;
    QWidget *view = deviceView();
    // The test for the same view matters: old and view would be one object, and the delete below
    // would destroy what was just shown.
    if (view == nullptr || view == shown_)
        return;
    const QPoint origin = shown_ ? shown_->pos() : QPoint(0, 0);
    QWidget *old = shown_;
    view->setParent(this);
    view->move(origin);
    view->show();
    // The old view leaves the tab and goes, as a view removed from its superview does.
    delete old;
    shown_ = view;
}

ComTavrenholmQDButtonsTabView::ComTavrenholmQDButtonsTabView(QWidget *parent)
    : ComTavrenholmQDDeviceTabView(parent) {}

// The base class must run for each nib, as it finds the tab chain in the pane's. The rest waits
// for the nib that holds the page, which also keeps the restore button from being connected twice.
void ComTavrenholmQDButtonsTabView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDDeviceTabView::connectOutlets(nib);
    if (!holdsPage(nib))
        return;
    setPlaceholder(qobject_cast<QWidget *>(qd::appkit::outlet_property(nib, this, "buttonsView")));
    restoreDefaults_ =
        qobject_cast<QPushButton *>(qd::appkit::outlet_property(nib, this, "restoreDefaults"));
    onClick(restoreDefaults_.data(), this, [this] { onRestoreDefaults(restoreDefaults_); });
}

QString ComTavrenholmQDButtonsTabView::tabName() const {
    return qdString("keyTabNameButtons");
}

QWidget *ComTavrenholmQDButtonsTabView::deviceView() const {
    auto *p = pane();
    return p && p->deviceNib() ? p->deviceNib()->buttons() : nullptr;
}

// Only asks; the defaults are restored in restoreSheetDidEnd, which the alert sheet calls by name
// when it closes. The texts are set before the start. The last argument is empty because the alert
// needs just OK and Cancel.
void ComTavrenholmQDButtonsTabView::onRestoreDefaults(QObject *) {
    auto *p = pane();
    if (p == nullptr || p->alertSheet() == nullptr)
        return;
    p->alertSheet()->setAlertText(p->loadQDString("keyRestoreDefaultMessage"),
                                  p->loadQDString("keyRestoreDefaultInfo"),
                                  p->loadQDString("keyRestoreDefaultOK"),
                                  p->loadQDString("keyRestoreDefaultCancel"), QString());
    p->alertSheet()->startSheetAndRespond(this, "restoreSheetDidEnd");
}

// Only a return value of 1 goes ahead; anything else leaves the preferences alone. The reload is
// announced after the restore, so listeners read the restored values.
void ComTavrenholmQDButtonsTabView::restoreSheetDidEnd(int returnValue, QObject *) {
    auto *p = pane();
    if (returnValue != 1 || p == nullptr)
        return;
    p->restoreDefaultPrefs(1);
    p->notifyReload();
}

ComTavrenholmQDDirectLaunchTabView::ComTavrenholmQDDirectLaunchTabView(QWidget *parent)
    : ComTavrenholmQDDeviceTabView(parent) {}

// Works as in ComTavrenholmQDButtonsTabView: base class first, then the placeholder once the nib
// with the page is being connected.
void ComTavrenholmQDDirectLaunchTabView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDDeviceTabView::connectOutlets(nib);
    if (!holdsPage(nib))
        return;
    setPlaceholder(
        qobject_cast<QWidget *>(qd::appkit::outlet_property(nib, this, "directLaunchView")));
}

QString ComTavrenholmQDDirectLaunchTabView::tabName() const {
    return qdString("keyTabNameDirectLaunch");
}

QWidget *ComTavrenholmQDDirectLaunchTabView::deviceView() const {
    auto *p = pane();
    return p && p->deviceNib() ? p->deviceNib()->directlaunch() : nullptr;
}

// --- Text with links ---

ComTavrenholmQDTextViewWithLinks::ComTavrenholmQDTextViewWithLinks(QWidget *parent)
    : QTextBrowser(parent) {
    // By default QTextBrowser would try to load a clicked link into itself. With this off it only
    // emits anchorClicked, and the workspace opens the address.
    setOpenLinks(false);
    // Moves must be reported with no button pressed, or the cursor could not change on hovering.
    // The viewport is the widget the mouse is really over, so it needs tracking too.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    connect(this, &QTextBrowser::anchorClicked, this,
            [](const QUrl &url) { qd::appkit::shared_workspace().openURL(url); });
}

// Loads the picture at the first call and remembers a failure as well, so that mouse moves do not
// read the file again and again. Returns null if there is no picture. The pointer refers to a
// member and is valid as long as this view.
const QCursor *ComTavrenholmQDTextViewWithLinks::fingerCursor() {
    if (!fingerCursorTried_) {
        fingerCursorTried_ = true;
        if (auto *p = pane()) {
            const QImage image = p->loadQDImage("fingerCursor");
            if (!image.isNull())
                fingerCursor_ = QCursor(QPixmap::fromImage(image), 0, 0);
        }
    }
    return fingerCursor_ ? &*fingerCursor_ : nullptr;
}

// The base class runs first because it sets a cursor of its own over links; the choice made here
// then wins. Without a finger picture the viewport's cursor is simply reset.
void ComTavrenholmQDTextViewWithLinks::mouseMoveEvent(QMouseEvent *event) {
    QTextBrowser::mouseMoveEvent(event);
    const QCursor *finger = fingerCursor();
    if (finger != nullptr && !anchorAt(event->position().toPoint()).isEmpty())
        viewport()->setCursor(*finger);
    else
        viewport()->unsetCursor();
}

// --- Author and devices sheets ---

ComTavrenholmQDAuthorSheet::ComTavrenholmQDAuthorSheet(QWidget *parent)
    : ComTavrenholmQDSheet(parent) {}

void ComTavrenholmQDAuthorSheet::connectOutlets(const Nib &nib) {
    ComTavrenholmQDSheet::connectOutlets(nib);
    auto *ok = nib.outlet<QPushButton>("okButton");
    onClick(ok, this, [this] { onOK(); });
}

void ComTavrenholmQDAuthorSheet::onOK(QObject *) {
    // The value goes in before finishSheet, so it is in place when the end of the sheet is
    // reported.
    setReturnValue(1);
    finishSheet();
}

ComTavrenholmQDDeviceSheet::ComTavrenholmQDDeviceSheet(QWidget *parent)
    : ComTavrenholmQDSheet(parent) {}

void ComTavrenholmQDDeviceSheet::connectOutlets(const Nib &nib) {
    ComTavrenholmQDSheet::connectOutlets(nib);
    // The outlets count from 1 and the arrays from 0: index 0 holds "deviceIcon1" and
    // "deviceName1". A missing label leaves a null entry, which the code filling the rows allows
    // for.
    for (int i = 0; i < 4; ++i) {
        deviceIcon_[i] = nib.outlet<QLabel>(("deviceIcon" + std::to_string(i + 1)).c_str());
        deviceName_[i] = nib.outlet<QLabel>(("deviceName" + std::to_string(i + 1)).c_str());
    }
    auto *ok = nib.outlet<QPushButton>("okButton");
    onClick(ok, this, [this] { onOK(); });
}

void ComTavrenholmQDDeviceSheet::runDeviceSheetAsSubsheetOf(ComTavrenholmQDSheet *parent,
                                                            const char *endSelector) {
    auto *p = pane();
    for (int i = 0; i < 4; ++i) {
        if (deviceIcon_[i])
            deviceIcon_[i]->clear();
        if (deviceName_[i])
            deviceName_[i]->setText(i == 0 && p ? p->loadQDString("keyWarningNoPointingDevice")
                                                : QString());
    }
    if (p != nullptr && p->isConnected()) {
        mouse_version_info info{};
        info.info_size = sizeof info;
        if (p->driverGetMouseInfo(&info) > 0) {
            std::uint8_t lobat[QD_GDATA_LOBAT_TIMES_LEN] = {};
            const bool haveLobat = p->driverAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_READ,
                                                             lobat, sizeof lobat) > 0;
            const int count = std::min(mouse_version_info_count(info), 4);
            for (int i = 0; i < count; ++i) {
                const auto uniqueID = static_cast<std::int32_t>(info.mice[i].unique_id);
                setDeviceIcon(deviceIcon_[i], deviceName_[i], uniqueID);
                if (deviceName_[i] == nullptr)
                    continue;
                const bool low = haveLobat && qd_lobat_record_warns(lobat, info.mice[i].unique_id);
                deviceName_[i]->setText(deviceName_[i]->text() + QStringLiteral("\n") +
                                        deviceState(uniqueID, low));
            }
        }
    }
    if (parent != nullptr)
        parent->deferToSubSheet(this, parent, endSelector);
}

QString ComTavrenholmQDDeviceSheet::deviceState(std::int32_t uniqueID, bool batteryLow) const {
    auto *p = pane();
    if (p == nullptr)
        return QString();
    // How it is connected, from the database; a wireless one says what its battery records say.
    const qd::cf::Value *wireless = p->findDirtKey(QStringLiteral("IsWireless"), uniqueID);
    const bool *isWireless = wireless ? wireless->as<bool>() : nullptr;
    if (isWireless == nullptr || !*isWireless)
        return p->loadQDString("keyDeviceStateUSB");
    const bool bluetooth = p->findDirtKey(QStringLiteral("BluetoothIDSource"), uniqueID) != nullptr;
    if (bluetooth)
        return p->loadQDString(batteryLow ? "keyDeviceStateBluetoothLow"
                                          : "keyDeviceStateBluetooth");
    return p->loadQDString(batteryLow ? "keyDeviceStateWirelessLow" : "keyDeviceStateWireless");
}

// Sets the name and picture of one row independently: a device with no picture still gets its
// name, and a null name leaves the text as it was. Either label may be null.
void ComTavrenholmQDDeviceSheet::setDeviceIcon(QLabel *imageView, QLabel *textField,
                                               std::int32_t uniqueID) {
    auto *p = pane();
    if (p == nullptr)
        return;
    const QString name = p->getDirtDeviceNameWithUniqueID(uniqueID);
    if (!name.isNull() && textField != nullptr)
        textField->setText(name);
    const qd::cf::Value *icon = p->findDirtKey("DeviceIcon", uniqueID);
    const auto file = icon ? icon->as<std::string>() : std::nullopt;
    const auto dirt = p->getDirtBundle();
    if (!file || !dirt || imageView == nullptr)
        return;
    // Drops the file's own extension, because the lookup supplies "tiff": an entry "Mouse.tiff" is
    // looked up as "Mouse" with type "tiff".
    const std::string base = std::filesystem::path(*file).replace_extension().string();
    if (const auto path = dirt->resource_path(base, "tiff")) {
        const QImage image(QString::fromStdString(*path));
        if (!image.isNull())
            imageView->setPixmap(QPixmap::fromImage(image));
    }
}

void ComTavrenholmQDDeviceSheet::onOK(QObject *) {
    setReturnValue(1);
    finishSheet();
}

// --- About sheet ---

ComTavrenholmQDAboutSheet::ComTavrenholmQDAboutSheet(QWidget *parent)
    : ComTavrenholmQDSheet(parent) {}

// The author and device sheets are not made by this nib. They are the external objects that
// ComTavrenholmQDPrefsPaneView::aboutSheet loads beforehand and passes in.
void ComTavrenholmQDAboutSheet::connectOutlets(const Nib &nib) {
    ComTavrenholmQDSheet::connectOutlets(nib);
    version_ = nib.outlet<QPushButton>("version");
    authorSheet_ = nib.outlet<ComTavrenholmQDAuthorSheet>("authorSheet");
    deviceSheet_ = nib.outlet<ComTavrenholmQDDeviceSheet>("deviceSheet");
    copyrightView_ = nib.outlet<ComTavrenholmQDTextViewWithLinks>("copyrightView");
    updateButton_ = nib.outlet<QPushButton>("updateButton");
    iconButton_ = nib.outlet<QAbstractButton>("iconButton");
    devicesButton_ = nib.outlet<QPushButton>("devicesButton");
    okButton_ = nib.outlet<QPushButton>("okButton");
    onClick(version_.data(), this, [this] { onVersion(version_); });
    onClick(updateButton_.data(), this, [this] { onUpdate(updateButton_); });
    onClick(iconButton_.data(), this, [this] { onIcon(iconButton_); });
    onClick(devicesButton_.data(), this, [this] { onDevices(devicesButton_); });
    onClick(okButton_.data(), this, [this] { onOK(okButton_); });
}

void ComTavrenholmQDAboutSheet::awakeFromNib() {
    ComTavrenholmQDSheet::awakeFromNib();
    showReleaseNumber_ = false;
    if (version_) {
        QFont small = version_->font();
        // Two points below the application's font, but at least 1: 13 gives 11. A font sized in
        // pixels reports -1, and the limit turns the resulting -3 into a size Qt accepts.
        small.setPointSizeF(std::max(1.0, QApplication::font().pointSizeF() - 2));
        version_->setFont(small);
    }
    setVersionString();
    setupCopyrightText();
    // The picture comes from the bundle as the pane loads pictures (a QIcon would read the
    // TIFF file once more for every size it is asked for).
    if (iconButton_ && pane()) {
        const QImage icon = pane()->loadQDImage("QuilldeckIcon");
        if (!icon.isNull())
            iconButton_->setIcon(QIcon(QPixmap::fromImage(icon)));
    }
    if (updateButton_) {
        // The update button is shown only where the updater can really be started, so onUpdate has
        // something to launch.
        if (canRunTFL())
            comTavrenholmQDShowView(updateButton_);
        else
            comTavrenholmQDHideView(updateButton_);
    }
}

// Puts the panel's version into the localized text in place of "%@". Called at the start and after
// each click on the version, which switches the release number on or off.
void ComTavrenholmQDAboutSheet::setVersionString() {
    if (!version_)
        return;
    QString format = qdString("keyAboutVersion");
    const QString text = ComTavrenholmQDPrefsPane::versionString(
        ComTavrenholmQDPrefsPane::kPanelVersion, ComTavrenholmQDPrefsPane::kPanelBetaVersion,
        showReleaseNumber_);
    format.replace(QStringLiteral("%@"), text);
    version_->setText(format);
    version_->update();
}

void ComTavrenholmQDAboutSheet::onVersion(QObject *) {
    showReleaseNumber_ = !showReleaseNumber_;
    setVersionString();
}

void ComTavrenholmQDAboutSheet::setupCopyrightText() {
    auto *p = pane();
    if (!copyrightView_ || p == nullptr)
        return;
    const auto present = [p](const char *key) -> QString {
        const QString s = p->loadQDString(key);
        return s == QLatin1String(key) ? QString() : s;
    };
    const QString part1 = present("keyAboutCopyright1"), part2 = present("keyAboutCopyright2"),
                  part3 = present("keyAboutCopyright3"), link = present("keyAboutCopyrightLink");
    const QUrl url(link, QUrl::StrictMode);
    if (part1.isNull() || part2.isNull() || part3.isNull() || link.isNull() || !url.isValid() ||
        url.scheme().isEmpty())
        return;
    copyrightView_->clear();
    QTextCursor cursor(copyrightView_->document());
    QTextBlockFormat centred = cursor.blockFormat();
    centred.setAlignment(Qt::AlignHCenter);
    cursor.setBlockFormat(centred);
    QTextCharFormat plain;
    QTextCharFormat linked;
    linked.setAnchor(true);
    linked.setAnchorHref(url.toString());
    linked.setForeground(copyrightView_->palette().color(QPalette::Link));
    linked.setFontUnderline(true);
    const auto insert = [&cursor, &centred](const QString &text, const QTextCharFormat &format) {
        // Line breaks in the strings start new centred paragraphs.
        const QStringList lines = text.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (i > 0)
                cursor.insertBlock(centred);
            cursor.insertText(lines[i], format);
        }
    };
    insert(part1, plain);
    insert(part2, linked);
    insert(part3, plain);
    copyrightView_->setFrameShape(QFrame::NoFrame);
    copyrightView_->viewport()->setAutoFillBackground(false);
    copyrightView_->setReadOnly(true);
    copyrightView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                            Qt::LinksAccessibleByKeyboard);
}

// Tells whether the updater can be started. The system value must be read without error and be at
// least 0x1020, the application's folder must exist, and its bundle must name a program that is an
// executable file. Failing one of these gives false.
bool ComTavrenholmQDAboutSheet::canRunTFL() const {
    std::int32_t system = 0;
    if (qd::carbon::Gestalt(qd::carbon::four_cc("sysv"), &system) != qd::carbon::noErr ||
        system < 0x1020)
        return false;
    // An application, not just a folder of that name: its program must be there.
    const std::string path = qd::cf::system_path(kUpdaterApplicationPath);
    const QFileInfo folder(QString::fromStdString(path));
    if (!folder.isDir())
        return false;
    auto bundle = qd::cf::Bundle::open(path);
    const auto exe = bundle ? bundle->info_dictionary().find_as<std::string>("CFBundleExecutable")
                            : std::nullopt;
    return exe && !exe->empty() &&
           QFileInfo(QString::fromStdString(bundle->executable_folder() + "/" + *exe))
               .isExecutable();
}

// Leaves this pane's bundle identifier in the updater's preferences and starts it. The first
// synchronize picks up what is stored already; the second writes the new value out, and the
// updater is launched only if that worked, since it reads the value from there. The sheet closes
// with 1 in all cases.
void ComTavrenholmQDAboutSheet::onUpdate(QObject *) {
    using namespace qd::cf;
    const PreferenceDomain updater{kUpdaterDomain, PreferenceUser::current, PreferenceHost::any};
    auto *p = pane();
    (void)synchronize_preferences(updater);
    if (p != nullptr) {
        set_preference("BundleInfo", Value(p->bundle().identifier()), updater);
        if (synchronize_preferences(updater))
            qd::appkit::shared_workspace().launchApplication(system_path(kUpdaterApplicationPath));
    }
    setReturnValue(1);
    finishSheet();
}

// The second argument and the name say which object and method are called when the author sheet
// closes.
void ComTavrenholmQDAboutSheet::onIcon(QObject *) {
    deferToSubSheet(authorSheet_, this, "deviceOrAuthorSheetDidEnd");
}

void ComTavrenholmQDAboutSheet::onDevices(QObject *) {
    // Goes through the device sheet's own method instead of deferToSubSheet directly, so that the
    // rows are filled before it opens.
    if (deviceSheet_)
        deviceSheet_->runDeviceSheetAsSubsheetOf(this, "deviceOrAuthorSheetDidEnd");
}

// Closing either subsheet closes the About sheet too, with the same result as its OK button. Both
// onIcon and onDevices refer to this method by name, so the strings there must follow if it is
// renamed.
void ComTavrenholmQDAboutSheet::deviceOrAuthorSheetDidEnd(int, QObject *) {
    onOK();
}

void ComTavrenholmQDAboutSheet::onOK(QObject *) {
    setReturnValue(1);
    finishSheet();
}
