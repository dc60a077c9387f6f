// ComTavrenholmQDDriverAPI: the driver connection and its calls, and the agent link.
#include "qd_prefs_pane.h"

#include "qd_process_manager.h"
#include "qd_text.h"
#include "qd_workspace.h"

#include <cstdio>
#include <cstring>

using namespace qd::carbon;

namespace {

// Connects the pane to the driver and to the background agent, and passes the views' requests on
// to both. establishDriverCommunication checks the driver's version first, then asks the agent for
// its state, launching it and polling by timer while it does not answer; the warning bits record
// how far this got. Requests to the agent are Apple events addressed to a process found by
// signature, while incoming events are routed to handler methods between registerDriverAppleEvents
// and cleanupDriverAppleEvents. The remaining methods adapt arguments and text for the driver
// library's C functions.
constexpr AEEventClass kQDEventClass = four_cc("qdtx");
constexpr OSType kBackgroundAppSignature = four_cc("TQTX");
constexpr AEKeyword kQDDataParam = four_cc("data");

// NSString's lossy, NUL-terminated form in the system encoding.
std::string lossy(const QString &s) {
    // A null QString becomes an empty std::string here, so null and empty names look the same to
    // the encoder.
    return qd::cf::encode_text_lossy(s.toStdString(), qd::cf::system_encoding());
}

QString from_c(const char *bytes) {
    return QString::fromStdString(qd::cf::decode_text_lossy(bytes, qd::cf::system_encoding()));
}

} // namespace

// Returns true only when the agent has answered. It is written to be called repeatedly: the first
// call without an agent launches it, and later calls, made while the timer runs, count the wait.
bool ComTavrenholmQDPrefsPane::establishDriverCommunication() {
    // The bit is set before connecting, so the early return below already leaves the right warning
    // behind.
    setWarning(kQDWarningNoDriver);
    if (!ConnectToDriver())
        return false;
    // Set only after a successful connect, because closeDriverConnection uses it to decide whether
    // there is anything to disconnect.
    driverOpen_ = true;
    mouse_version_info info{};
    // The structure carries its own size, which has to be filled in before the call.
    info.info_size = sizeof info;
    if (driverGetMouseInfo(&info) > 0) {
        clearWarning(kQDWarningNoDriver);
        // The version is stored before it is compared, so driverVersion() and driverBetaVersion()
        // report the driver found even when it is refused.
        driverVersion_ = info.driver_version;
        driverBetaVersion_ = info.driver_revision;
        // Both parts must be equal, not merely recent enough: with the panel at 0x0300 and 1, a
        // driver at 0x0300 and 2 is refused. The agent is then neither queried nor launched.
        if (driverVersion_ != kPanelVersion || driverBetaVersion_ != kPanelBetaVersion) {
            setWarning(kQDWarningIncorrectVersion);
            return false;
        }
        // This has to come before the agent query, since makeDriverAppleEvent refuses the "gbac"
        // event while the version bit is set.
        clearWarning(kQDWarningIncorrectVersion);
    }
    // Assume there is no agent until it answers; if the launch below fails, this bit is what
    // remains.
    setWarning(kQDWarningNoBackgroundApp);
    // Any readable answer counts as connected, even one saying that the agent is inactive; that
    // value only goes into backgroundAppActive_.
    if (acquireBackgroundAppState() == noErr) {
        clearWarning(kQDWarningNoBackgroundApp | kQDWarningWaitingForBackground);
        stopBackgroundAppTimer();
        return true;
    }
    // No running timer means that no launch is being waited for. Once the timer exists, this
    // branch is skipped, so polling does not launch a second agent.
    if (!backgroundAppTimerIsRunning()) {
        enrollLoginItem();
        launchBackgroundApp();
        return false;
    }
    // Counting from 0, the calls that find 0 to 20 keep waiting and raise the count to 21; the
    // next call finds 21 and gives up. Stopping the timer also means that a later call may try a
    // launch again.
    if (timeSinceLaunchBackgroundApp_ > kBackgroundAppMaxTicks) {
        setWarning(kQDWarningNoBackgroundApp);
        clearWarning(kQDWarningWaitingForBackground);
        stopBackgroundAppTimer();
        return false;
    }
    ++timeSinceLaunchBackgroundApp_;
    // The waiting bit replaces the missing-agent bit set above, so the two are not shown together
    // during the wait.
    setWarning(kQDWarningWaitingForBackground);
    clearWarning(kQDWarningNoBackgroundApp);
    return false;
}

