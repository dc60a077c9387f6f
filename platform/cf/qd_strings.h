// Localized strings tables: the plain `"key" = "value";` text format, with /* */ and //
// comments and backslash escapes, in UTF-16 (with a byte-order mark) or UTF-8; a table
// compiled to an XML or binary property list of strings is accepted as well.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::cf {

// The table as a dictionary of string values, in file order (a repeated key keeps its last
// value). A syntax error gives ErrorCode::corrupt with the line number in the message.
Result<Dictionary> parse_strings_table(std::string_view bytes);

// A table kept for lookups, as a bundle keeps its tables. Reading checks the whole text and
// refuses what parse_strings_table refuses, with the same message, and finds the same value for
// every key; but it keeps the text itself and decodes a value only when it is asked for, so
// reading a table makes no string per entry.
class StringsTable {
public:
    // An empty table.
    StringsTable() = default;
    static Result<StringsTable> read(std::string bytes);

    std::optional<std::string> find(std::string_view key) const;
    // The number of distinct keys.
    std::size_t size() const;

private:
    struct Entry {
        std::uint32_t key_start, key_length;
        std::uint32_t value_start, value_length;
        bool key_decoded;   // the key is decoded_keys_[key_start], else a piece of text_
        bool value_escaped; // the value has escapes to decode
    };
    std::string_view key_of(const Entry &entry) const;
    // The slot that holds key, or the empty one where it would go.
    std::size_t slot_of(std::string_view key) const;

    std::string text_; // UTF-8, whatever the file's encoding was
    std::vector<Entry> entries_;
    std::vector<std::string> decoded_keys_; // the keys written with escapes
    std::vector<std::uint32_t> slots_;      // open addressing: entry + 1, 0 for a free slot
    std::optional<Dictionary> plist_;       // a table in property-list form
};

} // namespace qd::cf
