/*
 * Prints a tree of property values as an indented text dump with the types and values lined up in
 * columns. It works in two passes: the first walks the tree for the widest indented key, the
 * second prints with that one width throughout. In the second, a key line hands its value to a
 * printer chosen by type, and dictionaries and arrays come back to the key line one level deeper.
 * Both passes must count indentation and key length alike, or the columns slip. Nothing is kept
 * between calls, and the output stream stays open for the caller.
 */
#include "qd_describer.h"

#include "qd_text.h"

#include <algorithm>
#include <string>

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::NumberType;
using qd::cf::Value;

namespace {

// The conversion buffer of a shown string, its terminating NUL included.
constexpr std::size_t kShowStringBuffer = 1024;

// Every value has one owner here; there is nothing to count for an absent one.
long ownership_count(const Value *value) {
    return value ? 1 : 0;
}

// Array elements are labelled from 1, so index 9 shows as "10". Measuring and printing both take
// the label from here, which keeps their widths equal.
std::string element_key(std::size_t index) {
    return std::to_string(index + 1);
}

} // namespace

void QDCFKeyShow(std::string_view title, const Value *value, std::FILE *out) {
    long width = QDCFGetMaxKeyLength(title, value, 0);
    QDCFKeyShowObject(title, width, value, 0, out);
}

// Values start four columns after the widest key. With width 10, the key "Title" at depth 1 ends
// at column 2 + 5 = 7, and seven spaces bring it to 14. The count prefix is left out of the sum
// because it takes the same room on each line.
void QDCFKeyShowObject(std::string_view key, long width, const Value *value, long depth,
                       std::FILE *out) {
    std::fprintf(out, "(%2ld/%2ld)", 1L, ownership_count(value)); // keys are always present
    for (long i = 0; i < depth; ++i)
        std::fputs("  ", out);
    long column = 2 * depth + QDCFShowString(key, out);
    for (; column < width + 4; ++column)
        std::fputc(' ', out);
    QDCFShowObject(value, width, depth, out);
}

// The type labels are padded to ten characters so that the values line up. Each branch ends its
// own line, and the callers add no newline. A null value is allowed and prints as NULL.
void QDCFShowObject(const Value *value, long width, long depth, std::FILE *out) {
    if (!value) {
        std::fputs("Unknown   NULL\n", out);
        return;
    }
    if (const auto *dictionary = value->as<Dictionary>()) {
        std::fputs("Dict      ", out);
        QDCFShowDictionary(*dictionary, width, depth, out);
    } else if (const auto *array = value->as<Array>()) {
        std::fputs("Array     ", out);
        QDCFShowArray(*array, width, depth, out);
    } else if (const auto text = value->as<std::string>()) {
        std::fputs("String    ", out);
        QDCFShowString(*text, out);
        std::fputc('\n', out);
    } else if (const bool *flag = value->as<bool>()) {
        std::fputs("Boolean   ", out);
        std::fputs(*flag ? "YES\n" : "NO\n", out);
    } else if (const auto *number = value->as<Number>()) {
        std::fputs("Number    ", out);
        QDCFShowNumber(*number, out);
    } else {
        std::fprintf(out, "Unknown   0x%lx\n", reinterpret_cast<unsigned long>(value));
    }
}

void QDCFShowDictionary(const Dictionary &dictionary, long width, long depth, std::FILE *out) {
    if (dictionary.empty()) {
        std::fputs("<zero key/value pairs>\n", out);
        return;
    }
    std::fprintf(out, "    <%d key/value pairs>\n", static_cast<int>(dictionary.size()));
    // Entries come out in the dictionary's own order, with the width unchanged and the depth one
    // greater.
    for (const Dictionary::Entry &entry : dictionary)
        QDCFKeyShowObject(entry.key, width, &entry.value, depth + 1, out);
}

void QDCFShowArray(const Array &array, long width, long depth, std::FILE *out) {
    std::fprintf(out, "    <%d objects>\n", static_cast<int>(array.size()));
    for (std::size_t i = 0; i < array.size(); ++i)
        QDCFKeyShowObject(element_key(i), width, &array[i], depth + 1, out);
}

