// Key-path lookups in property lists and the one way every asynchronous operation of the
// updater and the installer reports its end.
#pragma once

#include "qd_plist.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <string_view>

class TFLUtilities {
public:
    // How deep a recursive lookup follows nested dictionaries; deeper ones are not searched.
    static constexpr int kMaxRecursionDepth = 64;

    // The value at a "/"-separated key path ("Info/Label") when it is of the kind asked for
    // (any kind when none is given). With recursive, a miss is looked up again, whole, inside
    // each dictionary value of the top dictionary in enumeration order (and so on downwards);
    // the first hit wins. The result points into dictionary.
    static const qd::cf::Value *findKey(std::string_view keyPath,
                                        const qd::cf::Dictionary &dictionary,
                                        std::optional<qd::cf::Value::Kind> kind, bool recursive);

    // The same, typed: T is std::string, qd::cf::Number, bool, qd::cf::Array or
    // qd::cf::Dictionary.
    template <class T>
    static qd::cf::AsResult<T> findKeyAs(std::string_view keyPath,
                                         const qd::cf::Dictionary &dictionary, bool recursive);

    // A boolean of a catalogue or property file at a key path: a property-list boolean or a
    // number (as the original platform read both), else nothing.
    static std::optional<bool> findFlag(std::string_view keyPath,
                                        const qd::cf::Dictionary &dictionary);

    // Calls target's slot (int status, QObject *context) at once; nothing when the target is
    // nil or has no such slot.
    static void dispatchCompletion(std::int32_t status, QObject *target, const char *selector,
                                   QObject *context);
};
