// The pane's window: the main view (settings or warnings, help and About buttons), the
// warning view, the settings view with its tab bar and the tabs' base, the About sheet with
// its author box and devices list, and the text view with links. Also the buttons and direct
// launch tabs, which show the active device's views.
#pragma once

#include "qd_details_disclosure.h"
#include "qd_nib.h"
#include "qd_notification_center.h"
#include "qd_sheet.h"

#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>

#include <optional>
#include <string>
#include <vector>

class ComTavrenholmQDPrefsPane;
class ComTavrenholmQDSettingsView;
class ComTavrenholmQDWarningView;
class ComTavrenholmQDAboutSheet;
class ComTavrenholmQDSubview;

class ComTavrenholmQDPrefsPaneView : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDPrefsPaneView(QWidget *parent = nullptr);
    ~ComTavrenholmQDPrefsPaneView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    void showSettingsOrWarnings();

    ComTavrenholmQDSettingsView *settingsView() const { return settingsView_; }
    ComTavrenholmQDWarningView *warningsView() const { return warningsView_; }
    // The About sheet's nib (with the author box and the devices list) loads on first use, or
    // once the pane has shown its first frame; null when it cannot be loaded.
    ComTavrenholmQDAboutSheet *aboutSheet();

public slots:
    void onDeviceChange(const qd::appkit::Notification &notification);
    void onHelp(QObject *sender = nullptr);
    void onAbout(QObject *sender = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void loadAfterFirstFrame();
    // Tab order and the focus ring, once the views shown have settled (after the event that
    // changed them: a device, a tab, the window showing).
    void scheduleFocusOrder();
    // The bottom row at the current font: the application-set bar fits its label, and the
    // About button gives way to it, keeping the nib's gap between them. At the nib's font both
    // keep the nib's frames.
    void fitBottomRow();

    bool firstFrameShown_ = false;
    bool focusOrderPending_ = false;
    bool firstControlFocused_ = false;
    QPointer<ComTavrenholmQDSettingsView> settingsView_;
    QPointer<ComTavrenholmQDWarningView> warningsView_;
    QPointer<ComTavrenholmQDAboutSheet> aboutSheet_;
    QPointer<QPushButton> helpButton_, aboutButton_;
    QRect aboutNibFrame_;
    int appsetsToAboutGap_ = 0;
};

class ComTavrenholmQDWarningView : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDWarningView(QWidget *parent = nullptr);
    ~ComTavrenholmQDWarningView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    bool isWarning();
    QLabel *infoMessage() const { return infoMessage_; }
    QLabel *warningMessage() const { return warningMessage_; }
    // Which file failed and why, behind Details; hidden when the warning has none.
    qd::appkit::DetailsDisclosure *details() const { return details_; }

public slots:
    void onDeviceChange(const qd::appkit::Notification &notification);

private:
    QPointer<QLabel> infoMessage_, warningMessage_;
    QPointer<qd::appkit::DetailsDisclosure> details_;
};

// The base of every tab; the chain of nextTab outlets is the order of the tab bar. A tab whose
// pageNib property names a nib of its own awakes with the pane's nib but gets its page's views
// (and the outlets to them) from that nib when it is first shown, or once the pane has shown its
// first frame: the first frame shows one tab at most.
class ComTavrenholmQDTabView : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDTabView(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    virtual ComTavrenholmQDTabView *nextTab() const { return nextTab_; }
    virtual QString tabName() const { return QStringLiteral(" "); }
    virtual bool canDisplayTab() const { return false; }

    // Loads the page's nib unless that was done (or tried) before; false when the page is not
    // there (the reason, naming the file, went to standard error).
    bool loadPage();
    bool isPageLoaded() const;

protected:
    void showEvent(QShowEvent *event) override;
    // Runs once the page's outlets are connected and its views awake: the page's controls
    // are brought to what the notifications the tab has seen so far would have shown.
    virtual void pageDidLoad() {}
    // Whether nib has the page's views: the page's own nib, or the pane's for a tab without
    // one. Outlets to the page are taken from that nib only.
    bool holdsPage(const qd::appkit::Nib &nib) const;
    // What the pane's reloads have told the tab before its page was there: the last reload,
    // or none when the pane posts none (it is not connected).
    std::optional<qd::appkit::Notification> missedReload() const;

private:
    enum class PageState { notLoaded, loaded, failed };
    bool hasPageNib() const;

    QPointer<ComTavrenholmQDTabView> nextTab_;
    // The tab view that held the tab in the pane's nib: its page follows it from the keyboard.
    QPointer<QTabWidget> tabView_;
    PageState pageState_ = PageState::notLoaded;
};

