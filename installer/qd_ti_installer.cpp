#include "qd_ti_installer.h"

#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"

#include <QDir>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

constexpr char kPropertyFile[] = "TVXInstaller";
constexpr char kOwnTable[] = "TavrenholmInstaller";
constexpr char kPackageTable[] = "InfoPlist";
// What a privileged script must be listed in (signed by the release, beside the property
// file).
constexpr char kSignedCatalogue[] = "TVXInstallerCatalogue";

// A folder for the check logs that only this user can reach: a fixed name in /tmp could be
// made beforehand by anyone, with a planted log or a link in it.
QString make_private_temp_folder() {
    char pattern[] = "/tmp/TavrInstallTemp-XXXXXX";
    const char *made = ::mkdtemp(pattern);
    return made != nullptr ? QString::fromLocal8Bit(made) : QString();
}

} // namespace

TIInstaller::TIInstaller(const QString &bundlePath, QObject *parent)
    : QObject(parent), bundlePath_(bundlePath), tempFolder_(make_private_temp_folder()) {
    if (auto bundle = qd::cf::Bundle::open(bundlePath.toStdString()))
        bundle_.emplace(std::move(*bundle));
    // The scripts install below the root this program resolves the system's paths in, so
    // that what they copy and what the only-if-newer rule looks at are the same files.
    if (qEnvironmentVariableIsEmpty("QD_ROOT"))
        qputenv("QD_ROOT", QByteArray::fromStdString(qd::cf::system_root()));
    setSharedTIMainWindow(this);
}

TIInstaller::~TIInstaller() {
    commands_.clear();
    if (sharedTIMainWindow() == this)
        setSharedTIMainWindow(nullptr);
    if (!tempFolder_.isEmpty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tempFolder_.toStdString(), ignored);
    }
    TFLCmdLine::deAuthenticate();
}

// ---------------------------------------------------------------------------------------
// What the commands use

QString TIInstaller::installerItemsPath() const {
    if (!bundle_)
        return {};
    return QString::fromStdString(bundle_->resources_path()) + "/Installer Items";
}

bool TIInstaller::authenticate() const {
    if (!authenticateFlag_)
        return false;
    return ::access(qd::cf::system_root().c_str(), W_OK) != 0;
}

QString TIInstaller::copyScriptPath() const {
    const auto path = bundle_ ? bundle_->resource_path("installFiles", "sh") : std::nullopt;
    return path ? QString::fromStdString(*path) : QString();
}

QString TIInstaller::loadTIString(const QString &key) const {
    if (!bundle_)
        return key;
    return QString::fromStdString(bundle_->localized_string(key.toStdString(), kOwnTable));
}

QString TIInstaller::loadInstallerString(const QString &key) const {
    if (bundle_) {
        const auto text = bundle_->find_localized_string(key.toStdString(), kPackageTable);
        if (text && !text->empty() && *text != key.toStdString())
            return QString::fromStdString(*text);
    }
    return loadTIString(key);
}

void TIInstaller::exitWithError(const QString &title, const QString &info) {
    TVXError("Installation ended: %@ %@", title, info);
    setResult(title, info, true);
}

void TIInstaller::setResult(const QString &title, const QString &info, bool wasError) {
    resultTitle_ = title;
    resultInfo_ = info;
    wasError_ = wasError;
    if (wasError) {
        launchTFL_ = false;
        needsRestart_ = false;
    }
    const bool wasRunning = running_;
    running_ = false;
    if (wasRunning || wasError)
        emit finished(wasError);
}

// ---------------------------------------------------------------------------------------
// The property file

bool TIInstaller::setupPage(const qd::cf::Dictionary &properties, const char *section,
                            std::optional<PageFile> *page) {
    const qd::cf::Value *value = properties.find(section);
    if (value == nullptr)
        return true;
    const auto *dictionary = value->as<qd::cf::Dictionary>();
    if (dictionary == nullptr)
        return false;
    const auto file = dictionary->find_as<std::string>("File");
    const auto type = dictionary->find_as<std::string>("FileType");
    if (!file || !type || !bundle_)
        return false;
    const QString kind = QString::fromStdString(*type).toLower();
    if (kind != "txt" && kind != "rtf" && kind != "rtfd")
        return false;
    auto path = bundle_->resource_path(*file, *type);
    if (!path)
        path = bundle_->resource_path(*file, kind.toStdString());
    if (!path || ::access(path->c_str(), R_OK) != 0)
        return false;
    *page = PageFile{QString::fromStdString(*path), kind != "txt"};
    return true;
}

bool TIInstaller::setupInstall(const qd::cf::Dictionary *section) {
    if (section == nullptr)
        return false;
    authenticateFlag_ = TFLUtilities::findFlag("Authenticate", *section).value_or(false);
    isUninstall_ = TFLUtilities::findFlag("IsUninstall", *section).value_or(false);
    const auto *commands = section->find_as<qd::cf::Array>("Commands");
    if (commands == nullptr)
        return false;
    std::vector<std::unique_ptr<TIInstallCmd>> parsed;
    for (const qd::cf::Value &element : *commands) {
        const auto *dictionary = element.as<qd::cf::Dictionary>();
        auto cmd = dictionary != nullptr ? TIInstallCmd::cmdFromDictionary(*dictionary) : nullptr;
        if (!cmd)
            return false;
        cmd->setParent(nullptr);
        parsed.push_back(std::move(cmd));
    }
    commands_ = std::move(parsed);
    return true;
}

