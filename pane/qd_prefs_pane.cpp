// The pane's life cycle, resources and preference values.
#include "qd_prefs_pane.h"

#include "qd_alert_sheet.h"
#include "qd_application.h"
#include "qd_pane_views.h"
#include "qd_preferences.h"
#include "qd_workspace.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

using qd::appkit::NotificationCenter;

namespace {
// Set by the constructor and cleared by the destructor only while it still points to the pane
// being destroyed, so a newer pane that has taken the place stays the shared one. Null while there
// is no pane.
ComTavrenholmQDPrefsPane *gSharedPane = nullptr;
}

ComTavrenholmQDPrefsPane::ComTavrenholmQDPrefsPane(qd::cf::Bundle bundle)
    : PreferencePane(std::move(bundle)) {
    gSharedPane = this;
    // The notifications below report only later changes, so the state at the start has to be read
    // here.
    isActive_ = qd::appkit::Application::shared().isActive();

    auto &center = NotificationCenter::default_center();
    QObject *app = &qd::appkit::Application::shared();
    // The observer methods are given by name as strings; a renamed method has to be renamed here
    // too.
    center.add_observer(this, "onActivate", qd::appkit::kApplicationDidBecomeActive, app);
    center.add_observer(this, "onDeactivate", qd::appkit::kApplicationDidResignActive, app);
    center.add_observer(this, "onWillTerminate", qd::appkit::kApplicationWillTerminate, app);
    registerDriverAppleEvents();
    qd::appkit::shared_workspace().registerBooksInBundle(this->bundle());
}

ComTavrenholmQDPrefsPane::~ComTavrenholmQDPrefsPane() {
    closeDriverConnection();
    cleanupDriverAppleEvents();
    NotificationCenter::default_center().remove_observer(this);
    stopBackgroundAppTimer();
    if (gSharedPane == this)
        gSharedPane = nullptr;
}

ComTavrenholmQDPrefsPane *ComTavrenholmQDPrefsPane::sharedCTQPrefsPane() {
    return gSharedPane;
}

// A length of zero gives null rather than an empty buffer, so callers must be ready for null.
std::unique_ptr<std::uint8_t[]> ComTavrenholmQDPrefsPane::allocAutoBuffer(unsigned length) {
    if (length == 0)
        return nullptr;
    return std::make_unique<std::uint8_t[]>(length); // value-initialised: zero-filled
}

void ComTavrenholmQDPrefsPane::connectOutlets(const qd::appkit::Nib &nib) {
    responseList_ = nib.object("responseList");
}

// Loaded on first use, and not before the main view exists. A failed load, or a sheet of another
// class, leaves null, and the next call tries again.
ComTavrenholmQDAlertSheet *ComTavrenholmQDPrefsPane::alertSheet() {
    if (!alertSheet_ && mainView() != nullptr)
        alertSheet_ =
            qobject_cast<ComTavrenholmQDAlertSheet *>(load_pane_sheet(*this, "AlertSheet"));
    return alertSheet_;
}

void ComTavrenholmQDPrefsPane::openHelp(const QString &anchor, QWidget *asker) {
    QPointer<QWidget> window = asker != nullptr ? asker->window() : mainView();
    // The failure comes later: the pane may have gone by then, and with it its texts.
    QPointer<ComTavrenholmQDPrefsPane> self(this);
    qd::appkit::shared_workspace().openHelpBook(
        loadQDString("keyHelpBookName"), anchor, [self, window](const QString &details) {
            if (!self)
                return;
            ComTavrenholmQDPrefsPane *const pane = self.data();
            auto *alert = new QMessageBox(
                QMessageBox::Warning, pane->loadQDString("keyHelpFailedTitle"),
                pane->loadQDString("keyHelpFailedMessage"), QMessageBox::Ok, window);
            alert->setObjectName(QStringLiteral("helpFailedAlert"));
            alert->setInformativeText(pane->loadQDString("keyHelpFailedInfo"));
            alert->setDetailedText(details);
            alert->setDefaultButton(QMessageBox::Ok);
            alert->setEscapeButton(QMessageBox::Ok);
            alert->setAttribute(Qt::WA_DeleteOnClose);
            if (window)
                alert->setWindowModality(Qt::WindowModal);
            alert->open();
        });
}

