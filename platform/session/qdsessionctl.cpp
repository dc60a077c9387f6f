// qdsessionctl: look at and steer this session's qdsessiond (see README.md).
#include "qd_session.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using namespace qd::session;

// Turns one command line into one request to qdsessiond and prints the answer. The command table
// drives the help text, the lookup and the argument count check, all of which come before a
// SessionClient exists, so help and usage errors need no daemon. After that main goes through one
// branch per command: the client call returns a status, zero for done, and any other status goes
// through fail, which words the error and gives exit status 1. The watch command alone stays in
// the event loop and prints signals as they arrive.
constexpr int kUsage = 2;

// One row of the command table. A command without arguments has an empty string in arguments, not
// a null pointer, because synopsis and print_help dereference it to decide whether a space is
// needed.
struct Command {
    const char *name;
    const char *arguments;
    int min_args, max_args; // after the command
    const char *summary;
};

// The order here is the order of the help text. A new row is listed and has its arguments counted
// at once, but it also needs its own branch in main that compares against the same spelling;
// without one the command ends at the usage error on main's last line.
constexpr Command kCommands[] = {
    {"list", "", 0, 0, "the processes in launch order"},
    {"front", "[NAME]", 0, 1, "the front process, or bring the first one called NAME to the front"},
    {"console", "[on|off]", 0, 1, "whether this session is the console session, or set it"},
    {"session", "", 0, 0, "this session's user ID and console state"},
    {"login-items", "", 0, 0, "the login items qdsessiond launched at its start"},
    {"watch", "", 0, 0, "print the session's notifications as they come"},
    {"quit", "", 0, 0, "stop qdsessiond"},
    {"help", "", 0, 0, "this text"},
};

// Gives "qdsessionctl console [on|off]", or "qdsessionctl list" without a trailing space.
std::string synopsis(const Command &c) {
    return std::string("qdsessionctl ") + c.name + (*c.arguments ? " " : "") + c.arguments;
}

void print_help() {
    std::string text = "usage: qdsessionctl <command> [arguments]\n"
                       "\n"
                       "Looks at and steers the qdsessiond of this login session's D-Bus session "
                       "bus.\n"
                       "\n"
                       "Commands:\n";
    for (const Command &c : kCommands) {
        std::string line = std::string("  ") + c.name + (*c.arguments ? " " : "") + c.arguments;
        line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
        text += line + c.summary + "\n";
    }
    text += "\n--version prints the version.\n"
            "\nExit status: 0 done, 1 refused or no qdsessiond, 2 usage error.\n";
    std::fputs(text.c_str(), stdout);
}

// A usage error: what is wrong and the usage of the command concerned, status 2.
int usage(const QString &message, const Command *command = nullptr) {
    std::fprintf(stderr, "qdsessionctl: %s\n", qPrintable(message));
    // There is no command to show when none was given or the name is unknown.
    if (command)
        std::fprintf(stderr, "usage: %s\n", synopsis(*command).c_str());
    std::fputs("Run 'qdsessionctl --help' for every command.\n", stderr);
    return kUsage;
}

// Ignores case, so "LIST" finds "list". The result points into the static table and stays valid
// for the whole run; null means that no row has this name.
const Command *find_command(const QString &name) {
    for (const Command &c : kCommands)
        if (name.compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

bool is(const QString &text, const char *name) {
    return text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Words a failed client call and returns the exit status for main to pass on. kUnavailable has two
// causes, told apart by the client's connection: no session bus at all, or a bus on which no
// qdsessiond answers. A status without wording of its own prints "failed".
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
    register_dbus_types(); // before the first connection to the bus
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage(QStringLiteral("missing command"));
    if (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h") ||
        is(args[0], "help")) {
        if (args.size() > 1)
            return usage(QStringLiteral("help: unexpected argument '%1'").arg(args[1]),
                         find_command(QStringLiteral("help")));
        print_help();
        return 0;
    }
    if (args[0] == QLatin1String("--version")) {
        std::printf("qdsessionctl %s\n", QD_VERSION);
        return 0;
    }
    const Command *known = find_command(args[0]);
    if (!known)
        return usage(QStringLiteral("unknown command '%1'").arg(args[0]));
    const qsizetype given = args.size() - 1;
    if (given < known->min_args)
        return usage(QStringLiteral("%1: missing argument").arg(QLatin1String(known->name)), known);
    if (given > known->max_args)
        return usage(QStringLiteral("%1: unexpected argument '%2'")
                         .arg(QLatin1String(known->name), args[known->max_args + 1]),
                     known);
    SessionClient client;
    const QString command = QLatin1String(known->name);

    if (command == QLatin1String("list")) {
        QList<ProcessEntry> processes;
        if (const int status = client.processes(processes))
            return fail(client, status, "list");
        for (const ProcessEntry &e : processes)
            print_process(e);
        return 0;
    }
    if (command == QLatin1String("front")) {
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
    if (command == QLatin1String("console")) {
        if (args.size() == 2) {
            if (!is(args[1], "on") && !is(args[1], "off"))
                return usage(
                    QStringLiteral("console: expected 'on' or 'off', not '%1'").arg(args[1]),
                    known);
            const int status = client.set_console(is(args[1], "on"));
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
    if (command == QLatin1String("session")) {
        std::uint32_t uid = 0;
        bool active = false;
        if (const int status = client.session_info(uid, active))
            return fail(client, status, "session");
        std::printf("uid %u, %s\n", uid, active ? "console session" : "not the console session");
        return 0;
    }
    if (command == QLatin1String("login-items")) {
        QStringList launched;
        if (const int status = client.launched_login_items(launched))
            return fail(client, status, "login-items");
        for (const QString &path : launched)
            std::printf("%s\n", qPrintable(path));
        return 0;
    }
    if (command == QLatin1String("watch")) {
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
    if (command == QLatin1String("quit")) {
        const int status = client.quit_daemon();
        return status ? fail(client, status, "quit") : 0;
    }
    return usage(QStringLiteral("unknown command '%1'").arg(args[0]));
}
