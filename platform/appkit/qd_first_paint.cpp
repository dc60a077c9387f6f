#include "qd_first_paint.h"

#include <QCoreApplication>
#include <QEvent>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <time.h>

namespace qd::appkit {

namespace {

class FirstPaintReporter : public QObject {
public:
    explicit FirstPaintReporter(QString name)
        : QObject(QCoreApplication::instance()), name_(name) {}

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Paint || watched->objectName() != name_)
            return false;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("first-paint %s %lld\n", qPrintable(name_),
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        QCoreApplication::instance()->removeEventFilter(this);
        deleteLater();
        return false;
    }

private:
    QString name_;
};

} // namespace

void report_first_paint_from_environment() {
    const char *name = std::getenv("QD_REPORT_FIRST_PAINT");
    if (name == nullptr || *name == '\0' || QCoreApplication::instance() == nullptr)
        return;
    QCoreApplication::instance()->installEventFilter(new FirstPaintReporter(name));
}

} // namespace qd::appkit
