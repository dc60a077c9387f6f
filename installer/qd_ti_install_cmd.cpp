#include "qd_ti_install_cmd.h"

#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_version_tester.h"

#include <QDir>

namespace {

TIInstallerServices *g_window = nullptr;

constexpr char kShell[] = "/bin/sh";

QString joined(const QString &folder, const QString &name) {
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QString formatted(const QString &format, std::initializer_list<TVXArg> args) {
    return TVXFormat(format.toStdString(), args);
}

// The one top-level key of a command dictionary and its sub-dictionary, when there is
// exactly that.
const qd::cf::Dictionary *command_body(const qd::cf::Dictionary &dictionary, std::string_view key) {
    if (dictionary.size() != 1)
        return nullptr;
    return dictionary.find_as<qd::cf::Dictionary>(key);
}

bool flag(const qd::cf::Dictionary &body, std::string_view key) {
    return TFLUtilities::findFlag(key, body).value_or(false);
}

QString description_from(const qd::cf::Dictionary &body) {
    const auto key = body.find_as<std::string>("DisplayDescriptionKey");
    TIInstallerServices *window = sharedTIMainWindow();
    if (!key || window == nullptr)
        return {};
    return window->loadInstallerString(QString::fromStdString(*key));
}

} // namespace

TIInstallerServices *sharedTIMainWindow() {
    return g_window;
}
void setSharedTIMainWindow(TIInstallerServices *window) {
    g_window = window;
}

TICheckLog TIParseCheckLog(std::string_view text) {
    TICheckLog log;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const auto rest = [&](std::string_view prefix) {
            const std::string_view r = line.substr(prefix.size());
            return QString::fromUtf8(r.data(), static_cast<qsizetype>(r.size()));
        };
        if (line.starts_with("%%START"))
            log = {};
        else if (line.starts_with("%%SUCCESS"))
            log.succeeded = true;
        else if (line.starts_with("%%ERRORNAME:"))
            log.errorName = rest("%%ERRORNAME:");
        else if (line.starts_with("%%ERROR:"))
            log.errorText += rest("%%ERROR:") + '\n';
        start = end + 1;
    }
    return log;
}

bool TIIsItemPath(const std::string &path) {
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return path.find('\0') == std::string::npos;
}

// ---------------------------------------------------------------------------------------
// The base command

std::unique_ptr<TIInstallCmd> TIInstallCmd::cmdFromDictionary(const qd::cf::Dictionary &d) {
    if (auto script = TIInstallCmdLaunchScript::cmdFromDictionary(d))
        return script;
    if (auto files = TIInstallCmdInstallFiles::cmdFromDictionary(d))
        return files;
    return nullptr;
}

void TIInstallCmd::executeCommandWithContext(QObject *context, QObject *target,
                                             const char *selector) {
    storeCompletion(context, target, selector);
    complete(kTIInstallCmdBaseClass);
}

QString TIInstallCmd::displayDescription() const {
    if (!displayDescription_.isEmpty())
        return displayDescription_;
    return QStringLiteral(" ");
}

void TIInstallCmd::storeCompletion(QObject *context, QObject *target, const char *selector) {
    context_ = context;
    target_ = target;
    method_ = selector != nullptr ? QByteArray(selector) : QByteArray();
}

void TIInstallCmd::complete(std::int32_t status) {
    TFLUtilities::dispatchCompletion(status, target_, method_.constData(), context_);
}

void TIInstallCmd::launchShell(const QStringList &arguments, const char *completion) {
    TIInstallerServices *window = sharedTIMainWindow();
    TVXInfo("Launching Script with Args: %@", arguments.join(' '));
    cmdline_ = new TFLCmdLine(this);
    cmdline_->launchCommandLineTool(kShell, arguments, false, window->authenticate(), this,
                                    completion);
}

void TIInstallCmd::releaseCmdline() {
    if (cmdline_ != nullptr)
        cmdline_->deleteLater();
    cmdline_ = nullptr;
}