void ComTavrenholmQDPrefsPane::closeDriverConnection() {
    // The flag makes a repeated call, or one without an earlier connection, harmless:
    // DisconnectFromDriver runs only after a successful connect.
    if (driverOpen_)
        DisconnectFromDriver();
    driverOpen_ = false;
}

// --- Apple Events ---

void ComTavrenholmQDPrefsPane::registerDriverAppleEvents() {
    // The array type admits only four-character literals plus their terminator, which is what
    // four_cc needs. The handlers capture this, so cleanupDriverAppleEvents must run before the
    // pane is destroyed.
    const auto install = [this](const char(&id)[5], auto method) {
        AEInstallEventHandler(
            kQDEventClass, four_cc(id),
            [this, method](const AppleEvent &event, AppleEvent *reply, std::intptr_t) -> OSErr {
                // The methods return the wider OSStatus, but an Apple event handler returns a
                // 16-bit OSErr, hence the cast.
                return static_cast<OSErr>((this->*method)(event, reply));
            },
            0);
    };
    install("UPDt", &ComTavrenholmQDPrefsPane::handleUpdateMiceEvent);
    install("cord", &ComTavrenholmQDPrefsPane::handleChordEvent);
    install("bact", &ComTavrenholmQDPrefsPane::handleBackgroundActivatedEvent);
    install("bdac", &ComTavrenholmQDPrefsPane::handleBackgroundDeactivatedEvent);
}

void ComTavrenholmQDPrefsPane::cleanupDriverAppleEvents() {
    // This list must match the IDs installed above; an ID missing here would leave a handler that
    // still refers to the pane.
    for (const auto id : {four_cc("UPDt"), four_cc("cord"), four_cc("bact"), four_cc("bdac")})
        AERemoveEventHandler(kQDEventClass, id);
}

OSStatus ComTavrenholmQDPrefsPane::handleUpdateMiceEvent(const AppleEvent &, AppleEvent *) {
    onDeviceChange();
    return noErr;
}

OSStatus ComTavrenholmQDPrefsPane::handleChordEvent(const AppleEvent &, AppleEvent *) {
    qd::appkit::NotificationCenter::default_center().post(kQDChordNotification, this);
    return noErr;
}

OSStatus ComTavrenholmQDPrefsPane::handleBackgroundActivatedEvent(const AppleEvent &,
                                                                  AppleEvent *) {
    didBackgroundActivate();
    return noErr;
}

OSStatus ComTavrenholmQDPrefsPane::handleBackgroundDeactivatedEvent(const AppleEvent &,
                                                                    AppleEvent *reply) {
    const bool answer = didBackgroundDeactivate();
    // A sender that wants no answer may come with no reply event; the deactivation has been
    // handled by then either way.
    if (reply != nullptr)
        return reply->put_param(keyDirectObject, AEDesc::from_short(answer ? 1 : 0));
    return noErr;
}

OSStatus ComTavrenholmQDPrefsPane::findBackgroundApp(ProcessSerialNumber &psn) {
    // Starting from kNoProcess makes GetNextProcess return the first process; each further call
    // moves on from the one in psn.
    psn = ProcessSerialNumber{0, kNoProcess};
    for (;;) {
        // This is also the normal way out when the agent is not running: the end of the process
        // list is reported as an error, which goes to the caller.
        if (const OSErr err = GetNextProcess(psn))
            return err;
        ProcessInfo info;
        if (const OSErr err = GetProcessInformation(psn, info))
            return err;
        if (info.signature == kBackgroundAppSignature)
            return noErr;
    }
}

// Looks the agent up again for each event, so a restarted agent is reached under its new serial
// number. If it is not running, the lookup error is returned and event is left as it was.
OSStatus ComTavrenholmQDPrefsPane::makeDriverAppleEvent(AppleEvent &event, AEEventID eventID) {
    ProcessSerialNumber psn;
    if (const OSStatus err = findBackgroundApp(psn))
        return err;
    // With a mismatched driver version only "minf" may still be built; other requests end here
    // with -1 and are not sent.
    if (eventID != four_cc("minf") && isWarning(kQDWarningIncorrectVersion))
        return -1;
    event = AppleEvent(kQDEventClass, eventID, AEDesc::from_psn(psn), kAutoGenerateReturnID,
                       kAnyTransactionID);
    return noErr;
}

OSStatus ComTavrenholmQDPrefsPane::sendDriverAppleEvent(const AppleEvent &event,
                                                        AppleEvent &reply) {
    // Emptied first, so a failed send cannot leave an earlier answer to be read as the new one.
    reply = AppleEvent();
    // Waits for the agent's answer, up to the default timeout, so the calling thread is held until
    // then.
    return AESend(event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout);
}

