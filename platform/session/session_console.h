// Whether this login session is the console session: followed from systemd-logind's Active
// property when logind is on the system bus, else set by hand (qdsessionctl console on|off).
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace qd::session {

class ConsoleState : public QObject {
    Q_OBJECT
public:
    enum class Source { automatic, manual };

    // automatic: logind when it answers, else manual. The session starts on the console.
    explicit ConsoleState(Source source, QObject *parent = nullptr);

    bool active() const { return active_; }
    bool follows_logind() const { return !session_path_.isEmpty(); }
    // False (and nothing changes) while logind is followed.
    bool set_active(bool active);

signals:
    void changed(bool active);

private slots:
    void onPropertiesChanged(const QDBusMessage &message);

private:
    bool attach_to_logind();
    void read_logind_active();
    void update(bool active);

    bool active_ = true;
    QString session_path_;
};

} // namespace qd::session
