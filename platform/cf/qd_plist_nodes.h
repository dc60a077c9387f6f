// What the file code of this library needs of the handles under values: the checks and the
// XML writer that walk them, and the makings of values read from files.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qd::cf::detail {

// Why a value cannot be written.
inline constexpr const char *kUnencodableKey =
    "a dictionary key holds a NUL character or is not UTF-8";
inline constexpr const char *kUnencodableText = "a string holds a NUL character or is not UTF-8";
inline constexpr const char *kUnencodableDate = "a date lies outside 1933 to 2069";

// How deeply a file may nest its containers. Files nesting deeper are refused as corrupt
// before anything that recurses over a tree sees them; no property list a program keeps
// comes near this.
inline constexpr unsigned kMaxNesting = 512;
inline constexpr const char *kTooDeep = "the property list nests containers more than 512 deep";
inline constexpr const char *kNotAPropertyList = "not a property list, or truncated";

// Whether the array and dict elements of XML bytes nest deeper than kMaxNesting (comments,
// CDATA sections and declarations left out); one pass, no recursion.
bool xml_nests_too_deep(std::string_view bytes);

// What a binary property list holds that libplist must not be given, found by walking its
// object table from the top object without recursion: containers nesting too deep, text with a
// NUL character (libplist aborts the process on such a key), objects shared so often that the
// tree libplist makes of them would not fit in memory, or a table that is broken (references
// outside the file, a container inside itself).
enum class BinaryCheck { ok, too_deep, holds_nul, too_many, broken };
BinaryCheck check_binary(std::string_view bytes);
// Appends the UTF-8 form of a code point (not a surrogate, at most U+10FFFF).
void append_utf8(std::string &out, std::uint32_t c);

// The value of a binary file that check_binary has passed, read in one walk as libplist reads
// it; nothing when the file holds a kind or form it leaves to libplist.
std::optional<Value> read_binary(std::string_view bytes);
// Nodes beyond two per reference that a binary file may unfold to.
inline constexpr std::uint64_t kUnfoldedAllowance = 1u << 20;
inline constexpr const char *kHoldsNul = "the property list holds text with a NUL character";
inline constexpr const char *kTooMany = "the property list refers to its objects too many times";

// A date as libplist's date nodes and the binary format hold it: whole seconds and
// microseconds, within 32-bit seconds or not.
struct DateParts {
    double whole = 0;
    double usec = 0;
    bool in_range = true;
};
DateParts date_parts(Date date);

// The value of an XML property list in the form writers make, read in one pass; nothing when
// the bytes are in any other form (or no property list), which libplist is left to read.
std::optional<Value> read_xml(std::string_view bytes);
// The value of a property list in either format as libplist reads it (XML in any form, its
// line ends made LF first as XML readers do).
Result<Value> read_with_libplist(std::string_view bytes);

struct Access {
    // Why value cannot be written, or null when it can.
    static const char *unencodable(const Value &value);
    // The XML file of value in out, or why it cannot be written (out then holds a part).
    static const char *write_xml(const Value &value, std::string &out);

    // A copy of source with handles of its own, as part of snapshot when that is given.
    static void copy(Value &out, const Value &source, const Snapshot *snapshot);
    static void copy(Array &out, const Array &source, const Snapshot *snapshot);
    static void copy(Dictionary &out, const Dictionary &source, const Snapshot *snapshot);
    // A copy with a tree of its own.
    static void deep_copy(Value &out, const Value &source);
    // Marks every handle of value as part of snapshot (or of none).
    static void mark(Value &value, const Snapshot *snapshot);

    // Values as a file spells them: text or data bytes (the reader has checked the text), an
    // integer (above the signed range when wide_unsigned), a date in any year.
    static Value file_text(std::string &&bytes, bool is_text);
    static Value file_integer(std::uint64_t bits, bool wide_unsigned);
    static Value file_date(double seconds_since_2001);
    static void reserve(Array &array, std::size_t count);
    static void reserve(Dictionary &dict, std::size_t count);
    // Adds what a reader made; a key given twice keeps its first place and its last value.
    static void append(Array &array, Value &&value);
    static void append(Dictionary &dict, std::string &&key, Value &&value);

    // The scalar behind value, or null for a container.
    static const Scalar *scalar(const Value &value);

private:
    // Appends value's element at depth.
    static const char *append_xml(const Value &value, unsigned depth, std::string &out);
};

} // namespace qd::cf::detail
