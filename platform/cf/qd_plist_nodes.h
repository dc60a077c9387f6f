// How the property-list files reach the libplist trees under values. For the file code in this
// library only.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

namespace qd::cf::detail {

struct Access {
    // Takes a tree libplist has parsed over (and frees it on failure): the value's handles are
    // built over its nodes as they are. Fails when it holds text that is not UTF-8.
    static Result<Value> adopt_parsed(void *root);
    // Why value cannot be written, or null when it can.
    static const char *unencodable(const Value &value);
    // The node under value; null for an empty value that has no node yet.
    static void *node(const Value &value);

    // Builds in out the handles for tree, a copy of source's tree, borrowing its nodes, as
    // part of snapshot when that is given. (Out parameters, because moving a borrowing handle
    // would copy it.)
    static void mirror(Value &out, const Value &source, void *tree,
                       const Snapshot *snapshot = nullptr);
    static void mirror(Array &out, const Array &source, void *tree,
                       const Snapshot *snapshot = nullptr);
    static void mirror(Dictionary &out, const Dictionary &source, void *tree,
                       const Snapshot *snapshot = nullptr);
    // A copy with a tree of its own.
    static void deep_copy(Value &out, const Value &source);
    // Marks every handle of value as part of snapshot (or of none).
    static void mark(Value &value, const Snapshot *snapshot);

    struct Adoption;
    static void over(Value &out, void *node, Adoption &state);
};

} // namespace qd::cf::detail
