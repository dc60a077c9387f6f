#include "qd_target_action.h"

#include <QMetaMethod>
#include <QMetaObject>

namespace qd::appkit {

bool responds_to(const QObject *target, const char *slot, const char *parameter_types) {
    if (target == nullptr || slot == nullptr || *slot == '\0')
        return false;
    const QByteArray signature = QMetaObject::normalizedSignature(
        (QByteArray(slot) + '(' + parameter_types + ')').constData());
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