class ComTavrenholmQDSettingsView : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDSettingsView(QWidget *parent = nullptr);
    ~ComTavrenholmQDSettingsView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    void updateTabBar();
    // Loads every tab's page that is not there yet.
    void loadTabPages();
    ComTavrenholmQDTabView *tabList() const { return tabList_; }
    QTabWidget *tabView() const { return tabView_; }

public slots:
    void onDeviceChange(const qd::appkit::Notification &notification);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QPointer<ComTavrenholmQDTabView> tabList_;
    QPointer<QTabWidget> tabView_;
    bool tabBarOutdated_ = false;
};

// A tab that shows one of the active device's views (from its button-layout nib).
class ComTavrenholmQDDeviceTabView : public ComTavrenholmQDTabView {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceTabView(QWidget *parent = nullptr);
    ~ComTavrenholmQDDeviceTabView() override;
    void awakeFromNib() override;
    bool canDisplayTab() const override;
    void loadDeviceView();
    QWidget *shownView() const { return shown_; }

public slots:
    void onDeviceChange(const qd::appkit::Notification &notification);

protected:
    void pageDidLoad() override;
    // The device nib's view for this tab, or null.
    virtual QWidget *deviceView() const = 0;
    // The placeholder of the pane's nib, shown until a device's view replaces it.
    void setPlaceholder(QWidget *view) { shown_ = view; }

private:
    QPointer<QWidget> shown_;
};