bool TIInstallCmd::checkErrorLog(const QString &checkLog, bool localErrors) {
    if (checkLog.isEmpty())
        return false;
    TIInstallerServices *window = sharedTIMainWindow();
    if (window == nullptr)
        return false;
    QString title, info;
    const auto bytes =
        qd::cf::read_file_bytes(joined(window->tempFolderPath(), checkLog).toStdString());
    if (!bytes) {
        title = window->loadTIString("keyScriptNoCheckLogError");
        info = formatted(window->loadTIString("keyScriptNoCheckLogErrorInfo"),
                         {displayDescription(), checkLog});
    } else {
        const TICheckLog log = TIParseCheckLog(*bytes);
        if (log.succeeded)
            return false;
        if (!log.errorName.isEmpty()) {
            const QString format = localErrors ? window->loadTIString(log.errorName)
                                               : window->loadInstallerString(log.errorName);
            const QString message = formatted(format, {log.errorText});
            title = window->loadTIString("keyScriptFailedBecauseError");
            info = formatted(window->loadTIString("keyScriptFailedBecauseInfo"),
                             {displayDescription(), message});
        } else {
            title = window->loadTIString("keyScriptFailedError");
            info =
                formatted(window->loadTIString("keyScriptFailedErrorInfo"), {displayDescription()});
        }
    }
    window->exitWithError(title, info);
    return true;
}

// ---------------------------------------------------------------------------------------
// Running a script

std::unique_ptr<TIInstallCmdLaunchScript>
TIInstallCmdLaunchScript::cmdFromDictionary(const qd::cf::Dictionary &dictionary) {
    const qd::cf::Dictionary *body = command_body(dictionary, "LaunchScript");
    if (body == nullptr)
        return nullptr;
    const auto file = body->find_as<std::string>("FileName");
    if (!file || !TIIsItemPath(*file))
        return nullptr;
    auto cmd = std::make_unique<TIInstallCmdLaunchScript>();
    cmd->launchScript_ = QString::fromStdString(*file);
    if (const auto *args = body->find_as<qd::cf::Array>("Arguments")) {
        for (const qd::cf::Value &arg : *args) {
            const auto text = arg.as<std::string>();
            if (!text)
                return nullptr; // an argument that is no text cannot be passed as it is
            cmd->arguments_ << QString::fromStdString(*text);
        }
    }
    cmd->wantsTempFolder_ = flag(*body, "TempFolder");
    cmd->wantsInstallerItems_ = flag(*body, "InstallerItems");
    if (const auto log = body->find_as<std::string>("CheckLog")) {
        if (!TIIsItemPath(*log) || log->find('/') != std::string::npos)
            return nullptr; // the log is a file of the temporary folder itself
        cmd->checkLog_ = QString::fromStdString(*log);
    }
    cmd->setDisplayDescription(description_from(*body));
    return cmd;
}

QStringList TIInstallCmdLaunchScript::shellArguments(const TIInstallerServices &window) const {
    QStringList args{joined(window.installerItemsPath(), launchScript_)};
    args += arguments_;
    if (wantsInstallerItems_)
        args << window.installerItemsPath();
    if (wantsTempFolder_)
        args << window.tempFolderPath();
    return args;
}

void TIInstallCmdLaunchScript::executeCommandWithContext(QObject *context, QObject *target,
                                                         const char *selector) {
    storeCompletion(context, target, selector);
    TIInstallerServices *window = sharedTIMainWindow();
    if (window == nullptr) {
        complete(kTIInstallCmdNoWindow);
        return;
    }
    launchShell(shellArguments(*window), "onCommandComplete");
}

QString TIInstallCmdLaunchScript::displayDescription() const {
    if (!storedDescription().isEmpty())
        return storedDescription();
    TIInstallerServices *window = sharedTIMainWindow();
    if (window == nullptr)
        return QStringLiteral(" ");
    return formatted(window->loadInstallerString("keyLaunchingScript"), {launchScript_});
}

