// ComTavrenholmQDPrefsPane: the principal class of "Quilldeck.prefPane", the hub every view
// reaches through sharedCTQPrefsPane(). It owns the pane's driver connection and wraps the
// driver calls the views make (ComTavrenholmQDDriverAPI), finds, starts and talks to the
// background agent, keeps the warning bits, chooses the active device from the device
// database (ComTavrenholmQDDirtHandler) and posts the notifications the views follow.
#pragma once

#include "qd_alert_sheet.h"
#include "qd_apple_events.h"
#include "qd_driver_api.h"
#include "qd_nib.h"
#include "qd_notification_center.h"
#include "qd_plist.h"
#include "qd_preference_pane.h"
#include "qd_timer.h"

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class ComTavrenholmQDDeviceNib;

using qd::carbon::OSStatus;

inline constexpr char kQDDeviceChangeNotification[] = "ComTavrenholmQDDeviceChangeNotification";
inline constexpr char kQDReloadNotification[] = "ComTavrenholmQDReloadNotification";
inline constexpr char kQDChordNotification[] = "ComTavrenholmQDChordNotification";

// The warning bits, named after their message keys.
enum : long {
    kQDWarningNoBackgroundApp = 1,
    kQDWarningWaitingForBackground = 2,
    kQDWarningIncorrectVersion = 4,
    kQDWarningNoPointingDevice = 8,
    kQDWarningNoDriver = 16,
};

class ComTavrenholmQDPrefsPane : public qd::prefhost::PreferencePane, public qd::appkit::NibObject {
    Q_OBJECT
public:
    static constexpr std::uint16_t kPanelVersion = 0x0300;
    static constexpr std::uint8_t kPanelBetaVersion = 1;
    static constexpr int kBackgroundAppMaxTicks = 20;

    // initWithBundle:
    explicit ComTavrenholmQDPrefsPane(qd::cf::Bundle bundle);
    // dealloc
    ~ComTavrenholmQDPrefsPane() override;

    static ComTavrenholmQDPrefsPane *sharedCTQPrefsPane();
    // A zero-filled buffer of length bytes, the caller's to keep; null for 0.
    static std::unique_ptr<std::uint8_t[]> allocAutoBuffer(unsigned length);

    void mainViewDidLoad() override;
    void didSelect() override;
    void didUnselect() override;

    bool isConnected() const;
    long warningFlags() const { return warningFlags_; }
    void setWarningFlags(long flags) { warningFlags_ = flags; }
    bool isWarning(long mask) const { return (warningFlags_ & mask) != 0; }
    void setWarning(long mask) { warningFlags_ |= mask; }
    void clearWarning(long mask) { warningFlags_ &= ~mask; }

    void didBackgroundActivate();
    bool didBackgroundDeactivate();

    void onConnectionEstablished();
    void energizeControlPanel();
    void setInControlPanel(bool flag);
    void onDeviceChange();
    void notifyDeviceChange();
    void notifyReload();

    // The application set being edited; a null QString stands for none.
    void setDefaultAppset();
    void saveCurrentEditApp(const QString &label, const QString &appname);
    void applyCurrentEditApp();
    void changeCurrentEditApp(const QString &label, const QString &appname);
    QString currentAppLabel() const { return currentAppLabel_; }
    QString currentAppName() const { return currentAppName_; }

    // Resources from the pane bundle: strings of the table "Quilldeck", TIFF images, fonts
    // described by the strings table.
    QString loadQDString(const QString &key) const;
    QStringList loadQDStringArray(const QStringList &keys) const;
    QImage loadQDImage(const QString &name) const;
    std::optional<QFont> loadQDFont(const QString &key) const;
    const QFont *helpButtonFont();

    static QString versionString(std::uint16_t version, std::uint8_t betaVersion, bool showRel);
    QString driverVersionString() const;
    QString panelVersionString() const;

    QObject *responseList() const { return responseList_; }
    // The alert's nib loads on first use (or once the pane has shown its first frame); null
    // when it cannot be loaded (the reason is on standard error).
    ComTavrenholmQDAlertSheet *alertSheet();
    // A response editor sheet by its outlet name ("textSheet", "launchURLSheet", ...), loaded
    // with its subview on first use; null when the pane has no such editor or it cannot be
    // loaded (the reason is on standard error).
    QWidget *editorSheet(const QString &outlet);
    // Opens the help book at an anchor (none: its start page); when nothing can open it, an
    // alert over the window of `asker` says so.
    void openHelp(const QString &anchor, QWidget *asker);

    // The pane's own preference values (application ID appID).
    std::optional<qd::cf::Value> getPrefsValueForKey(const QString &key, bool isGlobal) const;
    void setPrefsValue(const qd::cf::Value &value, const QString &key, bool isGlobal);

