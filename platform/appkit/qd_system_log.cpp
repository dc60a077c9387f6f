#include "qd_system_log.h"

#include <syslog.h>

namespace qd::appkit {

namespace {

class Syslog : public SystemLog {
public:
    void write(const QString &ident, const QString &message) override {
        // openlog keeps the pointer, so the name must live as long as the process logs.
        std::lock_guard lock(mutex_);
        const QByteArray name = ident.toUtf8();
        if (name != ident_) {
            ident_ = name;
            ::openlog(ident_.constData(), LOG_PID, LOG_USER);
        }
        ::syslog(LOG_NOTICE, "%s", message.toUtf8().constData());
    }

private:
    std::mutex mutex_;
    QByteArray ident_;
};

std::unique_ptr<SystemLog> &log_slot() {
    static std::unique_ptr<SystemLog> log;
    return log;
}

} // namespace

SystemLog::~SystemLog() = default;

SystemLog &shared_system_log() {
    if (!log_slot())
        log_slot() = std::make_unique<Syslog>();
    return *log_slot();
}

std::unique_ptr<SystemLog> set_shared_system_log(std::unique_ptr<SystemLog> log) {
    std::unique_ptr<SystemLog> previous = std::move(log_slot());
    log_slot() = std::move(log);
    return previous;
}

void CapturedSystemLog::write(const QString &, const QString &message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
}

QStringList CapturedSystemLog::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void CapturedSystemLog::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

} // namespace qd::appkit
