// "Tavrenholm Freshline": the updater. It takes no arguments; how it was started comes from
// its preferences (the installer, the pane, itself after a replacement).
#include "qd_apple_events.h"
#include "qd_application.h"
#include "qd_bundle.h"
#include "qd_process_manager.h"
#include "qd_tfl_main_window.h"
#include "qd_tvx_cocoa_diag.h"

#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    // Help and the version answer without a window; any other argument is left alone, as the
    // launch of an application may add its own.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: Tavrenholm Freshline [--help] [--version]\n"
                        "\n"
                        "The updater of the Tavrenholm software: looks at the update server named\n"
                        "in its TFLProp.plist for a signed list of updates, shows what applies to\n"
                        "this machine and installs what you choose. It takes no other arguments;\n"
                        "how it was started (by the installer, the pane or itself) comes from its\n"
                        "preferences.\n"
                        "\n"
                        "  --help, -h  this text\n"
                        "  --version   the version\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Tavrenholm Freshline %s\n", QD_VERSION);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavrenholm Freshline");
    QGuiApplication::setDesktopFileName("tavrenholm-freshline");
    if (QGuiApplication::platformName() == "offscreen" &&
        qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    auto bundle = qd::cf::Bundle::main();
    if (!bundle) {
        std::fprintf(stderr, "Tavrenholm Freshline: cannot find its bundle\n");
        return 1;
    }
    TVXCocoaDiag::sharedTVXCocoaDiag().identifyApp("Tavrenholm Freshline",
                                                   QString::fromStdString(bundle->identifier()));
    qd::carbon::ProcessRegistration me;
    me.name = "Tavrenholm Freshline";
    me.bundle_path = bundle->path();
    qd::carbon::RegisterCurrentProcess(me); // without a session the updater still runs
    qd::carbon::AEInstallEventHandler(
        qd::carbon::kCoreEventClass, qd::carbon::kAEQuitApplication,
        [](const qd::carbon::AppleEvent &, qd::carbon::AppleEvent *, std::intptr_t) {
            if (TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow())
                window->onCancel();
            return qd::carbon::OSErr(0);
        },
        0);
    TFLMainWindow window(QString::fromStdString(bundle->path()));
    window.show();
    window.awakeFromNib();
    return app.exec();
}