OSStatus ComTavrenholmQDPrefsPane::sendDriverAppleEventWithoutReply(const AppleEvent &event) {
    return AESend(event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout);
}

// backgroundAppActive_ changes only when building, sending and reading all succeed; after an error
// it keeps its last value. establishDriverCommunication takes noErr as the sign that the agent is
// running.
OSStatus ComTavrenholmQDPrefsPane::acquireBackgroundAppState() {
    AppleEvent event, reply;
    if (const OSStatus err = makeDriverAppleEvent(event, four_cc("gbac")))
        return err;
    if (const OSStatus err = sendDriverAppleEvent(event, reply))
        return err;
    std::int16_t active = 0;
    if (const OSErr err = reply.get_param_short(keyDirectObject, active))
        return err;
    backgroundAppActive_ = active != 0;
    return noErr;
}

// 'wprf' and 'rdpf' answer non-zero for success: 0 then, 1 for the agent's failure, or the
// event's own error.
long ComTavrenholmQDPrefsPane::replyResult(OSStatus err, const AppleEvent &reply) const {
    // The send error is checked first because reply is still empty when the event was not built or
    // sent. With noErr, an answer of 1 gives 0 and an answer of 0 gives 1.
    if (err != noErr)
        return err;
    std::int16_t written = 0;
    if (const OSErr e = reply.get_param_short(keyDirectObject, written))
        return e;
    return written != 0 ? 0 : 1;
}

long ComTavrenholmQDPrefsPane::writePrefs() {
    AppleEvent event, reply;
    OSStatus err = makeDriverAppleEvent(event, four_cc("wprf"));
    if (err == noErr)
        err = sendDriverAppleEvent(event, reply);
    return replyResult(err, reply);
}

// Each step runs only if the one before gave noErr, so the first error reaches replyResult
// unchanged and an event without its section number is not sent.
long ComTavrenholmQDPrefsPane::restoreDefaultPrefs(std::int16_t section) {
    AppleEvent event, reply;
    OSStatus err = makeDriverAppleEvent(event, four_cc("rdpf"));
    if (err == noErr)
        err = event.put_param(kQDDataParam, AEDesc::from_short(section));
    if (err == noErr)
        err = sendDriverAppleEvent(event, reply);
    return replyResult(err, reply);
}

OSStatus ComTavrenholmQDPrefsPane::sendMenuExtraEvent(bool visible) {
    AppleEvent event;
    OSStatus err = makeDriverAppleEvent(event, four_cc("mnex"));
    if (err == noErr)
        err = event.put_param(kQDDataParam, AEDesc::from_short(visible ? 1 : 0));
    // No reply is requested, so noErr means that the event was sent, not that the agent acted on
    // it.
    if (err == noErr)
        err = sendDriverAppleEventWithoutReply(event);
    return err;
}

// --- Starting the agent ---

std::string ComTavrenholmQDPrefsPane::supportApplicationPath(const char *fileNameKey) const {
    // Name, extension and folder all come from the strings table, so a changed entry there changes
    // which program is looked for. An empty result tells the callers that it was not found.
    const auto path = bundle().resource_path(loadQDString(fileNameKey).toStdString(),
                                             loadQDString("keyAppFileExtension").toStdString(),
                                             loadQDString("keySupportFolder").toStdString());
    return path ? *path : std::string();
}

bool ComTavrenholmQDPrefsPane::enrollLoginItem() {
    const std::string path = supportApplicationPath("keyEnrollLoginItemAppFileName");
    // A failure is only reported on standard error; establishDriverCommunication goes on to launch
    // the agent regardless.
    if (path.empty() || !qd::appkit::shared_workspace().launchApplication(path))
        std::fprintf(stderr, "Quilldeck.prefPane - Launch of EnrollLoginItem.app Failed\n");
    return false;
}

bool ComTavrenholmQDPrefsPane::launchBackgroundApp() {
    const std::string path = supportApplicationPath("keyBackgroundAppFileName");
    // Returning before the bits are touched keeps the missing-agent warning that
    // establishDriverCommunication has set.
    if (path.empty() || !qd::appkit::shared_workspace().launchApplication(path))
        return false;
    setWarning(kQDWarningWaitingForBackground);
    clearWarning(kQDWarningNoBackgroundApp);
    // The count restarts with each launch, so a new agent gets the full waiting time.
    timeSinceLaunchBackgroundApp_ = 0;
    // A repeating one-second timer drives the polling. Assigning it destroys the previous timer
    // object, which is why establishDriverCommunication comes here only when that one is no longer
    // running.
    backgroundAppTimer_ = qd::appkit::Timer::scheduled(1.0, this, "testDriverCommunications", true);
    return backgroundAppTimerIsRunning();
}

