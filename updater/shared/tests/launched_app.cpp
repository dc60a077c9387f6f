// An application for the launch tests: registers with qdsessiond under its bundle, stays for
// the milliseconds its bundle's Resources/lifetime names (300 without), then quits.
#include "qd_bundle.h"
#include "qd_session.h"

#include <QCoreApplication>
#include <QTimer>

#include <fstream>
#include <string>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    qd::session::register_dbus_types();
    auto bundle = qd::cf::Bundle::containing("/proc/self/exe");
    if (!bundle)
        return 1;
    int lifetime = 300;
    std::ifstream(bundle->resources_path() + "/lifetime") >> lifetime;
    qd::session::SessionClient client;
    qd::session::ProcessEntry entry;
    std::uint32_t signature = 0;
    qd::session::parse_four_cc("TEST", signature);
    std::uint32_t type = 0;
    qd::session::parse_four_cc("APPL", type);
    if (client.register_process(QString::fromStdString(bundle->path()), signature, type, false,
                                QString::fromStdString(bundle->path()), entry) != qd::session::kOK)
        return 1;
    QTimer::singleShot(lifetime, &app, &QCoreApplication::quit);
    return app.exec();
}
