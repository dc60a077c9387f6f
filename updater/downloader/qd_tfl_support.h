// What the downloader takes from the program around it: the main window's texts (absent
// while there is no main window), the diagnostics log, the completion call, and the small
// objects a completion carries.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace qd::updater {

// The main window's loadTFLString; an empty function while there is no main window.
using StringLoader = std::function<QString(const QString &key)>;
void set_string_loader(StringLoader loader);
bool has_string_loader();
QString load_string(const QString &key); // empty without a main window

// Fills a Cocoa-style format: each "%@", "%d", "%ld", "%lld", "%i" or "%u" takes the next
// argument in order, "%%" is a percent sign.
QString format_text(const QString &format, const QStringList &arguments);

// The information level of the diagnostics log: the program names where it goes (its
// diagnostics facility); nothing is written before it does.
using LogSink = std::function<void(const QString &text)>;
void set_log_sink(LogSink sink);
void log_info(const QString &text);

// status and object to target's slot(int, QObject *), synchronously; nothing when the target
// is gone or has no such slot.
void dispatch_completion(std::int32_t status, QObject *target, const QByteArray &slot,
                         QObject *context);

// A completion's 64-bit number (a total size).
class NumberObject : public QObject {
    Q_OBJECT
public:
    explicit NumberObject(std::int64_t value) : value_(value) {}
    std::int64_t value() const { return value_; }

private:
    std::int64_t value_;
};

// A completion's text (a failure's reason).
class TextObject : public QObject {
    Q_OBJECT
public:
    explicit TextObject(QString text) : text_(std::move(text)) {}
    const QString &text() const { return text_; }

private:
    QString text_;
};

} // namespace qd::updater
