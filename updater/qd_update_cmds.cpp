#include "qd_update_cmds.h"

#include "qd_paths.h"
#include "qd_preferences.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tfl_launch_app.h"
#include "qd_tfl_main_window.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"

#include <QDir>
#include <QFile>

using qd::cf::Dictionary;

namespace {

std::optional<bool> flag_of(const Dictionary &inner, std::string_view key) {
    if (const bool *b = inner.find_as<bool>(key))
        return *b;
    if (const qd::cf::Number *n = inner.find_as<qd::cf::Number>(key))
        return n->get<double>() != 0;
    return std::nullopt;
}

// The one inner dictionary of a command dictionary whose only key is root.
const Dictionary *inner_of(const Dictionary &dictionary, std::string_view root) {
    if (dictionary.size() != 1)
        return nullptr;
    return dictionary.find_as<Dictionary>(root);
}

QString qs(const std::string &s) {
    return QString::fromStdString(s);
}

const qd::cf::PreferenceDomain &handover_domain() {
    static const qd::cf::PreferenceDomain domain{kTFLHandoverDomain};
    return domain;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The base command

TFLUpdateCmd *TFLUpdateCmd::cmdFromDictionary(const Dictionary &dictionary, QObject *parent) {
    if (auto *c = TFLUpdateCmdMountDisk::cmdFromDictionary(dictionary, parent))
        return c;
    if (auto *c = TFLUpdateCmdLaunchScript::cmdFromDictionary(dictionary, parent))
        return c;
    if (auto *c = TFLUpdateCmdLaunchApplication::cmdFromDictionary(dictionary, parent))
        return c;
    return TFLUpdateCmdRestart::cmdFromDictionary(dictionary, parent);
}

TFLUpdateCmd::TFLUpdateCmd(QObject *parent) : QObject(parent) {}
TFLUpdateCmd::~TFLUpdateCmd() = default;

QString TFLUpdateCmd::displayDescription() const {
    return QStringLiteral(" ");
}

void TFLUpdateCmd::executeCommandWithContext(QObject *context, QObject *target,
                                             const char *selector) {
    remember(context, target, selector);
    complete(kTFLCmdBaseClass);
}

void TFLUpdateCmd::remember(QObject *context, QObject *target, const char *selector) {
    context_ = context;
    target_ = target;
    method_ = selector;
}

void TFLUpdateCmd::complete(std::int32_t status) {
    TFLUtilities::dispatchCompletion(status, target_, method_.constData(), context_);
}

QString TFLUpdateCmd::statusText(const char *key, const char *fallback) {
    if (TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow())
        return window->loadTFLString(QString::fromLatin1(key));
    return QString::fromLatin1(fallback);
}

QString TFLUpdateCmd::commandPath(const Dictionary &inner) {
    // Absolute paths are the system's, below the root like every other.
    if (auto full = inner.find_as<std::string>("FullPath"))
        return qs(qd::cf::system_path(*full));
    if (auto temp = inner.find_as<std::string>("TempPath")) {
        TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
        const QString folder = window ? window->downloadPath() : QStringLiteral("/tmp/TFL");
        return QDir(folder).filePath(qs(*temp));
    }
    return QString();
}

// ---------------------------------------------------------------------------------------
// Mounting a disk image

TFLUpdateCmdMountDisk *TFLUpdateCmdMountDisk::cmdFromDictionary(const Dictionary &dictionary,
                                                                QObject *parent) {
    const Dictionary *inner = inner_of(dictionary, "MountDiskImage");
    if (inner == nullptr)
        return nullptr;
    auto *command = new TFLUpdateCmdMountDisk(parent);
    command->diskImage_ = commandPath(*inner);
    return command;
}

TFLUpdateCmdMountDisk::~TFLUpdateCmdMountDisk() = default;

QString TFLUpdateCmdMountDisk::displayDescription() const {
    return statusText("keyDownloadMountingDiskImage", "Mounting Disk Image...");
}

void TFLUpdateCmdMountDisk::executeCommandWithContext(QObject *context, QObject *target,
                                                      const char *selector) {
    remember(context, target, selector);
    if (diskImage_.isEmpty()) {
        TVXInfo("Unable to even try Mounting Disk: %@", diskImage_);
        complete(kTFLCmdNothingToRun);
        return;
    }
    cmdline_ = std::make_unique<TFLCmdLine>();
    TVXInfo("Mounting Disk at: %@", diskImage_);
    cmdline_->launchCommandLineTool(QStringLiteral("/usr/bin/hdiutil"),
                                    {QStringLiteral("mount"), diskImage_}, false, false, this,
                                    "mountDidEnd");
}

void TFLUpdateCmdMountDisk::mountDidEnd(int status, QObject *) {
    TVXInfo("Mount Disk Command completed - result=%d", status);
    // The runner reported from inside itself; it goes once that call has returned.
    if (cmdline_)
        cmdline_.release()->deleteLater();
    complete(status);
}

// ---------------------------------------------------------------------------------------
// Running a script

TFLCheckLog parseCheckLog(const QString &text) {
    TFLCheckLog log;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("%%START"))) {
            log = TFLCheckLog();
        } else if (line.startsWith(QLatin1String("%%SUCCESS"))) {
            log.success = true;
        } else if (line.startsWith(QLatin1String("%%ERROR:"))) {
            log.errors += line.mid(8) + QLatin1Char('\n');
        }
    }
    return log;
}

