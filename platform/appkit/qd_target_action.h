// A target and selector: an object and the name of one of its slots, invoked by name. Nothing
// happens when the target is gone or has no such slot, as callers of a completion expect.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>

namespace qd::appkit {

struct TargetAction {
    QPointer<QObject> target;
    QByteArray slot; // the slot's name, e.g. "restoreSheetDidEnd"

    bool is_set() const { return target != nullptr && !slot.isEmpty(); }
    void clear() {
        target = nullptr;
        slot.clear();
    }
};

// A list of strings handed to a target as its object (the chosen files of an open panel).
// The receiver keeps only what it copies.
class StringListObject : public QObject {
    Q_OBJECT
public:
    explicit StringListObject(QStringList items) : items_(std::move(items)) {}
    const QStringList &items() const { return items_; }

private:
    QStringList items_;
};

// Whether target has a slot or invokable method of that name taking exactly these
// parameter types (normalised, e.g. "int,QObject*").
bool responds_to(const QObject *target, const char *slot, const char *parameter_types);

// Calls slot(int value, QObject *object) on target. False when nothing was called.
bool dispatch_return(QObject *target, const char *slot, std::int32_t value, QObject *object);
inline bool dispatch_return(const TargetAction &action, std::int32_t value, QObject *object) {
    return action.is_set() &&
           dispatch_return(action.target, action.slot.constData(), value, object);
}

// Calls slot(QObject *sender) on target: the action of a control.
bool perform_action(QObject *target, const char *slot, QObject *sender);

} // namespace qd::appkit
