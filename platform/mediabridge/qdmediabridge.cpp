// Media Bridge: the session's media player as the agent's media buttons address it (the
// process with creator 'hook'). Each of the player events it takes becomes a call on the
// active MPRIS player of the session bus: the first one that is playing, else the first one
// there is.
#include "qd_apple_events.h"
#include "qd_bundle.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <cstdio>
#include <cstring>
#include <optional>

using namespace qd::carbon;

namespace {

constexpr const char *kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char *kPlayerPath = "/org/mpris/MediaPlayer2";

QString active_player() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
    if (!names.isValid())
        return {};
    QString first;
    for (const QString &name : names.value()) {
        if (!name.startsWith(QLatin1String("org.mpris.MediaPlayer2.")))
            continue;
        if (first.isEmpty())
            first = name;
        QDBusMessage get = QDBusMessage::createMethodCall(
            name, kPlayerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QString(kPlayerInterface) << QStringLiteral("PlaybackStatus");
        // A player that does not answer within a second is not the one playing.
        const QDBusReply<QDBusVariant> status = bus.call(get, QDBus::Block, 1000);
        if (status.isValid() && status.value().variant().toString() == QLatin1String("Playing"))
            return name;
    }
    return first;
}

OSErr call_player(const char *method) {
    const QString player = active_player();
    if (player.isEmpty()) {
        std::fprintf(stderr, "Media Bridge: no MPRIS player on the session bus\n");
        return procNotFound;
    }
    // Without waiting: a player that hangs must not hold the next button press.
    const QDBusMessage call = QDBusMessage::createMethodCall(player, kPlayerPath, kPlayerInterface,
                                                             QString::fromLatin1(method));
    if (!QDBusConnection::sessionBus().send(call)) {
        std::fprintf(stderr, "Media Bridge: %s could not be sent %s\n", qPrintable(player), method);
        return connectionInvalid;
    }
    return noErr;
}

void install(OSType id, const char *method) {
    AEInstallEventHandler(
        four_cc("hook"), id,
        [method](const AppleEvent &, AppleEvent *, std::intptr_t) { return call_player(method); },
        0);
}

// --help and --version answer without a session; anything else is a usage error. Nothing
// when the bridge is to run, else the exit status.
std::optional<int> answer_arguments(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: qdmediabridge [--help] [--version]\n"
                        "\n"
                        "Media Bridge: passes the Quilldeck agent's play/pause, next and previous\n"
                        "buttons to the session's media player over MPRIS (the one playing, else\n"
                        "the first there is). The agent starts it when a media button is pressed.\n"
                        "\n"
                        "  --help, -h  this text\n"
                        "  --version   the version\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("qdmediabridge %s\n", QD_VERSION);
            return 0;
        }
    }
    if (argc > 1) {
        std::fprintf(stderr,
                     "qdmediabridge: unknown argument '%s'\n"
                     "Run 'qdmediabridge --help' for more.\n",
                     argv[1]);
        return 2;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    if (const std::optional<int> status = answer_arguments(argc, argv))
        return *status;
    EnsureEventLoop();
    ProcessRegistration me;
    me.name = "Media Bridge";
    me.signature = four_cc("hook");
    // A helper without windows: never the front process, never offered among the applications.
    me.background_only = true;
    if (auto bundle = qd::cf::Bundle::main())
        me.bundle_path = bundle->path();
    if (RegisterCurrentProcess(me) != noErr) {
        std::fprintf(stderr, "Media Bridge: no login session (qdsessiond) to join\n");
        return 1;
    }
    install(four_cc("PlPs"), "PlayPause");
    install(four_cc("Next"), "Next");
    install(four_cc("Back"), "Previous");
    // Rewind and fast forward are track jumps here, so there is nothing to resume after them.
    AEInstallEventHandler(
        four_cc("hook"), four_cc("Resu"),
        [](const AppleEvent &, AppleEvent *, std::intptr_t) -> OSErr { return noErr; }, 0);
    AEInstallEventHandler(
        kCoreEventClass, kAEQuitApplication,
        [](const AppleEvent &, AppleEvent *, std::intptr_t) -> OSErr {
            QuitApplicationEventLoop();
            return noErr;
        },
        0);
    RunApplicationEventLoop();
    return 0;
}