// Returns the columns used, not the bytes written: "Grüße" writes seven bytes but counts as five
// where the system encoding has one byte for each of its characters.
long QDCFShowString(std::string_view text, std::FILE *out) {
    auto converted = qd::cf::encode_text(text, qd::cf::system_encoding());
    // The limit includes the terminating NUL, so 1023 converted bytes are still shown and 1024
    // give the placeholder.
    if (!converted || converted->size() >= kShowStringBuffer) {
        static constexpr std::string_view unconvertable = "<Unconvertable string>";
        std::fwrite(unconvertable.data(), 1, unconvertable.size(), out);
        return static_cast<long>(unconvertable.size());
    }
    // The terminal here reads UTF-8; the count is that of the system-encoding characters,
    // one byte each, which is what lines up the columns.
    std::fwrite(text.data(), 1, text.size(), out);
    return static_cast<long>(converted->size());
}

long QDCFShowString(const Value *value, std::FILE *out) {
    // A null value becomes nullopt before as() would be called on it, and so ends in the same
    // placeholder as a value of another type.
    if (const auto text = value ? value->as<std::string>() : std::nullopt)
        return QDCFShowString(*text, out);
    static constexpr std::string_view not_a_string = "<not a string>";
    std::fwrite(not_a_string.data(), 1, not_a_string.size(), out);
    return static_cast<long>(not_a_string.size());
}

void QDCFShowNumber(const Number &number, std::FILE *out) {
    const NumberType type = number.type();
    const char *name = qd::cf::number_type_name(type);
    // There is no default label, so compilers that check enum switches can point out a type added
    // later; until it is handled it would print as undisplayable.
    switch (type) {
    case NumberType::SInt8:
    case NumberType::SInt16:
    case NumberType::SInt32:
    case NumberType::SInt64:
    case NumberType::Char:
    case NumberType::Short:
    case NumberType::Int:
    case NumberType::Long:
    case NumberType::CFIndex:
        // A long is 32 bits on the machines these dumps were made for; a value that does
        // not fit is not shown truncated.
        if (auto value = number.exact<int32_t>())
            std::fprintf(out, "%ld (%s)\n", static_cast<long>(*value), name);
        else
            std::fprintf(out, "can't get long (%s)\n", name);
        return;
    case NumberType::Float32:
    case NumberType::Float64:
    case NumberType::Float:
    case NumberType::Double:
        // %f shows six decimals: 0.5 prints as 0.500000.
        if (auto value = number.exact<double>())
            std::fprintf(out, "%f (%s)\n", *value, name);
        else
            std::fprintf(out, "can't get float (%s)\n", name);
        return;
    // Not displayed whatever the value, so even a 5 stored as LongLong prints as undisplayable.
    case NumberType::LongLong:
        break;
    }
    std::fprintf(out, "undisplayable (%s)\n", name);
}

// Mirrors the two columns per level of QDCFKeyShowObject. A title of five characters over a
// dictionary whose longest key has six gives max(5, 2 + 6) = 8.
long QDCFGetMaxKeyLength(std::string_view key, const Value *value, long depth) {
    long width = 2 * depth + QDCFGetStringLength(key);
    if (!value)
        return width;
    if (const auto *dictionary = value->as<Dictionary>())
        width = std::max(width, QDCFGetMaxKeyLengthFromDictionary(*dictionary, depth + 1));
    else if (const auto *array = value->as<Array>())
        width = std::max(width, QDCFGetMaxKeyLengthFromArray(*array, depth + 1));
    return width;
}

long QDCFGetMaxKeyLengthFromDictionary(const Dictionary &dictionary, long depth) {
    // An empty container yields 0, so the maximum taken by the caller stays the width of the
    // container's own key.
    long width = 0;
    for (const Dictionary::Entry &entry : dictionary)
        width = std::max(width, QDCFGetMaxKeyLength(entry.key, &entry.value, depth));
    return width;
}

long QDCFGetMaxKeyLengthFromArray(const Array &array, long depth) {
    long width = 0;
    for (std::size_t i = 0; i < array.size(); ++i)
        width = std::max(width, QDCFGetMaxKeyLength(element_key(i), &array[i], depth));
    return width;
}

// Counts bytes in the system encoding, as QDCFShowString does for the text it shows, so the
// measured and printed widths agree.
long QDCFGetStringLength(std::string_view text) {
    auto converted = qd::cf::encode_text(text, qd::cf::system_encoding());
    return converted ? static_cast<long>(converted->size()) : 0;
}
