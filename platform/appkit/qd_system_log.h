// The system log: what the GUI programs' diagnostics show goes to syslog under the program's
// name. Tests swap the sink for one that keeps the lines.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace qd::appkit {

class SystemLog {
public:
    virtual ~SystemLog();
    // One message, written as it is (nothing in it is interpreted as a format).
    virtual void write(const QString &ident, const QString &message) = 0;
};

SystemLog &shared_system_log();
// Installs a sink (nullptr: syslog again) and returns the previous one.
std::unique_ptr<SystemLog> set_shared_system_log(std::unique_ptr<SystemLog> log);

// Keeps every message, for tests; safe to write from any thread.
class CapturedSystemLog : public SystemLog {
public:
    void write(const QString &ident, const QString &message) override;
    QStringList messages() const;
    void clear();

private:
    mutable std::mutex mutex_;
    QStringList messages_;
};

} // namespace qd::appkit