TFLUpdateCmdLaunchScript *TFLUpdateCmdLaunchScript::cmdFromDictionary(const Dictionary &dictionary,
                                                                      QObject *parent) {
    const Dictionary *inner = inner_of(dictionary, "LaunchScript");
    if (inner == nullptr)
        return nullptr;
    auto *command = new TFLUpdateCmdLaunchScript(parent);
    command->launchScript_ = commandPath(*inner);
    if (const qd::cf::Array *arguments = inner->find_as<qd::cf::Array>("Arguments")) {
        for (const qd::cf::Value &argument : *arguments) {
            auto text = argument.as<std::string>();
            if (!text) { // an argument that is no text is no argument we could pass
                delete command;
                return nullptr;
            }
            command->arguments_ << qs(*text);
        }
    }
    command->wantsTempFolder_ = flag_of(*inner, "TempFolder").value_or(false);
    command->wantsUpdaterInfo_ = flag_of(*inner, "UpdaterInfo").value_or(false);
    command->isUpdateUpdater_ = flag_of(*inner, "UpdateUpdater").value_or(false);
    command->privileged_ = flag_of(*inner, "Privileged").value_or(false);
    if (auto log = inner->find_as<std::string>("CheckLog"))
        command->checkLog_ = qs(*log);
    return command;
}

TFLUpdateCmdLaunchScript::~TFLUpdateCmdLaunchScript() = default;

QString TFLUpdateCmdLaunchScript::displayDescription() const {
    return statusText("keyDownloadRunningScript", "Running Script...");
}

QStringList TFLUpdateCmdLaunchScript::scriptArguments() const {
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    QStringList all{launchScript_};
    all += arguments_;
    if (wantsTempFolder_ && window)
        all << window->downloadPath();
    if (wantsUpdaterInfo_ && window) {
        if (!window->installerHelpersPath().isEmpty())
            all << QStringLiteral("-i") << window->installerHelpersPath();
        else if (!window->callingBundleIdentifier().isEmpty())
            all << QStringLiteral("-a") << window->callingBundleIdentifier();
    }
    return all;
}

void TFLUpdateCmdLaunchScript::executeCommandWithContext(QObject *context, QObject *target,
                                                         const char *selector) {
    remember(context, target, selector);
    if (launchScript_.isEmpty()) {
        complete(kTFLCmdNothingToRun);
        return;
    }
    if (TFLMainWindow::sharedTFLMainWindow() == nullptr) {
        complete(kTFLCmdNotStarted);
        return;
    }
    const QStringList all = scriptArguments();
    if (isUpdateUpdater_) {
        launchUpdateUpdater(all);
        complete(kTFLCmdNotStarted);
        return;
    }
    TVXInfo("Launching Script with Args: %@", arguments_.join(QStringLiteral(", ")));
    cmdline_ = std::make_unique<TFLCmdLine>();
    cmdline_->launchCommandLineTool(QStringLiteral("/bin/sh"), all, false, privileged_, this,
                                    "scriptDidEnd");
}

void TFLUpdateCmdLaunchScript::scriptDidEnd(int status, QObject *) {
    TVXInfo("Launch Script Command completed - result=%d", status);
    // The runner reported from inside itself; it goes once that call has returned.
    if (cmdline_)
        cmdline_.release()->deleteLater();
    if (checkLog_.isEmpty() || status < 0) {
        complete(status);
        return;
    }
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    QFile file(QDir(window ? window->downloadPath() : QString()).filePath(checkLog_));
    if (window == nullptr || !file.open(QIODevice::ReadOnly)) {
        if (window)
            window->requestExitWithError(window->loadTFLString("keyScriptNoCheckLogError"),
                                         window->loadTFLString("keyScriptNoCheckLogErrorInfo"));
        return;
    }
    const TFLCheckLog log = parseCheckLog(QString::fromUtf8(file.readAll()));
    if (log.success) {
        complete(status);
    } else if (!log.errors.isEmpty()) {
        window->requestExitWithError(
            window->loadTFLString("keyScriptFailedBecauseError"),
            TVXFormat(window->loadTFLString("keyScriptFailedBecauseErrorInfo").toStdString(),
                      {log.errors}));
    } else {
        window->requestExitWithError(window->loadTFLString("keyScriptFailedError"),
                                     window->loadTFLString("keyScriptFailedErrorInfo"));
    }
}

