// Localized strings tables: the plain `"key" = "value";` text format, with /* */ and //
// comments and backslash escapes, in UTF-16 (with a byte-order mark) or UTF-8; a table
// compiled to an XML or binary property list of strings is accepted as well.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <string_view>

namespace qd::cf {

// The table as a dictionary of string values, in file order (a repeated key keeps its last
// value). A syntax error gives ErrorCode::corrupt with the line number in the message.
Result<Dictionary> parse_strings_table(std::string_view bytes);

} // namespace qd::cf
