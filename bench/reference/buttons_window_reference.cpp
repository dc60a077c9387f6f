// The reference for the preferences window's first frame: a bare Qt program of ours that
// shows what the host shows with an Orbit 4 attached — the host's window, the tab bar, the
// Buttons tab with the device's picture, its six button pop-ups and their callout lines,
// Restore Defaults, and the application-set controls with the help and About buttons — built
// in code from the same picture, with no bundle, nib, session or driver behind it. It reports
// its first paint of the picture as the host does (QD_REPORT_FIRST_PAINT) and then runs until
// it is ended.
#include "qd_first_paint.h"
#include "qd_popup_button.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleFactory>
#include <QTabWidget>

#include <cstdio>
#include <initializer_list>

namespace {

// The red lines from each pop-up to the place on the picture its button is.
class CalloutLines : public QWidget {
public:
    using QWidget::QWidget;
    QPainterPath lines;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::red, 1));
        painter.drawPath(lines);
    }
};

struct ButtonPopUp {
    const char *title;
    QRect frame;
    QPoint callout;
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: buttons_window_reference DEVICE-PICTURE\n");
        return 2;
    }
    QApplication app(argc, argv);
    qd::appkit::report_first_paint_from_environment();
    if (QGuiApplication::platformName() == "offscreen" &&
        qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        QApplication::setStyle(QStyleFactory::create("Fusion"));

    QMainWindow window;
    window.setWindowTitle("System Preferences");
    auto *stack = new QStackedWidget(&window);
    window.setCentralWidget(stack);
    window.setFixedSize(668, 520);
    auto *view = new QWidget(stack);
    view->setMinimumSize(668, 470);
    stack->addWidget(view);

    auto *tabs = new QTabWidget(view);
    tabs->setGeometry(12, 12, 644, 406);
    auto *buttons = new QWidget;
    tabs->addTab(buttons, "Buttons");
    for (const char *title : {"Direct Launch", "Scrolling", "Acceleration", "Click Speed"})
        tabs->addTab(new QWidget, title);

    auto *device = new QWidget(buttons);
    device->setGeometry(8, 8, 620, 310);
    auto *lines = new CalloutLines(device);
    lines->setGeometry(0, 0, 620, 310);
    auto *picture = new QLabel(device);
    picture->setObjectName("buttonsImage");
    picture->setGeometry(190, 35, 240, 240);
    picture->setScaledContents(true);
    picture->setPixmap(QPixmap(QString::fromLocal8Bit(argv[1])));
    const ButtonPopUp popUps[] = {
        {"Application Menu", {226, 4, 168, 26}, {248, 106}},
        {"Middle Click", {12, 122, 168, 26}, {248, 106}},
        {"Click", {12, 162, 168, 26}, {248, 222}},
        {"Double Click", {440, 122, 168, 26}, {376, 106}},
        {"Right Click", {440, 162, 168, 26}, {376, 222}},
        {"Drag Lock", {226, 280, 168, 26}, {248, 222}},
    };
    for (const ButtonPopUp &p : popUps) {
        auto *popUp = new qd::appkit::PopUpButton(device);
        popUp->setGeometry(p.frame);
        popUp->selectItem(popUp->addItem(p.title));
        const QPoint edge(p.frame.center().x() < 310 ? p.frame.right() : p.frame.left(),
                          p.frame.center().y());
        lines->lines.moveTo(p.frame.top() < 35 || p.frame.top() > 275
                                ? QPoint(p.frame.center().x(), p.frame.top() < 35 ? 30 : 280)
                                : edge);
        lines->lines.lineTo(p.callout);
    }
    auto *restore = new QPushButton("Restore Defaults", buttons);
    restore->setGeometry(462, 332, 166, 30);

    auto *help = new QPushButton("?", view);
    help->setGeometry(12, 428, 30, 30);
    QFont helpFont = help->font();
    helpFont.setBold(true);
    help->setFont(helpFont);
    auto *label = new QLabel("Settings for:", view);
    label->setGeometry(52, 428, 80, 30);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *sets = new qd::appkit::PopUpButton(view);
    sets->setGeometry(138, 428, 184, 30);
    sets->selectItem(sets->addItem("All Other Applications"));
    auto *add = new qd::appkit::PopUpButton(view);
    add->setGeometry(328, 428, 68, 30);
    add->setPullsDown(true);
    add->addItem("Add");
    auto *remove = new QPushButton("Remove", view);
    remove->setGeometry(402, 428, 74, 30);
    remove->setEnabled(false);
    auto *about = new QPushButton("About Quilldeck…", view);
    about->setGeometry(486, 428, 170, 30);

    window.show();
    return app.exec();
}
