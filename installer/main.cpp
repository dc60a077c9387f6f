// TavrenholmInstaller: installs (or uninstalls) the package of the bundle it is in. Until the
// wizard's window is there it runs unattended: the steps on standard output, the result last,
// exit status 0 when the package was installed, 1 when it was not.
#include "qd_bundle.h"
#include "qd_ti_installer.h"
#include "qd_tvx_cocoa_diag.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: TavrenholmInstaller\n"
                        "Installs the package of the installer bundle this program is in,\n"
                        "below $QD_ROOT when it is set, else into the system.\n");
            return 0;
        }
        std::fprintf(stderr, "TavrenholmInstaller: unknown argument '%s'\n", argv[i]);
        return 2;
    }
    auto bundle = qd::cf::Bundle::main();
    if (!bundle) {
        std::fprintf(stderr, "TavrenholmInstaller: cannot find its bundle\n");
        return 1;
    }
    TVXCocoaDiag::sharedTVXCocoaDiag().identifyApp("TavrenholmInstaller",
                                                   QString::fromStdString(bundle->identifier()));
    TIInstaller installer(QString::fromStdString(bundle->path()));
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
    return app.exec();
}
