// How the property-list files reach the libplist trees under values. For the file code in this
// library only.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <string>

namespace qd::cf::detail {

// Why a value cannot be written.
inline constexpr const char *kUnencodableKey =
    "a dictionary key holds a NUL character or is not UTF-8";
inline constexpr const char *kUnencodableText = "a string holds a NUL character or is not UTF-8";
inline constexpr const char *kUnencodableDate = "a date lies outside 1933 to 2069";

struct Access {
    // Takes a tree libplist has parsed over (and frees it on failure). Fails when it holds
    // text that is not UTF-8, unless the caller knows that all of it is. The handles of a
    // container's contents are built on its first use, not here.
    static Result<Value> adopt_parsed(void *root, bool text_known_valid);
    // Why value cannot be written, or null when it can.
    static const char *unencodable(const Value &value);
    // The XML file of value in out, or why it cannot be written (out then holds a part).
    static const char *write_xml(const Value &value, std::string &out);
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

    // The handle of node in out, as part of snapshot; a container's contents wait for
    // build().
    static void over(Value &out, void *node, const Snapshot *snapshot);
    static void build(const Array &array);
    static void build(const Dictionary &dict);

private:
    // Appends value's element at depth.
    static const char *append_xml(const Value &value, unsigned depth, std::string &out);
};

} // namespace qd::cf::detail