bool ComTavrenholmQDPrefsPane::backgroundAppTimerIsRunning() const {
    // Both tests are needed, because stopBackgroundAppTimer leaves the invalidated timer object in
    // place.
    return backgroundAppTimer_ && backgroundAppTimer_->isValid();
}

void ComTavrenholmQDPrefsPane::stopBackgroundAppTimer() {
    // Invalidated only: the timer may be the one calling us right now.
    if (backgroundAppTimer_)
        backgroundAppTimer_->invalidate();
}

// --- Driver wrappers ---

std::int16_t ComTavrenholmQDPrefsPane::driverGetMouseInfo(mouse_version_info *info) {
    return GetMouseInfo(info);
}
std::int16_t ComTavrenholmQDPrefsPane::driverGetActionListSize(std::uint8_t button,
                                                               std::uint8_t modifiers) {
    // Both arguments are std::uint8_t, so the compiler would not notice a wrong order; the same
    // swap is made in the other button wrappers.
    return GetActionListSize(modifiers, button);
}
std::int16_t ComTavrenholmQDPrefsPane::driverGetActionList(std::uint8_t button,
                                                           std::uint8_t modifiers,
                                                           act_item *actionList) {
    return GetActionList(modifiers, button, actionList);
}
std::int16_t ComTavrenholmQDPrefsPane::driverSetActionList(std::uint8_t button,
                                                           std::uint8_t modifiers,
                                                           const act_item *actionList) {
    return SetActionList(modifiers, button, actionList);
}
std::int16_t ComTavrenholmQDPrefsPane::driverGetMenuActionListSize(std::uint8_t button,
                                                                   std::uint8_t modifiers,
                                                                   std::int16_t menuIndex) {
    return GetMenuActionListSize(modifiers, button, menuIndex);
}
std::int16_t ComTavrenholmQDPrefsPane::driverGetMenuActionList(std::uint8_t button,
                                                               std::uint8_t modifiers,
                                                               std::int16_t menuIndex,
                                                               act_item *actionList) {
    return GetMenuActionList(modifiers, button, menuIndex, actionList);
}
std::int16_t ComTavrenholmQDPrefsPane::driverSetMenuActionList(std::uint8_t button,
                                                               std::uint8_t modifiers,
                                                               std::int16_t menuIndex,
                                                               const act_item *actionList) {
    return SetMenuActionList(modifiers, button, menuIndex, actionList);
}
std::int16_t ComTavrenholmQDPrefsPane::driverGetActionName(std::uint8_t button,
                                                           std::uint8_t modifiers,
                                                           std::int16_t menuIndex,
                                                           action_list_info *actionName) {
    return GetActionName(modifiers, button, menuIndex, actionName);
}
std::int16_t ComTavrenholmQDPrefsPane::driverSetActionName(std::uint8_t button,
                                                           std::uint8_t modifiers,
                                                           std::int16_t menuIndex,
                                                           const action_list_info *actionName) {
    return SetActionName(modifiers, button, menuIndex, actionName);
}
std::int16_t ComTavrenholmQDPrefsPane::driverAccessAppData(std::uint8_t index,
                                                           std::uint8_t direction, void *data,
                                                           std::uint32_t length) {
    return QDAccessAppData(index, direction, data, length);
}
std::int16_t ComTavrenholmQDPrefsPane::driverAccessGlobalData(std::uint8_t index,
                                                              std::uint8_t direction, void *data,
                                                              std::uint32_t length) {
    return QDAccessGlobalData(index, direction, data, length);
}

std::int16_t ComTavrenholmQDPrefsPane::driverGetAppName(std::int16_t index, QString *label,
                                                        QString *appname) {
    char labelBuffer[QD_APP_NAME_CAPACITY] = {};
    char nameBuffer[QD_APP_NAME_CAPACITY] = {};
    const std::int16_t result = GetAppName(index, labelBuffer, nameBuffer);
    // Only a result of 1 fills the caller's strings; after any other result they keep their old
    // contents, so check the result before using them.
    if (result == 1) {
        // A name that fills the buffer could arrive without a terminator, and from_c reads up to
        // one. Forcing the last byte to NUL keeps at most QD_APP_NAME_CAPACITY - 1 bytes.
        labelBuffer[QD_APP_NAME_CAPACITY - 1] = nameBuffer[QD_APP_NAME_CAPACITY - 1] = '\0';
        *label = from_c(labelBuffer);
        *appname = from_c(nameBuffer);
    }
    return result;
}

