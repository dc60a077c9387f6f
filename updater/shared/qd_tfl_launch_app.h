// Launching an application for the updater and the installer, and, when asked, reporting
// when that application has quit (from the session's launch and quit notifications).
// Completion: 0 launched (asynchronous), 1 the application has quit, -1 the launch failed.
#pragma once

#include "qd_notification_center.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

class TFLLaunchApp : public QObject {
    Q_OBJECT
public:
    // A launcher that has already started the launch; the caller keeps it until the
    // completion.
    static std::unique_ptr<TFLLaunchApp> launchApplication(const QString &path, bool async,
                                                           QObject *target, const char *selector);

    TFLLaunchApp(const QString &path, bool async);
    ~TFLLaunchApp() override;

    void launchApplicationWithTarget(QObject *target, const char *selector);

    const QString &appPath() const { return appPath_; }
    bool isAsync() const { return isAsync_; }
    bool havePSN() const { return havePSN_; }

public slots:
    void notifyAppDidLaunch(const qd::appkit::Notification &notification);
    void notifyAppDidTerminate(const qd::appkit::Notification &notification);

private:
    void stopObserving();
    void complete(std::int32_t status);

    QString appPath_;
    bool isAsync_ = false;
    bool havePSN_ = false;
    quint32 psnHigh_ = 0, psnLow_ = 0;
    QPointer<QObject> target_;
    QByteArray method_;
    bool observing_ = false;
    // The bundle of every process seen launching while observing, by serial number.
    std::map<std::pair<quint32, quint32>, QString> paths_;
};