QWidget *ComTavrenholmQDPrefsPane::editorSheet(const QString &outlet) {
    // A reference into the map, so the load below fills the entry itself. The entry goes back to
    // null when its sheet is deleted, and the sheet is then loaded anew on the next call.
    QPointer<QWidget> &sheet = editorSheets_[outlet];
    if (!sheet)
        sheet = load_pane_editor_sheet(*this, outlet);
    return sheet;
}

QWidget *ComTavrenholmQDPrefsPane::makeMainView(QWidget *parent) {
    std::string error;
    QWidget *view = load_pane_nibs(*this, parent, error);
    if (view == nullptr)
        set_error(error);
    return view;
}

// Both ways lead to onDeviceChange, since onConnectionEstablished calls it itself. The views are
// thus brought up to date without a driver too.
void ComTavrenholmQDPrefsPane::mainViewDidLoad() {
    if (establishDriverCommunication())
        onConnectionEstablished();
    else
        onDeviceChange();
}

void ComTavrenholmQDPrefsPane::testDriverCommunications(QObject *) {
    mainViewDidLoad();
}

// A missing pointing device is not among these warnings: a pane that shows that warning can still
// be connected, and notifyReload still posts.
bool ComTavrenholmQDPrefsPane::isConnected() const {
    return !isWarning(kQDWarningNoDriver | kQDWarningWaitingForBackground |
                      kQDWarningNoBackgroundApp | kQDWarningIncorrectVersion);
}

// --- In-control-panel state ---

void ComTavrenholmQDPrefsPane::setInControlPanel(bool flag) {
    // The driver hears of changes only, so callers may repeat a state freely.
    if (flag == isInControlPanel_)
        return;
    driverInControlPanel(flag);
    isInControlPanel_ = flag;
}

// The in-control-panel state is entered for the whole setup, whatever the pane's state, and left
// again at the end unless the application is active, the pane selected and the background
// application running. The default set must be saved before applyCurrentEditApp, which sends what
// was saved.
void ComTavrenholmQDPrefsPane::onConnectionEstablished() {
    setInControlPanel(true);
    setDefaultAppset();
    applyCurrentEditApp();
    onDeviceChange();
    if (!(isActive_ && isSelected_ && backgroundAppActive_))
        setInControlPanel(false);
}

void ComTavrenholmQDPrefsPane::energizeControlPanel() {
    setInControlPanel(true);
    applyCurrentEditApp();
    notifyReload();
}

// The set being edited goes back to the default even when the application is inactive; a later
// onActivate or didBackgroundActivate then sends it through energizeControlPanel.
void ComTavrenholmQDPrefsPane::didSelect() {
    isSelected_ = true;
    if (isConnected()) {
        setDefaultAppset();
        if (isActive_ && backgroundAppActive_)
            energizeControlPanel();
    }
}

// Preferences are written even when the application is inactive, but only after the
// in-control-panel state has been left.
void ComTavrenholmQDPrefsPane::didUnselect() {
    isSelected_ = false;
    if (backgroundAppActive_ && isConnected()) {
        if (isActive_)
            setInControlPanel(false);
        writePrefs();
    }
}

void ComTavrenholmQDPrefsPane::onActivate(const qd::appkit::Notification &) {
    isActive_ = true;
    if (backgroundAppActive_ && isSelected_ && isConnected())
        energizeControlPanel();
}

void ComTavrenholmQDPrefsPane::onDeactivate(const qd::appkit::Notification &) {
    isActive_ = false;
    if (backgroundAppActive_ && isSelected_ && isConnected())
        setInControlPanel(false);
}

void ComTavrenholmQDPrefsPane::onWillTerminate(const qd::appkit::Notification &notification) {
    if (isActive_ && isSelected_)
        onDeactivate(notification);
}

void ComTavrenholmQDPrefsPane::didBackgroundActivate() {
    backgroundAppActive_ = true;
    if (isActive_ && isSelected_ && isConnected())
        energizeControlPanel();
}

// The result tells whether the pane was selected and connected, not whether the driver was called:
// an inactive application still gives true.
bool ComTavrenholmQDPrefsPane::didBackgroundDeactivate() {
    backgroundAppActive_ = false;
    if (!(isSelected_ && isConnected()))
        return false;
    if (isActive_)
        setInControlPanel(false);
    return true;
}

// --- The active device ---

