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

int main(int argc, char **argv) {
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
