// Modifier strings ("Shift+Ctrl", "Option+Shift+Ctrl+another whatever") and keystroke strings
// ("Cmd+Shift+Q", "F5", "Option+Page Down") as the preference file writes them. Names match
// without regard to case; written strings list the modifiers in table order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Exclusion flags: which modifier names a kind of string cannot carry.
enum : uint32_t {
    MODIFIERS_NO_KEYSTROKES = 1, // no "Hard" in a keystroke
    MODIFIERS_NO_CLICKS = 2,     // no "CapsLock" in a click pattern
};

struct modifier_name_row {
    const char *name;
    uint8_t bit;
    uint32_t left_out_under; // an exclusion flag, or 0
};
constexpr int QD_MODIFIER_NAME_COUNT = 6;
extern const modifier_name_row modifiers_table[QD_MODIFIER_NAME_COUNT];

constexpr char QD_MODIFIER_SEPARATOR = '+';

// Key names by virtual key code; codes without a name are "#" and the decimal code.
constexpr int QD_KEY_CODE_COUNT = 128;
extern const char *const keystroke_strings[QD_KEY_CODE_COUNT];
// The key code of the empty keystroke response's one action (the pane's response with no
// keystrokes yet); the file holds it as an empty keystroke list.
constexpr uint16_t QD_NO_KEYSTROKE = 0xFFFF;

// The names of the set bits that are not excluded, in table order and joined by "+", then "+"
// and the remainder; the remainder alone when no name applies; nothing when neither.
std::optional<std::string> prepend_modifiers(uint8_t modifiers, uint32_t exclusions,
                                             std::optional<std::string_view> remainder);

struct extracted_modifiers {
    uint8_t modifiers = 0;
    // The untaken tokens joined by "+" (nothing when every token was a modifier); the whole
    // string when no modifier was found. Only filled when asked for.
    std::optional<std::string> remainder;
};
// Takes modifier names from the front of the string while each token is an allowed name.
extracted_modifiers extract_modifiers(std::string_view text, bool want_remainder,
                                      uint32_t exclusions);

struct extracted_keystroke {
    uint8_t modifiers = 0;
    uint8_t key_code = 0;
};
// A keystroke string: modifiers, then exactly one key name. Nothing when it does not parse.
std::optional<extracted_keystroke> extract_keystroke(std::string_view text);

// The keystroke string of a modifier byte and a key code; nothing for a code above 127.
std::optional<std::string> build_keystroke(uint8_t modifiers, unsigned key_code);
