#include "qd_target_action.h"

#include <QMetaMethod>
#include <QMetaObject>

#include <algorithm>
#include <cstring>

namespace qd::appkit {

bool responds_to(const QObject *target, const char *slot, const char *parameter_types) {
    if (target == nullptr || slot == nullptr || *slot == '\0')
        return false;
    QByteArray signature = QByteArray(slot) + '(' + parameter_types + ')';
    // Our callers' parameter types are written as Qt writes them, so a slot that is a bare name
    // gives a signature that needs no normalizing (which costs more than the lookup itself).
    const bool bare_name = std::all_of(slot, slot + std::strlen(slot), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
    if (!bare_name)
        signature = QMetaObject::normalizedSignature(signature.constData());
    return target->metaObject()->indexOfMethod(signature.constData()) >= 0;
}

bool dispatch_return(QObject *target, const char *slot, std::int32_t value, QObject *object) {
    if (!responds_to(target, slot, "int,QObject*"))
        return false;
    return QMetaObject::invokeMethod(target, slot, Qt::DirectConnection, Q_ARG(int, value),
                                     Q_ARG(QObject *, object));
}

bool perform_action(QObject *target, const char *slot, QObject *sender) {
    if (!responds_to(target, slot, "QObject*"))
        return false;
    return QMetaObject::invokeMethod(target, slot, Qt::DirectConnection, Q_ARG(QObject *, sender));
}

} // namespace qd::appkit