    // State the views and tests read.
    bool isActive() const { return isActive_; }
    bool isSelected() const { return isSelected_; }
    bool isInControlPanel() const { return isInControlPanel_; }
    bool backgroundAppActive() const { return backgroundAppActive_; }
    std::int32_t activeDevice() const { return activeDevice_; }
    std::uint16_t driverVersion() const { return driverVersion_; }
    std::uint8_t driverBetaVersion() const { return driverBetaVersion_; }

    // --- ComTavrenholmQDDriverAPI ---
    bool establishDriverCommunication();
    void closeDriverConnection();
    void registerDriverAppleEvents();
    void cleanupDriverAppleEvents();
    OSStatus handleUpdateMiceEvent(const qd::carbon::AppleEvent &event,
                                   qd::carbon::AppleEvent *reply);
    OSStatus handleChordEvent(const qd::carbon::AppleEvent &event, qd::carbon::AppleEvent *reply);
    OSStatus handleBackgroundActivatedEvent(const qd::carbon::AppleEvent &event,
                                            qd::carbon::AppleEvent *reply);
    OSStatus handleBackgroundDeactivatedEvent(const qd::carbon::AppleEvent &event,
                                              qd::carbon::AppleEvent *reply);
    OSStatus acquireBackgroundAppState();
    OSStatus findBackgroundApp(qd::carbon::ProcessSerialNumber &psn);
    OSStatus makeDriverAppleEvent(qd::carbon::AppleEvent &event, qd::carbon::AEEventID eventID);
    OSStatus sendDriverAppleEvent(const qd::carbon::AppleEvent &event,
                                  qd::carbon::AppleEvent &reply);
    OSStatus sendDriverAppleEventWithoutReply(const qd::carbon::AppleEvent &event);
    long writePrefs();
    long restoreDefaultPrefs(std::int16_t section);
    OSStatus sendMenuExtraEvent(bool visible);
    bool launchBackgroundApp();
    bool enrollLoginItem();
    bool backgroundAppTimerIsRunning() const;
    std::int16_t timeSinceLaunchBackgroundApp() const { return timeSinceLaunchBackgroundApp_; }
    void setTimeSinceLaunchBackgroundApp(std::int16_t ticks) {
        timeSinceLaunchBackgroundApp_ = ticks;
    }

    // Driver wrappers: the button id first, then the modifiers (the library takes them the
    // other way round).
    std::int16_t driverGetMouseInfo(mouse_version_info *info);
    std::int16_t driverGetActionListSize(std::uint8_t button, std::uint8_t modifiers);
    std::int16_t driverGetActionList(std::uint8_t button, std::uint8_t modifiers,
                                     act_item *actionList);
    std::int16_t driverSetActionList(std::uint8_t button, std::uint8_t modifiers,
                                     const act_item *actionList);
    std::int16_t driverGetMenuActionListSize(std::uint8_t button, std::uint8_t modifiers,
                                             std::int16_t menuIndex);
    std::int16_t driverGetMenuActionList(std::uint8_t button, std::uint8_t modifiers,
                                         std::int16_t menuIndex, act_item *actionList);
    std::int16_t driverSetMenuActionList(std::uint8_t button, std::uint8_t modifiers,
                                         std::int16_t menuIndex, const act_item *actionList);
    std::int16_t driverGetActionName(std::uint8_t button, std::uint8_t modifiers,
                                     std::int16_t menuIndex, action_list_info *actionName);
    std::int16_t driverSetActionName(std::uint8_t button, std::uint8_t modifiers,
                                     std::int16_t menuIndex, const action_list_info *actionName);
    std::int16_t driverAccessAppData(std::uint8_t index, std::uint8_t direction, void *data,
                                     std::uint32_t length);
    std::int16_t driverAccessGlobalData(std::uint8_t index, std::uint8_t direction, void *data,
                                        std::uint32_t length);
    std::int16_t driverGetAppName(std::int16_t index, QString *label, QString *appname);
    std::int16_t driverCurrentEditApp(const QString &label, const QString &appname);
    std::int16_t driverQueryEditApp(QString *label, QString *appname);
    std::int16_t driverDeleteAppName(const QString &appname);
    std::int16_t driverInControlPanel(bool flag);
    std::int16_t driverAllocateSpace(std::int16_t size, std::int16_t allocIndex);
    void driverDeallocateSpace(std::int16_t index);
    const std::uint8_t *driverAccessData(std::int16_t index, std::uint16_t dataLength,
                                         bool isGetData, void *data);
    std::int16_t driverGetDataSize(std::int16_t index);
    const std::uint8_t *driverGetSingleResponse(std::uint8_t button, std::uint8_t modifiers,
                                                std::int16_t menuIndex, std::uint32_t *dataLen,
                                                std::int16_t *result);
    const std::uint8_t *driverGetFullResponse(std::uint8_t button, std::uint8_t modifiers,
                                              std::uint32_t *dataLen, std::int16_t *result);
    std::int16_t driverSetResponseData(std::uint32_t *replyLength);
    void driverSetResponseDataStart(qdtransfer_block *cursor, std::uint32_t *maxlen);
    bool driverResizeInputSharedMemory(std::uint32_t size);
    bool driverResizeOutputSharedMemory(std::uint32_t size);
    std::int16_t driverAccessAppInfoData(std::int16_t index, std::uint8_t direction,
                                         void *appsetInfo);
    std::int16_t driverExchangeAppOrder(std::int16_t app, std::int16_t withApp);
    std::int16_t driverSetAppName(std::int16_t index, const QString &label, const QString &appname);

