/*
 * Converts between a modifier byte with a key code and the "+"-joined strings of the preference
 * file. Reading splits the text into tokens, takes modifier names from the front and looks up what
 * is left as a key name. Writing walks the modifier table and appends the key name. Both
 * directions use the same two tables, and the exclusion flags a caller passes decide which
 * modifier rows take part.
 */
#include "qd_pref_keystrokes.h"

#include "qd_records.h"

#include <vector>

// Row order is the order of names in written strings; reading accepts them in any order. A row
// whose third column shares a bit with the caller's exclusions is skipped in both directions, so
// under MODIFIERS_NO_KEYSTROKES the name "Hard" is neither written nor recognised.
const modifier_name_row modifiers_table[QD_MODIFIER_NAME_COUNT] = {
    {"Shift", QD_MOD_SHIFT, 0},
    {"Cmd", QD_MOD_CMD, 0},
    {"Ctrl", QD_MOD_CTRL, 0},
    {"Option", QD_MOD_OPTION, 0},
    {"CapsLock", QD_MOD_CAPSLOCK, MODIFIERS_NO_CLICKS},
    {"Hard", QD_MOD_HARD, MODIFIERS_NO_KEYSTROKES},
};

// The position is the key code, so inserting or moving an entry renumbers all that follow: "A" is
// 0, "S" is 1, "Return" is 36.
const char *const keystroke_strings[QD_KEY_CODE_COUNT] = {
    "A",           "S",
    "D",           "F",
    "H",           "G",
    "Z",           "X",
    "C",           "V",
    "#10",         "B",
    "Q",           "W",
    "E",           "R",
    "Y",           "T",
    "1",           "2",
    "3",           "4",
    "6",           "5",
    "=",           "9",
    "7",           "-",
    "8",           "0",
    "]",           "O",
    "U",           "[",
    "I",           "P",
    "Return",      "L",
    "J",           "'",
    "K",           ";",
    "\\",          ",",
    "/",           "N",
    "M",           ".",
    "Tab",         "Space",
    "`",           "Delete",
    "#52",         "Esc",
    "#54",         "Command",
    "Shift",       "Caps Lock",
    "Option",      "Ctrl",
    "Right Shift", "Right Option",
    "Right Ctrl",  "#63",
    "#64",         "Num .",
    "#66",         "Num *",
    "#68",         "Num +",
    "#70",         "Clear",
    "#72",         "#73",
    "#74",         "Num /",
    "Enter",       "#77",
    "Num -",       "#79",
    "#80",         "Num =",
    "Num 0",       "Num 1",
    "Num 2",       "Num 3",
    "Num 4",       "Num 5",
    "Num 6",       "Num 7",
    "#90",         "Num 8",
    "Num 9",       "#93",
    "#94",         "#95",
    "F5",          "F6",
    "F7",          "F3",
    "F8",          "F9",
    "#102",        "F11",
    "#104",        "F13",
    "#106",        "F14",
    "#108",        "F10",
    "#110",        "F12",
    "#112",        "F15",
    "Ins",         "Home",
    "Page Up",     "Del",
    "F4",          "End",
    "F2",          "Page Down",
    "F1",          "Left Arrow",
    "Right Arrow", "Down Arrow",
    "Up Arrow",    "#127",
};

namespace {

// Changes the letters A to Z alone, so the comparison does not depend on the locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Comparing the sizes first keeps the shared index valid in both views.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// The bit of an allowed modifier name, or 0.
uint8_t modifier_bit(std::string_view token, uint32_t exclusions) {
    // An excluded name gives 0 just as an unknown one does, and the caller then stops taking
    // modifiers.
    for (const auto &row : modifiers_table)
        if (!(row.left_out_under & exclusions) && equal_ignoring_case(token, row.name))
            return row.bit;
    return 0;
}

// The result has at least one token, and "Cmd+" gives "Cmd" and an empty one. The tokens are views
// into text, which extract_modifiers needs to compute an offset from them.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find(QD_MODIFIER_SEPARATOR, start);
        if (plus == std::string_view::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
}

} // namespace

// Shift and Cmd with the remainder "Q" give "Shift+Cmd+Q", whichever bit is the lower one.
std::optional<std::string> prepend_modifiers(uint8_t modifiers, uint32_t exclusions,
                                             std::optional<std::string_view> remainder) {
    std::string out;
    bool any = false;
    for (const auto &row : modifiers_table) {
        if (!(modifiers & row.bit) || (row.left_out_under & exclusions))
            continue;
        if (any)
            out += QD_MODIFIER_SEPARATOR;
        out += row.name;
        any = true;
    }
    if (remainder) {
        if (any)
            out += QD_MODIFIER_SEPARATOR;
        out += *remainder;
    } else if (!any) {
        return std::nullopt;
    }
    return out;
}

// "Shift+Ctrl+Num +" splits into "Shift", "Ctrl", "Num " and an empty token. Two are taken, the
// third starts at offset 11, and the remainder is "Num +" with its own plus sign intact.
extracted_modifiers extract_modifiers(std::string_view text, bool want_remainder,
                                      uint32_t exclusions) {
    extracted_modifiers result;
    const std::vector<std::string_view> tokens = split_tokens(text);
    size_t taken = 0;
    while (taken < tokens.size()) {
        const uint8_t bit = modifier_bit(tokens[taken], exclusions);
        if (!bit)
            break;
        result.modifiers |= bit;
        ++taken;
    }
    if (!want_remainder)
        return result;
    if (taken == 0) {
        result.remainder = std::string(text);
    } else if (taken < tokens.size()) {
        // Everything from the first untaken token on, separators included.
        const size_t offset = static_cast<size_t>(tokens[taken].data() - text.data());
        result.remainder = std::string(text.substr(offset));
    }
    return result;
}

// "Cmd+Hard+Q" fails: "Hard" is not allowed here, so the remainder is "Hard+Q", which is no key
// name.
std::optional<extracted_keystroke> extract_keystroke(std::string_view text) {
    const extracted_modifiers parsed = extract_modifiers(text, true, MODIFIERS_NO_KEYSTROKES);
    if (!parsed.remainder)
        return std::nullopt;
    for (int code = 0; code < QD_KEY_CODE_COUNT; ++code)
        if (equal_ignoring_case(*parsed.remainder, keystroke_strings[code]))
            return extracted_keystroke{parsed.modifiers, static_cast<uint8_t>(code)};
    return std::nullopt;
}

// The range check guards the table index. Excluded bits are dropped without failing the string.
std::optional<std::string> build_keystroke(uint8_t modifiers, unsigned key_code) {
    if (key_code >= static_cast<unsigned>(QD_KEY_CODE_COUNT))
        return std::nullopt;
    return prepend_modifiers(modifiers, MODIFIERS_NO_KEYSTROKES, keystroke_strings[key_code]);
}