class ComTavrenholmQDButtonsTabView : public ComTavrenholmQDDeviceTabView {
    Q_OBJECT
public:
    explicit ComTavrenholmQDButtonsTabView(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    QString tabName() const override;
    QWidget *buttonsView() const { return shownView(); }

public slots:
    void onRestoreDefaults(QObject *sender = nullptr);
    void restoreSheetDidEnd(int returnValue, QObject *object);

protected:
    QWidget *deviceView() const override;

private:
    QPointer<QPushButton> restoreDefaults_;
};

class ComTavrenholmQDDirectLaunchTabView : public ComTavrenholmQDDeviceTabView {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDirectLaunchTabView(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    QString tabName() const override;
    QWidget *directLaunchView() const { return shownView(); }

protected:
    QWidget *deviceView() const override;
};

// Informational text whose links show the pane's finger cursor and open in the browser.
class ComTavrenholmQDTextViewWithLinks : public QTextBrowser {
    Q_OBJECT
public:
    explicit ComTavrenholmQDTextViewWithLinks(QWidget *parent = nullptr);
    // Null when the pane or its picture is missing (links then keep the usual cursor).
    const QCursor *fingerCursor();

protected:
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    std::optional<QCursor> fingerCursor_;
    bool fingerCursorTried_ = false;
};

class ComTavrenholmQDAuthorSheet : public ComTavrenholmQDSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAuthorSheet(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
public slots:
    void onOK(QObject *sender = nullptr);
};

class ComTavrenholmQDDeviceSheet : public ComTavrenholmQDSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceSheet(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void runDeviceSheetAsSubsheetOf(ComTavrenholmQDSheet *parent, const char *endSelector);
    void setDeviceIcon(QLabel *imageView, QLabel *textField, std::int32_t uniqueID);
    QLabel *deviceIcon(int slot) const { return deviceIcon_[slot]; }
    QLabel *deviceName(int slot) const { return deviceName_[slot]; }
    // Its connection and, for a wireless device, its battery: one line for the list.
    QString deviceState(std::int32_t uniqueID, bool batteryLow) const;
public slots:
    void onOK(QObject *sender = nullptr);

private:
    QPointer<QLabel> deviceIcon_[4];
    QPointer<QLabel> deviceName_[4];
};

class ComTavrenholmQDAboutSheet : public ComTavrenholmQDSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAboutSheet(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    void setVersionString();
    void setupCopyrightText();
    bool canRunTFL() const;

    QPushButton *version() const { return version_; }
    QPushButton *updateButton() const { return updateButton_; }
    QPushButton *okButton() const { return okButton_; }
    ComTavrenholmQDTextViewWithLinks *copyrightView() const { return copyrightView_; }
    ComTavrenholmQDAuthorSheet *authorSheet() const { return authorSheet_; }
    ComTavrenholmQDDeviceSheet *deviceSheet() const { return deviceSheet_; }
    bool showReleaseNumber() const { return showReleaseNumber_; }

public slots:
    void onVersion(QObject *sender = nullptr);
    void onUpdate(QObject *sender = nullptr);
    void onIcon(QObject *sender = nullptr);
    void onDevices(QObject *sender = nullptr);
    void onOK(QObject *sender = nullptr);
    void deviceOrAuthorSheetDidEnd(int returnValue, QObject *object);

private:
    QPointer<QPushButton> version_;
    QPointer<ComTavrenholmQDAuthorSheet> authorSheet_;
    QPointer<ComTavrenholmQDDeviceSheet> deviceSheet_;
    QPointer<ComTavrenholmQDTextViewWithLinks> copyrightView_;
    QPointer<QPushButton> updateButton_;
    QPointer<QAbstractButton> iconButton_;
    QPointer<QPushButton> devicesButton_, okButton_;
    bool showReleaseNumber_ = false;
};

// The updater the About sheet hands over to.
inline constexpr char kUpdaterApplicationPath[] =
    "/Library/Application Support/Tavrenholm/Tavrenholm Freshline.app";
inline constexpr char kUpdaterDomain[] = "com.tavrenholm.freshline.updater";

// Makes the pane's classes known to the nib loader (once per process).
void register_pane_classes();
// Loads the pane's main nib (the pane is its owner); null with the message naming the file on
// failure.
QWidget *load_pane_nibs(ComTavrenholmQDPrefsPane &pane, QWidget *parent, std::string &error);
// Loads a tab's page nib into the tab (its owner), which then holds the page's views as if the
// pane's nib did, the keyboard going from keyboardBefore into them; false, with the reason on
// standard error, when it cannot. The page's top view is a plain container, without a layout.
bool load_pane_tab_page(ComTavrenholmQDPrefsPane &pane, ComTavrenholmQDTabView &tab,
                        const QString &name, QWidget *keyboardBefore);
// Loads one of the pane's sheet nibs (a window of the main view); null, with the reason on
// standard error, when it cannot. Sheets that the nib names (NibContext::external) are passed in.
QWidget *load_pane_sheet(ComTavrenholmQDPrefsPane &pane, const char *name,
                         const std::vector<QObject *> &external = {});
// Loads an editor subview's nib into holder (appended to its layout, if it has one) for sheet,
// which adopts the response-sheet protocol; null, with the reason on standard error.
ComTavrenholmQDSubview *load_pane_subview(ComTavrenholmQDPrefsPane &pane, const char *name,
                                          QWidget *sheet, QWidget *holder);
// The editor sheet of that outlet name and its subview, from two nibs: the subview's nib is
// the sheet's external object "subview", put into the sheet's "subviewHolder".
QWidget *load_pane_editor_sheet(ComTavrenholmQDPrefsPane &pane, const QString &outlet);