void ComTavrenholmQDPrefsPane::onDeviceChange() {
    std::int32_t candidate = 0;
    if (isConnected()) {
        mouse_version_info info{};
        info.info_size = sizeof info;
        if (driverGetMouseInfo(&info) > 0) {
            std::uint32_t largest = 0;
            const int count = mouse_version_info_count(info);
            for (int i = 0; i < count; ++i)
                largest = std::max(largest, static_cast<std::uint32_t>(info.mice[i].unique_id));
            candidate = static_cast<std::int32_t>(largest);
        }
    }
    if (candidate != 0) {
        if (const auto value = getPrefsValueForKey("OverrideUniqueID", true)) {
            if (const auto *number = value->as<qd::cf::Number>())
                candidate = number->get<std::int32_t>();
        }
    }
    if (candidate == activeDevice_ && candidate != 0)
        return;
    activeDevice_ = candidate;
    if (activeDevice_ != 0)
        loadDirtNibWithUniqueID(activeDevice_);
    if (!deviceNib_ || activeDevice_ == 0)
        setWarning(kQDWarningNoPointingDevice);
    else
        clearWarning(kQDWarningNoPointingDevice);
    notifyDeviceChange();
    notifyReload();
}

void ComTavrenholmQDPrefsPane::notifyDeviceChange() {
    NotificationCenter::default_center().post(kQDDeviceChangeNotification, this);
}

void ComTavrenholmQDPrefsPane::notifyReload() {
    if (isConnected())
        NotificationCenter::default_center().post(kQDReloadNotification, this);
}

// --- The application set being edited ---

void ComTavrenholmQDPrefsPane::setDefaultAppset() {
    // Any result but 1 clears both strings, so nothing half filled is kept. The set is only saved
    // here; applyCurrentEditApp sends it.
    QString label, name;
    if (driverGetAppName(0, &label, &name) != 1)
        label = name = QString();
    saveCurrentEditApp(label, name);
}

void ComTavrenholmQDPrefsPane::saveCurrentEditApp(const QString &label, const QString &appname) {
    currentAppLabel_ = label;
    currentAppName_ = appname;
}

// Without the background application the set just stays saved, and energizeControlPanel sends it
// once that application is back.
void ComTavrenholmQDPrefsPane::applyCurrentEditApp() {
    if (backgroundAppActive_)
        driverCurrentEditApp(currentAppLabel_, currentAppName_);
}

void ComTavrenholmQDPrefsPane::changeCurrentEditApp(const QString &label, const QString &appname) {
    saveCurrentEditApp(label, appname);
    applyCurrentEditApp();
}

// --- Resources ---

QString ComTavrenholmQDPrefsPane::loadQDString(const QString &key) const {
    return QString::fromStdString(bundle().localized_string(key.toStdString(), "Quilldeck"));
}

QStringList ComTavrenholmQDPrefsPane::loadQDStringArray(const QStringList &keys) const {
    QStringList strings;
    for (const QString &key : keys)
        strings << loadQDString(key);
    return strings;
}

QImage ComTavrenholmQDPrefsPane::loadQDImage(const QString &name) const {
    // On a high-density screen the twice-as-dense copy, shown at the same size.
    if (qApp != nullptr && qApp->devicePixelRatio() > 1.0) {
        // A dense copy that is missing or unreadable falls through to the plain picture below.
        if (const auto dense = bundle().resource_path(name.toStdString() + "@2x", "tiff")) {
            QImage image(QString::fromStdString(*dense));
            if (!image.isNull()) {
                // With a ratio of 2, a picture of 64 by 64 pixels is laid out as 32 by 32.
                image.setDevicePixelRatio(2.0);
                return image;
            }
        }
    }
    const auto path = bundle().resource_path(name.toStdString(), "tiff");
    return path ? QImage(QString::fromStdString(*path)) : QImage();
}

std::optional<QFont> ComTavrenholmQDPrefsPane::loadQDFont(const QString &key) const {
    // A lookup that returns the key itself counts as missing, like an empty string. Both become a
    // null string, which the isNull tests below rely on.
    const auto present = [this](const QString &k) -> QString {
        const QString s = loadQDString(k);
        return s.isEmpty() || s == k ? QString() : s;
    };
    const QString name = present(key);
    if (name.isNull())
        return std::nullopt;
    const QString sizeText = present(key + "Size");
    // Text that is not a number also gives 0, and the font then keeps its own size.
    const double size = sizeText.isNull() ? 0 : sizeText.toDouble();
    const QString boldText = present(key + "Bold");
    const bool bold = !boldText.isNull() && (boldText.startsWith('Y') || boldText.startsWith('y'));
    QFont font;
    // The name "1" selects the application's font; an ordinary font name converts to 0 and is used
    // as the family.
    if (name.toInt() == 1) {
        font = QApplication::font();
    } else {
        font = QFont(name);
    }
    if (size > 0)
        font.setPointSizeF(size);
    font.setBold(bold);
    return font;
}