    // --- ComTavrenholmQDDirtHandler (the device database) ---
    std::optional<qd::cf::Bundle> getDirtBundle() const;
    // Reads the database again. It is read on first use otherwise: a warning needs none of it.
    void loadDirtPlists();
    const qd::cf::Dictionary *findDirtDevice(std::int32_t uniqueID) const;
    static const qd::cf::Value *findDirtKey(const QString &key,
                                            const qd::cf::Dictionary &dictionary);
    const qd::cf::Value *findDirtKey(const QString &key, std::int32_t uniqueID) const;
    const qd::cf::Value *findDirtKey(const QString &key) const;
    QString getDirtDeviceNameInDictionary(const qd::cf::Dictionary &device) const;
    QString getDirtDeviceNameWithUniqueID(std::int32_t uniqueID) const;
    QString getDirtDeviceName() const;
    void loadDirtNib(const QString &nibName);
    void loadDirtNibWithDictionary(const qd::cf::Dictionary &device);
    void loadDirtNibWithUniqueID(std::int32_t uniqueID);
    ComTavrenholmQDDeviceNib *deviceNib() const { return deviceNib_.get(); }
    // Why the last layout did not load (the message names the file); empty when it did.
    const QString &deviceNibError() const { return deviceNibError_; }
    const std::vector<qd::cf::Dictionary> &dirtPlists() const;

public slots:
    void onActivate(const qd::appkit::Notification &notification);
    void onDeactivate(const qd::appkit::Notification &notification);
    void onWillTerminate(const qd::appkit::Notification &notification);
    void testDriverCommunications(QObject *timer);

protected:
    QWidget *makeMainView(QWidget *parent) override;
    void connectOutlets(const qd::appkit::Nib &nib) override;

private:
    void stopBackgroundAppTimer();
    // The program inside the pane bundle named by a strings key (Support folder, extension).
    std::string supportApplicationPath(const char *fileNameKey) const;
    long replyResult(OSStatus err, const qd::carbon::AppleEvent &reply) const;

    QPointer<ComTavrenholmQDAlertSheet> alertSheet_;
    std::map<QString, QPointer<QWidget>> editorSheets_;
    QPointer<QObject> responseList_;
    bool isActive_ = false;
    bool isSelected_ = false;
    bool isInControlPanel_ = false;
    bool backgroundAppActive_ = false;
    QString currentAppLabel_;
    QString currentAppName_;
    static constexpr std::int32_t kActiveDeviceNotLookedFor = -1;
    std::int32_t activeDevice_ = kActiveDeviceNotLookedFor;
    long warningFlags_ = kQDWarningNoDriver;
    std::uint16_t driverVersion_ = 0;
    std::uint8_t driverBetaVersion_ = 0;
    std::unique_ptr<ComTavrenholmQDDeviceNib> deviceNib_;
    QString deviceNibError_;
    std::vector<qd::cf::Dictionary> readDirtPlists() const;
    mutable std::optional<std::vector<qd::cf::Dictionary>> dirtPlists_; // nothing until read
    std::unique_ptr<qd::appkit::Timer> backgroundAppTimer_;
    std::int16_t timeSinceLaunchBackgroundApp_ = 0;
    QString appID_ = QStringLiteral("com.tavrenholm.quilldeck.prefpane");
    std::optional<QFont> helpButtonFont_;
    bool helpButtonFontLoaded_ = false;
    bool driverOpen_ = false;
};

// For the pane's own views and kinds: its shared instance (null before it is made), and a text
// of its strings table (the key itself without a pane).
inline ComTavrenholmQDPrefsPane *pane() {
    return ComTavrenholmQDPrefsPane::sharedCTQPrefsPane();
}
inline QString qdString(const char *key) {
    auto *p = pane();
    return p ? p->loadQDString(QString::fromLatin1(key)) : QString::fromLatin1(key);
}

// The owner of a device's button-layout nib: its two device views, either may be absent.
class ComTavrenholmQDDeviceNib : public QObject, public qd::appkit::NibObject {
    Q_OBJECT
public:
    ComTavrenholmQDDeviceNib();
    ~ComTavrenholmQDDeviceNib() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    QWidget *buttons() const { return buttons_; }
    QWidget *directlaunch() const { return directlaunch_; }
    // Keeps the nib's top-level widget while the views are not shown.
    void adoptRoot(QWidget *root);

private:
    QPointer<QWidget> buttons_;
    QPointer<QWidget> directlaunch_;
    QPointer<QWidget> root_;
};