bool TFLUpdateCmdLaunchScript::launchUpdateUpdater(const QStringList &arguments) {
    TVXInfo("Launching Update Updater Script with Args: %@", arguments_.join(QStringLiteral(", ")));
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    if (window == nullptr) {
        TVXError("Unable to get main window or dictionary for update updater");
        return false;
    }
    Dictionary info;
    info.set("DownloadPath", window->downloadPath().toStdString());
    info.set("NeedsRestart", window->needsRestart());
    if (!window->installerHelpersPath().isEmpty()) {
        info.set("InstallerHelpersPath", window->installerHelpersPath().toStdString());
        info.set("InstallerNoRestart", window->installNoRestart());
    } else if (!window->callingBundleIdentifier().isEmpty()) {
        info.set("CallingBundleIdentifier", window->callingBundleIdentifier().toStdString());
    }
    const auto &domain = handover_domain();
    (void)qd::cf::synchronize_preferences(domain); // the second one reports
    qd::cf::set_preference("UpdaterInfo", qd::cf::Value(std::move(info)), domain);
    qd::cf::remove_preference("UpdaterResult", domain);
    if (!qd::cf::synchronize_preferences(domain)) {
        TVXError("Unable to resynchronize preferences for update updater");
        return false;
    }
    if (TFLCmdLine::launchCommandLineToolAsyncWithPrivileges(QStringLiteral("/bin/sh"),
                                                             arguments)) {
        window->forceExit();
        return true;
    }
    TVXError("Unable to launch command line tool async with privileges");
    return false;
}

// ---------------------------------------------------------------------------------------
// Launching an application

TFLUpdateCmdLaunchApplication *
TFLUpdateCmdLaunchApplication::cmdFromDictionary(const Dictionary &dictionary, QObject *parent) {
    const Dictionary *inner = inner_of(dictionary, "LaunchApplication");
    if (inner == nullptr)
        return nullptr;
    auto *command = new TFLUpdateCmdLaunchApplication(parent);
    command->appPath_ = commandPath(*inner);
    command->isAsync_ = flag_of(*inner, "Async").value_or(false);
    return command;
}

TFLUpdateCmdLaunchApplication::~TFLUpdateCmdLaunchApplication() = default;

QString TFLUpdateCmdLaunchApplication::displayDescription() const {
    return statusText("keyDownloadRunningApplication", "Running Application...");
}

void TFLUpdateCmdLaunchApplication::executeCommandWithContext(QObject *context, QObject *target,
                                                              const char *selector) {
    remember(context, target, selector);
    if (appPath_.isEmpty()) {
        complete(kTFLCmdNothingToRun);
        return;
    }
    launchApp_ = TFLLaunchApp::launchApplication(appPath_, isAsync_, this, "launchDidEnd");
    if (!launchApp_)
        complete(kTFLCmdNotStarted);
}

void TFLUpdateCmdLaunchApplication::launchDidEnd(int status, QObject *) {
    if (launchApp_)
        launchApp_.release()->deleteLater();
    complete(status);
}

// ---------------------------------------------------------------------------------------
// Marking a restart

TFLUpdateCmdRestart *TFLUpdateCmdRestart::cmdFromDictionary(const Dictionary &dictionary,
                                                            QObject *parent) {
    if (dictionary.size() != 1)
        return nullptr;
    const auto flag = flag_of(dictionary, "Restart");
    if (!flag)
        return nullptr;
    auto *command = new TFLUpdateCmdRestart(parent);
    command->doRestart_ = *flag;
    return command;
}

QString TFLUpdateCmdRestart::displayDescription() const {
    return statusText("keyDownloadHandlingRestart", "Handling Restart...");
}

void TFLUpdateCmdRestart::executeCommandWithContext(QObject *context, QObject *target,
                                                    const char *selector) {
    remember(context, target, selector);
    // Whatever its value says, an update that has this command needs a restart.
    if (TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow())
        window->requireRestart();
    complete(0);
}
