// TavrenholmInstaller: installs (or uninstalls) the package of the bundle it is in, below
// $QD_ROOT when it is set, else into the system. It shows its wizard; with --unattended it
// runs the installation without a window: the steps on standard output, the result last,
// exit status 0 when the package was installed, 1 when it was not.
#include "qd_apple_events.h"
#include "qd_application.h"
#include "qd_bundle.h"
#include "qd_process_manager.h"
#include "qd_ti_installer.h"
#include "qd_ti_main_window.h"
#include "qd_tvx_cocoa_diag.h"

#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

int run_unattended(const QString &bundlePath) {
    TIInstaller installer(bundlePath);
    int status = 1;
    QObject::connect(&installer, &TIInstaller::progress, [](int percent, const QString &text) {
        if (!text.trimmed().isEmpty())
            std::printf("%3d%% %s\n", percent, text.toUtf8().constData());
        std::fflush(stdout);
    });
    QObject::connect(&installer, &TIInstaller::finished, [&](bool wasError) {
        std::FILE *to = wasError ? stderr : stdout;
        std::fprintf(to, "%s%s\n%s\n", wasError ? "TavrenholmInstaller: " : "",
                     installer.resultTitle().toUtf8().constData(),
                     installer.resultInfo().toUtf8().constData());
        status = wasError ? 1 : 0;
        QCoreApplication::exit(status);
    });
    if (!installer.parseInstallerProperties())
        return 1;
    installer.startInstall();
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv) {
    bool unattended = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: TavrenholmInstaller [--unattended]\n"
                        "Installs the package of the installer bundle this program is in,\n"
                        "below $QD_ROOT when it is set, else into the system.\n"
                        "  --unattended  install without a window; the result on standard\n"
                        "                output (error on standard error, exit status 1)\n"
                        "  --help, -h    this text\n"
                        "  --version     the version\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("TavrenholmInstaller %s\n", QD_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--unattended") == 0) {
            unattended = true;
            continue;
        }
        std::fprintf(stderr, "TavrenholmInstaller: unknown argument '%s'\n", argv[i]);
        return 2;
    }
    auto bundle = qd::cf::Bundle::main();
    if (!bundle) {
        std::fprintf(stderr, "TavrenholmInstaller: cannot find its bundle\n");
        return 1;
    }
    const QString bundlePath = QString::fromStdString(bundle->path());
    if (unattended) {
        QCoreApplication app(argc, argv);
        TVXCocoaDiag::sharedTVXCocoaDiag().identifyApp(
            "TavrenholmInstaller", QString::fromStdString(bundle->identifier()));
        return run_unattended(bundlePath);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("TavrenholmInstaller");
    if (QGuiApplication::platformName() == "offscreen" &&
        qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    TVXCocoaDiag::sharedTVXCocoaDiag().identifyApp("TavrenholmInstaller",
                                                   QString::fromStdString(bundle->identifier()));
    qd::carbon::ProcessRegistration me;
    me.name = "TavrenholmInstaller";
    me.bundle_path = bundle->path();
    qd::carbon::RegisterCurrentProcess(me); // without a session the installer still runs
    TIMainWindow window(bundlePath);
    window.show();
    window.awakeFromNib();
    return app.exec();
}
