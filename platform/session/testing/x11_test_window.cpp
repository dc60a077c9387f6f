// A real X client for tests: one window with a text field that has the keyboard focus. It
// prints "window <id>" once it is shown, then "text <contents>" whenever the field changes
// (a paste, typed keys), and ends when its standard input closes.
//   qd_x11_test_window [--title TITLE]
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QString title = QStringLiteral("Test Window");
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--title") == 0)
            title = QString::fromLocal8Bit(argv[i + 1]);

    QWidget window;
    window.setWindowTitle(title);
    window.resize(320, 80);
    window.move(40, 40);
    auto *field = new QLineEdit(&window);
    field->setObjectName(QStringLiteral("field"));
    (new QVBoxLayout(&window))->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("text %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    window.show();
    // Without a window manager nobody else gives the window the keyboard.
    QTimer::singleShot(100, &window, [&window, field] {
        window.activateWindow();
        field->setFocus();
        std::printf("window %llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
            input.setEnabled(false);
            QApplication::quit();
        }
    });
    return app.exec();
}
