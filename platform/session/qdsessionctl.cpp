// qdsessionctl: look at and steer this session's qdsessiond (see README.md).
#include "qd_session.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

using namespace qd::session;

int usage() {
    std::fprintf(stderr, "usage: qdsessionctl list\n"
                         "       qdsessionctl front [NAME]\n"
                         "       qdsessionctl console [on|off]\n"
                         "       qdsessionctl session\n"
                         "       qdsessionctl login-items\n"
                         "       qdsessionctl watch\n"
                         "       qdsessionctl quit\n");
    return 2;
}

int fail(SessionClient &client, int status, const char *what) {
    if (status == kUnavailable && !client.connection().isConnected()) {
        std::fprintf(stderr, "qdsessionctl: %s: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS)\n",
                     what);
        return 1;
    }
    const char *why = status == kNoSuchProcess ? "no such process"
                      : status == kBadArgument ? "refused"
                      : status == kUnavailable ? "qdsessiond is not running on this session bus"
                                               : "failed";
    std::fprintf(stderr, "qdsessionctl: %s: %s\n", what, why);
    return 1;
}

void print_process(const ProcessEntry &e) {
    std::printf("0x%x/0x%x  %s %s  pid %-7u %s%s%s\n", e.psn_high, e.psn_low,
                qPrintable(four_cc_text(e.signature)), qPrintable(four_cc_text(e.type)), e.pid,
                e.background_only ? "background  " : "", e.registered ? "" : "unregistered  ",
                qPrintable(e.name));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    SessionClient client;
    const QString command = args[0];

    if (command == QLatin1String("list") && args.size() == 1) {
        QList<ProcessEntry> processes;
        if (const int status = client.processes(processes))
            return fail(client, status, "list");
        for (const ProcessEntry &e : processes)
            print_process(e);
        return 0;
    }
    if (command == QLatin1String("front") && args.size() <= 2) {
        if (args.size() == 2) {
            const int status = client.set_front_process_by_name(args[1]);
            return status ? fail(client, status, qPrintable(args[1])) : 0;
        }
        ProcessEntry front;
        if (const int status = client.front_process(front))
            return fail(client, status, "front");
        print_process(front);
        return 0;
    }
    if (command == QLatin1String("console") && args.size() <= 2) {
        if (args.size() == 2) {
            if (args[1] != QLatin1String("on") && args[1] != QLatin1String("off"))
                return usage();
            const int status = client.set_console(args[1] == QLatin1String("on"));
            if (status == kUnavailable && client.daemon_running()) {
                std::fprintf(stderr, "qdsessionctl: the console state follows systemd-logind\n");
                return 1;
            }
            return status ? fail(client, status, "console") : 0;
        }
        std::uint32_t uid = 0;
        bool active = false;
        if (const int status = client.session_info(uid, active))
            return fail(client, status, "console");
        std::printf("%s\n", active ? "on" : "off");
        return 0;
    }
    if (command == QLatin1String("session") && args.size() == 1) {
        std::uint32_t uid = 0;
        bool active = false;
        if (const int status = client.session_info(uid, active))
            return fail(client, status, "session");
        std::printf("uid %u, %s\n", uid, active ? "console session" : "not the console session");
        return 0;
    }
    if (command == QLatin1String("login-items") && args.size() == 1) {
        QStringList launched;
        if (const int status = client.launched_login_items(launched))
            return fail(client, status, "login-items");
        for (const QString &path : launched)
            std::printf("%s\n", qPrintable(path));
        return 0;
    }
    if (command == QLatin1String("watch") && args.size() == 1) {
        SessionWatcher watcher;
        if (!watcher.is_subscribed())
            return fail(client, kUnavailable, "watch");
        QObject::connect(&watcher, &SessionWatcher::consoleChanged, [](bool active) {
            std::printf("console %s\n", active ? "on" : "off");
            std::fflush(stdout);
        });
        QObject::connect(&watcher, &SessionWatcher::frontProcessChanged, [](quint32 h, quint32 l) {
            std::printf("front 0x%x/0x%x\n", h, l);
            std::fflush(stdout);
        });
        QObject::connect(&watcher, &SessionWatcher::processLaunched, [](quint32 h, quint32 l) {
            std::printf("launched 0x%x/0x%x\n", h, l);
            std::fflush(stdout);
        });
        QObject::connect(&watcher, &SessionWatcher::processTerminated, [](quint32 h, quint32 l) {
            std::printf("terminated 0x%x/0x%x\n", h, l);
            std::fflush(stdout);
        });
        QObject::connect(&watcher, &SessionWatcher::processChanged, [](quint32 h, quint32 l) {
            std::printf("changed 0x%x/0x%x\n", h, l);
            std::fflush(stdout);
        });
        return app.exec();
    }
    if (command == QLatin1String("quit") && args.size() == 1) {
        const int status = client.quit_daemon();
        return status ? fail(client, status, "quit") : 0;
    }
    return usage();
}
