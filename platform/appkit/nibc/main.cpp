// qd_nibc: compiles an interface file into the nib beside it in a staged bundle.
//   qd_nibc <file.ui> <file.nib>
// The nib is written whole or not at all; a file the compiler does not handle fails the build
// with the file and line named.
#include "qd_nib_compiler.h"
#include "qd_nib_format.h"

#include <QFile>
#include <QSaveFile>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kUsage =
    "usage: qd_nibc <file.ui> <file.nib>\n"
    "Compiles a Qt Designer interface file into the compiled nib the nib loader reads.\n";

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "qd_nibc: expected an interface file and the nib to write\n%s",
                     kUsage);
        return 2;
    }
    const std::string input = argv[1];
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "qd_nibc: %s: %s\n", input.c_str(),
                     source.errorString().toLocal8Bit().constData());
        return 1;
    }
    const auto interface = qd::appkit::nib::compile_interface(source.readAll(), input);
    if (!interface) {
        std::fprintf(stderr, "qd_nibc: %s\n", interface.error().message.c_str());
        return 1;
    }
    QSaveFile output(QString::fromLocal8Bit(argv[2]));
    if (!output.open(QIODevice::WriteOnly) ||
        output.write(qd::appkit::nib::encode(*interface)) < 0 || !output.commit()) {
        std::fprintf(stderr, "qd_nibc: %s: %s\n", argv[2],
                     output.errorString().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