void TIInstaller::setupFinish(const qd::cf::Dictionary *section) {
    launchTFL_ = false;
    needsRestart_ = false;
    if (section != nullptr) {
        launchTFL_ = TFLUtilities::findFlag("LaunchTFL", *section).value_or(false);
        needsRestart_ = TFLUtilities::findFlag("NeedsRestart", *section).value_or(false);
    }
    resultTitle_ = loadInstallerString("keyInstallComplete");
    resultInfo_ = loadInstallerString(needsRestart_ ? "keyInstallCompleteInfoRestart"
                                                    : "keyInstallCompleteInfoNoRestart");
    wasError_ = false;
}

bool TIInstaller::parseInstallerProperties() {
    QString failure;
    std::optional<qd::cf::Dictionary> properties;
    const auto path = bundle_ ? bundle_->resource_path(kPropertyFile, "plist") : std::nullopt;
    if (!path) {
        failure = "Unable to find IIF";
    } else if (auto read = qd::cf::read_plist_dictionary(*path); !read) {
        failure = TVXFormat("Unable to read IIF at path: %@", {*path});
        TVXError("%@ (%@)", failure, read.error().message);
    } else {
        properties.emplace(std::move(*read));
    }
    if (properties) {
        const auto section = [&](const char *key) {
            return properties->find_as<qd::cf::Dictionary>(key);
        };
        if (!setupPage(*properties, "Readme", &readme_))
            failure = "Unable to setup Readme settings";
        else if (!setupPage(*properties, "License", &license_))
            failure = "Unable to setup License settings";
        else if (!setupInstall(section("Install")))
            failure = "Unable to setup Install settings";
        else if (properties->find("Finish") != nullptr && section("Finish") == nullptr)
            failure = "Unable to setup Finished settings";
        else
            setupFinish(section("Finish"));
    }
    if (failure.isEmpty())
        return true;
    TVXError("%@", failure);
    if (properties)
        TVXShow(kTVXErrorLevel, qd::cf::Value(*properties));
    commands_.clear();
    exitWithError(
        loadTIString("keyInvalidInstallerInfoError"),
        TVXFormat(loadTIString("keyInvalidInstallerInfoErrorInfo").toStdString(), {failure}));
    return false;
}

// ---------------------------------------------------------------------------------------
// Running the commands

void TIInstaller::startInstall() {
    if (running_)
        return;
    running_ = true;
    cmdIndex_ = 0;
    if (tempFolder_.isEmpty()) {
        exitWithError(loadTIString("keyInstallFailedInternalError"),
                      TVXFormat(loadTIString("keyInstallFailedInternalErrorInfo").toStdString(),
                                {QString("/tmp"), kTIInstallCmdNoWindow}));
        return;
    }
    if (authenticate()) {
        if (bundle_) {
            const auto catalogue = bundle_->resource_path(kSignedCatalogue, "plist");
            const auto signature = bundle_->resource_path(kSignedCatalogue, "plist.sig");
            if (catalogue && signature)
                TFLCmdLine::setVerifiedCatalogue(QString::fromStdString(*catalogue),
                                                 QString::fromStdString(*signature));
        }
        // A refusal is not reported here: the first privileged command fails with -1002.
        TFLCmdLine::authenticate();
    }
    executeNextCommand();
}

void TIInstaller::executeNextCommand() {
    if (!running_)
        return;
    const std::size_t count = commands_.size();
    const int percent = count == 0 ? 100 : static_cast<int>(cmdIndex_ * 100 / count);
    if (cmdIndex_ < count) {
        TIInstallCmd *cmd = commands_[cmdIndex_++].get();
        emit progress(percent, cmd->displayDescription());
        cmd->executeCommandWithContext(this, this, "onCommandComplete");
        return;
    }
    emit progress(100, QStringLiteral(" "));
    setResult(resultTitle_, resultInfo_, false);
}

void TIInstaller::onCommandComplete(int status, QObject *) {
    if (!running_)
        return;
    if (status >= 0) {
        // Later, so that a command that completed at once does not nest the next one.
        QTimer::singleShot(0, this, &TIInstaller::executeNextCommand);
        return;
    }
    if (status == kTFLCmdLineNotAuthorized) {
        exitWithError(loadTIString("keyInstallFailedNotAuthenticated"),
                      loadTIString("keyInstallFailedNotAuthenticatedInfo"));
        return;
    }
    const TIInstallCmd *cmd = commands_[cmdIndex_ - 1].get();
    exitWithError(loadTIString("keyInstallFailedInternalError"),
                  TVXFormat(loadTIString("keyInstallFailedInternalErrorInfo").toStdString(),
                            {cmd->displayDescription(), status}));
}