std::int16_t ComTavrenholmQDPrefsPane::driverCurrentEditApp(const QString &label,
                                                            const QString &appname) {
    // The encoded strings are temporaries that live until the call returns, so these pointers are
    // good for the length of the call only.
    return CurrentEditApp(lossy(label).c_str(), lossy(appname).c_str());
}

std::int16_t ComTavrenholmQDPrefsPane::driverQueryEditApp(QString *label, QString *appname) {
    char labelBuffer[QD_APP_NAME_CAPACITY] = {};
    char nameBuffer[QD_APP_NAME_CAPACITY] = {};
    const std::int16_t result = QueryEditApp(labelBuffer, nameBuffer);
    if (result == 1) {
        // The same forced termination as in driverGetAppName, again only for a result of 1.
        labelBuffer[QD_APP_NAME_CAPACITY - 1] = nameBuffer[QD_APP_NAME_CAPACITY - 1] = '\0';
        *label = from_c(labelBuffer);
        *appname = from_c(nameBuffer);
    }
    return result;
}

std::int16_t ComTavrenholmQDPrefsPane::driverDeleteAppName(const QString &appname) {
    return DeleteAppName(lossy(appname).c_str());
}
std::int16_t ComTavrenholmQDPrefsPane::driverInControlPanel(bool flag) {
    return InControlPanel(flag ? 1 : 0);
}
std::int16_t ComTavrenholmQDPrefsPane::driverAllocateSpace(std::int16_t size,
                                                           std::int16_t allocIndex) {
    return AllocateSpace(size, allocIndex);
}
void ComTavrenholmQDPrefsPane::driverDeallocateSpace(std::int16_t index) {
    DeallocateSpace(index);
}
const std::uint8_t *ComTavrenholmQDPrefsPane::driverAccessData(std::int16_t index,
                                                               std::uint16_t dataLength,
                                                               bool isGetData, void *data) {
    // The library takes the length twice, and both places get the same dataLength; for a read as
    // for a write, data must therefore match that length.
    return QDAccessData(index, dataLength, isGetData ? 1 : 0, data, dataLength);
}
std::int16_t ComTavrenholmQDPrefsPane::driverGetDataSize(std::int16_t index) {
    return GetDataSize(index);
}
const std::uint8_t *ComTavrenholmQDPrefsPane::driverGetSingleResponse(std::uint8_t button,
                                                                      std::uint8_t modifiers,
                                                                      std::int16_t menuIndex,
                                                                      std::uint32_t *dataLen,
                                                                      std::int16_t *result) {
    return GetSingleResponse(modifiers, button, menuIndex, dataLen, result);
}
const std::uint8_t *ComTavrenholmQDPrefsPane::driverGetFullResponse(std::uint8_t button,
                                                                    std::uint8_t modifiers,
                                                                    std::uint32_t *dataLen,
                                                                    std::int16_t *result) {
    return GetFullResponse(modifiers, button, dataLen, result);
}
std::int16_t ComTavrenholmQDPrefsPane::driverSetResponseData(std::uint32_t *replyLength) {
    return SetResponseData(replyLength);
}
void ComTavrenholmQDPrefsPane::driverSetResponseDataStart(qdtransfer_block *cursor,
                                                          std::uint32_t *maxlen) {
    SetResponseDataStart(cursor, maxlen);
}
bool ComTavrenholmQDPrefsPane::driverResizeInputSharedMemory(std::uint32_t size) {
    // The library takes an int, so size has to stay within the range of int to arrive unchanged.
    return ResizeInputSharedMemory(static_cast<int>(size));
}
bool ComTavrenholmQDPrefsPane::driverResizeOutputSharedMemory(std::uint32_t size) {
    return ResizeOutputSharedMemory(static_cast<int>(size));
}
std::int16_t ComTavrenholmQDPrefsPane::driverAccessAppInfoData(std::int16_t, std::uint8_t, void *) {
    return 0;
}
std::int16_t ComTavrenholmQDPrefsPane::driverExchangeAppOrder(std::int16_t, std::int16_t) {
    return 0;
}
std::int16_t ComTavrenholmQDPrefsPane::driverSetAppName(std::int16_t, const QString &,
                                                        const QString &) {
    return 0;
}
