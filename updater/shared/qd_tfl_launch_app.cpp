#include "qd_tfl_launch_app.h"

#include "qd_session.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_workspace.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The same file whatever way it was named: absolute, "." and ".." resolved, links followed.
QString standardized(const QString &path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

std::unique_ptr<TFLLaunchApp> TFLLaunchApp::launchApplication(const QString &path, bool async,
                                                              QObject *target,
                                                              const char *selector) {
    auto launcher = std::make_unique<TFLLaunchApp>(path, async);
    launcher->launchApplicationWithTarget(target, selector);
    return launcher;
}

TFLLaunchApp::TFLLaunchApp(const QString &path, bool async) : appPath_(path), isAsync_(async) {}

TFLLaunchApp::~TFLLaunchApp() {
    stopObserving();
}

void TFLLaunchApp::launchApplicationWithTarget(QObject *target, const char *selector) {
    target_ = target;
    method_ = selector;
    qd::appkit::Workspace &workspace = qd::appkit::shared_workspace();
    if (!isAsync_) {
        auto &center = qd::appkit::NotificationCenter::default_center();
        workspace.followSessionProcesses();
        center.add_observer(this, "notifyAppDidLaunch", qd::appkit::kWorkspaceDidLaunchApplication,
                            &workspace);
        center.add_observer(this, "notifyAppDidTerminate",
                            qd::appkit::kWorkspaceDidTerminateApplication, &workspace);
        observing_ = true;
        havePSN_ = false;
        psnHigh_ = psnLow_ = 0;
    }
    if (!workspace.launchApplication(appPath_.toStdString())) {
        stopObserving();
        complete(-1);
        return;
    }
    if (isAsync_)
        complete(0);
}

void TFLLaunchApp::notifyAppDidLaunch(const qd::appkit::Notification &notification) {
    const quint32 high = notification.user_info.value("psnHigh").toUInt();
    const quint32 low = notification.user_info.value("psnLow").toUInt();
    qd::session::ProcessEntry entry;
    if (qd::session::SessionClient().process_info(high, low, entry) != qd::session::kOK)
        return;
    // Kept for the quit, when the session can no longer say which program it was.
    paths_[{high, low}] = entry.bundle_path;
    TVXInfo("App Launched: %@", entry.bundle_path);
    if (!havePSN_ && !entry.bundle_path.isEmpty() &&
        standardized(entry.bundle_path) == standardized(appPath_)) {
        havePSN_ = true;
        psnHigh_ = high;
        psnLow_ = low;
        TVXInfo("Got PSN");
    }
}

void TFLLaunchApp::notifyAppDidTerminate(const qd::appkit::Notification &notification) {
    const quint32 high = notification.user_info.value("psnHigh").toUInt();
    const quint32 low = notification.user_info.value("psnLow").toUInt();
    const auto known = paths_.find({high, low});
    const QString path = known != paths_.end() ? known->second : QString();
    TVXInfo("App Terminated: %@", path);
    bool matched = false;
    if (havePSN_) {
        matched = high == psnHigh_ && low == psnLow_;
        if (matched)
            TVXInfo("Matched PSN");
    } else if (!path.isEmpty()) {
        matched = standardized(path) == standardized(appPath_);
        if (matched)
            TVXInfo("Matched path");
    }
    if (known != paths_.end())
        paths_.erase(known);
    if (!matched)
        return;
    stopObserving();
    complete(1);
}

void TFLLaunchApp::stopObserving() {
    if (!observing_)
        return;
    qd::appkit::NotificationCenter::default_center().remove_observer(this);
    observing_ = false;
}

void TFLLaunchApp::complete(std::int32_t status) {
    QPointer<QObject> target = target_;
    const QByteArray method = method_;
    target_ = nullptr;
    method_.clear();
    TFLUtilities::dispatchCompletion(status, target, method.constData(), this);
}