const QFont *ComTavrenholmQDPrefsPane::helpButtonFont() {
    // A separate flag, because an empty result is a valid answer: a missing font is looked up
    // once, not on every call.
    if (!helpButtonFontLoaded_) {
        helpButtonFont_ = loadQDFont("keyHelpButtonFont");
        helpButtonFontLoaded_ = true;
    }
    return helpButtonFont_ ? &*helpButtonFont_ : nullptr;
}

QString ComTavrenholmQDPrefsPane::versionString(std::uint16_t version, std::uint8_t betaVersion,
                                                bool showRel) {
    // The high byte is the major number and the two low hex digits are minor and bugfix: 0x0312
    // gives 3.1.2, and 0x0310 gives 3.1 as a zero bugfix is dropped.
    const int major = version >> 8, minor = (version >> 4) & 0xF, bugfix = version & 0xF;
    const int build = betaVersion & 0x3F;
    char stage = 0;
    // The top two bits choose the stage letter and the low six hold the build, 0 to 63. 0xC5 adds
    // "b5"; 0x05 adds "r5" with showRel and nothing without it.
    switch (betaVersion & 0xC0) {
    case 0x40:
        stage = 'd';
        break;
    case 0x80:
        stage = 'a';
        break;
    case 0xC0:
        stage = 'b';
        break;
    default:
        stage = showRel ? 'r' : 0;
        break;
    }
    QString text = bugfix == 0 ? QString::asprintf("%d.%d", major, minor)
                               : QString::asprintf("%d.%d.%d", major, minor, bugfix);
    if (stage != 0)
        text += QString::asprintf("%c%d", stage, build);
    return text;
}

QString ComTavrenholmQDPrefsPane::driverVersionString() const {
    return versionString(driverVersion_, driverBetaVersion_, true);
}

QString ComTavrenholmQDPrefsPane::panelVersionString() const {
    return versionString(kPanelVersion, kPanelBetaVersion, true);
}

// --- The pane's preference values ---

std::optional<qd::cf::Value> ComTavrenholmQDPrefsPane::getPrefsValueForKey(const QString &key,
                                                                           bool isGlobal) const {
    using namespace qd::cf;
    const std::string k = key.toStdString(), app = appID_.toStdString();
    // The value for any user on this host comes first; the current user's own value is the
    // fallback.
    if (isGlobal) {
        if (auto v = copy_preference(k, {app, PreferenceUser::any, PreferenceHost::current}))
            return v;
    }
    return copy_preference(k, {app, PreferenceUser::current, PreferenceHost::any});
}

void ComTavrenholmQDPrefsPane::setPrefsValue(const qd::cf::Value &value, const QString &key,
                                             bool isGlobal) {
    using namespace qd::cf;
    const std::string k = key.toStdString(), app = appID_.toStdString();
    if (isGlobal) {
        const PreferenceDomain global{app, PreferenceUser::any, PreferenceHost::current};
        set_preference(k, value, global);
        // If the value for all users cannot be written, it is saved for the current user below.
        // Only a failure there is reported, on standard error; the caller is not told.
        if (synchronize_preferences(global))
            return;
    }
    const PreferenceDomain mine{app, PreferenceUser::current, PreferenceHost::any};
    set_preference(k, value, mine);
    if (const auto written = synchronize_preferences(mine); !written)
        std::fprintf(stderr, "Quilldeck Preferences: cannot save %s: %s\n", k.c_str(),
                     written.error().message.c_str());
}

// --- The device nib owner ---

ComTavrenholmQDDeviceNib::ComTavrenholmQDDeviceNib() = default;

ComTavrenholmQDDeviceNib::~ComTavrenholmQDDeviceNib() {
    // The pointer is null if the root was already deleted, for instance by its parent widget, and
    // deleting null does nothing.
    delete root_.data();
}

void ComTavrenholmQDDeviceNib::connectOutlets(const qd::appkit::Nib &nib) {
    buttons_ = nib.outlet<QWidget>("buttons");
    directlaunch_ = nib.outlet<QWidget>("directlaunch");
}

// From here on the root is deleted together with this object.
void ComTavrenholmQDDeviceNib::adoptRoot(QWidget *root) {
    root_ = root;
}