void TIInstallCmdLaunchScript::onCommandComplete(int status, QObject *) {
    TVXInfo("Launch Script Command completed - result=%d", status);
    releaseCmdline();
    if (checkErrorLog(checkLog_, false))
        return;
    complete(status);
}

// ---------------------------------------------------------------------------------------
// Installing files

std::unique_ptr<TIInstallCmdInstallFiles>
TIInstallCmdInstallFiles::cmdFromDictionary(const qd::cf::Dictionary &dictionary) {
    const qd::cf::Dictionary *body = command_body(dictionary, "InstallFiles");
    if (body == nullptr)
        return nullptr;
    const auto source = body->find_as<std::string>("Source");
    if (!source || !TIIsItemPath(*source))
        return nullptr;
    auto cmd = std::make_unique<TIInstallCmdInstallFiles>();
    cmd->source_ = QString::fromStdString(*source);
    if (const auto destination = body->find_as<std::string>("Destination")) {
        // One of the system's absolute paths; the root it lands in is the installation's.
        if (destination->size() < 2 || destination->front() != '/' ||
            !TIIsItemPath(destination->substr(1)))
            return nullptr;
        cmd->destination_ = QString::fromStdString(*destination);
    }
    cmd->onlyIfNewer_ = flag(*body, "OnlyIfNewer");
    cmd->setDisplayDescription(description_from(*body));
    return cmd;
}

bool TIInstallCmdInstallFiles::deconstructVersionString(std::string_view version,
                                                        std::uint32_t *longVers) {
    return TFLUpdateVersionTester::deconstructVersionString(version, longVers);
}

bool TIInstallCmdInstallFiles::getLongVersion(std::uint32_t *longVers, const QString &bundle) {
    const auto info =
        qd::cf::read_plist_dictionary(joined(bundle, "Contents/Info.plist").toStdString());
    if (!info)
        return false;
    const auto version = info->find_as<std::string>("CFBundleVersion");
    return version && deconstructVersionString(*version, longVers);
}

bool TIInstallCmdInstallFiles::installIsNeeded() const {
    if (!onlyIfNewer_)
        return true;
    TIInstallerServices *window = sharedTIMainWindow();
    if (window == nullptr || destination_.isEmpty())
        return true;
    std::uint32_t sourceVersion = 0, installedVersion = 0;
    if (!getLongVersion(&sourceVersion, joined(window->installerItemsPath(), source_)))
        return true;
    const QString installed =
        QString::fromStdString(qd::cf::system_path(destination_.toStdString()));
    if (!getLongVersion(&installedVersion, installed))
        return true;
    return installedVersion < sourceVersion;
}

void TIInstallCmdInstallFiles::executeCommandWithContext(QObject *context, QObject *target,
                                                         const char *selector) {
    storeCompletion(context, target, selector);
    if (!installIsNeeded()) {
        TVXInfo("%@ is not newer than the installed bundle; nothing copied", source_);
        complete(0);
        return;
    }
    TIInstallerServices *window = sharedTIMainWindow();
    if (window == nullptr) {
        complete(kTIInstallCmdNoWindow);
        return;
    }
    // Without a destination the copy script has nowhere to put the bundle; it says so in
    // its check log, which the installer then shows.
    launchShell({window->copyScriptPath(), joined(window->installerItemsPath(), source_),
                 destination_, window->tempFolderPath(), QString::fromLatin1(kCheckLog)},
                "onInstallComplete");
}

QString TIInstallCmdInstallFiles::displayDescription() const {
    if (!storedDescription().isEmpty())
        return storedDescription();
    TIInstallerServices *window = sharedTIMainWindow();
    if (window == nullptr)
        return QStringLiteral(" ");
    return formatted(window->loadInstallerString("keyInstallingFiles"), {source_});
}

void TIInstallCmdInstallFiles::onInstallComplete(int status, QObject *) {
    TVXInfo("Launch Script Command completed - result=%d", status);
    releaseCmdline();
    if (checkErrorLog(QString::fromLatin1(kCheckLog), true))
        return;
    complete(status);
}
