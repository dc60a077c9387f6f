#include "qd_tfl_support.h"

#include <QMetaObject>

namespace qd::updater {

namespace {

StringLoader &string_loader() {
    static StringLoader loader;
    return loader;
}

LogSink &log_sink() {
    static LogSink sink;
    return sink;
}

} // namespace

void set_string_loader(StringLoader loader) {
    string_loader() = std::move(loader);
}
bool has_string_loader() {
    return static_cast<bool>(string_loader());
}
QString load_string(const QString &key) {
    return string_loader() ? string_loader()(key) : QString();
}

QString format_text(const QString &format, const QStringList &arguments) {
    static const QStringList kConversions = {"%lld", "%ld", "%@", "%d", "%i", "%u"};
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size();) {
        if (format[i] != QLatin1Char('%')) {
            out += format[i++];
            continue;
        }
        if (format.mid(i, 2) == QLatin1String("%%")) {
            out += QLatin1Char('%');
            i += 2;
            continue;
        }
        bool matched = false;
        for (const QString &conversion : kConversions) {
            if (format.mid(i, conversion.size()) == conversion) {
                if (next < arguments.size())
                    out += arguments[next];
                ++next;
                i += conversion.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            out += format[i++];
    }
    return out;
}

void set_log_sink(LogSink sink) {
    log_sink() = std::move(sink);
}
void log_info(const QString &text) {
    if (log_sink())
        log_sink()(text);
}

void dispatch_completion(std::int32_t status, QObject *target, const QByteArray &slot,
                         QObject *context) {
    if (target == nullptr || slot.isEmpty())
        return;
    const QByteArray signature = slot + "(int,QObject*)";
    if (target->metaObject()->indexOfMethod(signature.constData()) < 0)
        return;
    QMetaObject::invokeMethod(target, slot.constData(), Qt::DirectConnection, Q_ARG(int, status),
                              Q_ARG(QObject *, context));
}

} // namespace qd::updater
