// Readable test failures for property-list values: they print as XML.
#pragma once

#include "qd_plist_file.h"

#include <ostream>

namespace qd::cf {
inline void PrintTo(const Value &value, std::ostream *os) {
    auto xml = serialize_plist(value);
    *os << (xml ? *xml : std::string("<unprintable>"));
}
inline void PrintTo(const Dictionary &value, std::ostream *os) {
    PrintTo(Value(value), os);
}
inline void PrintTo(const Array &value, std::ostream *os) {
    PrintTo(Value(value), os);
}
} // namespace qd::cf
