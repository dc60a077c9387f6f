#include "qd_driver_commands.h"

#include "qd_driver_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <strings.h>
#include <type_traits>
#include <utility>

namespace qd::driver::control {

namespace {

using Words = std::vector<std::string>; // the words after the command

// Ignores case, so commands, options, buttons and modifiers can be typed in any case.
bool same_name(const std::string &text, const char *name) {
    return strcasecmp(text.c_str(), name) == 0;
}

// A decimal or 0x-hexadecimal integer. Never octal: "08" is eight, as a user means it.
std::optional<int64_t> integer(const std::string &text) {
    // strtoll would read an empty string as 0 with nothing left over, so it has to be refused
    // here.
    if (text.empty())
        return std::nullopt;
    // The prefix is looked for after an optional sign, so "-0x10" is read in base 16 and gives
    // -16.
    const size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    const bool hex = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // errno catches values too large for long long; a character left at end catches trailing text
    // such as "12x", and input without digits such as "-".
    if (errno != 0 || *end != 0)
        return std::nullopt;
    return value;
}

// Both bounds are inclusive. On failure value keeps what it had and why gets the full message, so
// callers can simply return.
bool in_range(const std::string &text, int64_t min, int64_t max, const char *what, std::string &why,
              int64_t &value) {
    std::optional<int64_t> number = integer(text);
    if (number && *number >= min && *number <= max) {
        value = *number;
        return true;
    }
    why = std::string(what) + " must be a number from " + std::to_string(min) + " to " +
          std::to_string(max) + ", not '" + text + "'";
    return false;
}

// Database ids are written in hexadecimal without "0x"; either form is taken.
bool hex_id(const std::string &text, const char *what, std::string &why, uint32_t &value) {
    // end stays null for empty or signed text, and that makes the test below fail. Signs must be
    // kept from strtoull, which would accept "-1" and wrap it to a huge number. Since the base is
    // 16, "10" means 16, with or without "0x".
    char *end = nullptr;
    errno = 0;
    unsigned long long number = text.empty() || text[0] == '-' || text[0] == '+'
                                    ? 0
                                    : std::strtoull(text.c_str(), &end, 16);
    if (end && *end == 0 && errno == 0 && number <= UINT32_MAX) {
        value = static_cast<uint32_t>(number);
        return true;
    }
    why =
        std::string(what) + " must be a hexadecimal number from 0 to FFFFFFFF, not '" + text + "'";
    return false;
}

// Parsers call this first in their || chains, because the checks that follow index w without
// looking at its size. Once there are more than max words, w[max] is the first surplus one and is
// the word named in the message.
bool arity(const Words &w, size_t min, size_t max, std::string &why) {
    if (w.size() < min) {
        why = "missing argument";
        return false;
    }
    if (w.size() > max) {
        why = "unexpected argument '" + w[max] + "'";
        return false;
    }
    return true;
}

// Words joined by spaces, broken into lines of at most 92 characters that start with indent.
std::string wrap(const std::vector<std::string> &words, const std::string &indent) {
    constexpr size_t kWidth = 92;
    std::string text = indent;
    size_t line_start = 0;
    for (const std::string &word : words) {
        // The first half asks whether the line already holds a word; without it, a word too long
        // for any line would leave an empty line before itself. The + 1 is the joining space:
        // after 80 characters a word of 11 still fits (92), and one of 12 moves to the next line.
        if (text.size() > line_start + indent.size() &&
            text.size() - line_start + 1 + word.size() > kWidth) {
            text += "\n";
            line_start = text.size();
            text += indent;
        } else if (text.size() > line_start + indent.size()) {
            text += " ";
        }
        text += word;
    }
    return text;
}

// The comma is glued to the last name before the numeric range is added, so the list ends like
// "..., or 0 to N" and wrap can still break between those words.
std::string button_list() {
    std::vector<std::string> words(std::begin(qd_button_names), std::end(qd_button_names));
    words.back() += ",";
    words.insert(words.end(), {"or", "0", "to", std::to_string(QD_BUTTON_COUNT - 1)});
    return wrap(words, "  ");
}

// The modifiers as a Linux keyboard names them; the stored files keep their own names.
constexpr qd_named_value kModifierWords[] = {
    {"Shift", QD_MOD_SHIFT}, {"Ctrl", QD_MOD_CTRL},         {"Alt", QD_MOD_OPTION},
    {"Super", QD_MOD_CMD},   {"CapsLock", QD_MOD_CAPSLOCK}, {"Hard", QD_MOD_HARD},
};
// The names of the stored files and of earlier versions, still understood.
constexpr qd_named_value kOtherModifierWords[] = {
    {"Control", QD_MOD_CTRL},
    {"Option", QD_MOD_OPTION},
    {"Cmd", QD_MOD_CMD},
    {"Command", QD_MOD_CMD},
};

std::string modifier_list() {
    std::vector<std::string> words;
    for (const qd_named_value &m : kModifierWords)
        words.push_back(m.name);
    return wrap(words, "  ");
}

// A media key's name and the code sent for it. Both the parser and the help read this table, so a
// new key needs a row here and a matching kEventMediaFirst to kEventMediaLast range.
struct MediaName {
    const char *name;
    int code;
};
constexpr MediaName kMediaNames[] = {
    {"previous", 17},   {"next", 18},   {"playpause", 19},   {"volumeup", 20},
    {"volumedown", 21}, {"rewind", 22}, {"fastforward", 23}, {"released", 24},
};

// The help asks for the codes; the error message in media leaves them out and states the numeric
// range itself.
std::string media_list(bool with_codes) {
    std::vector<std::string> words;
    for (const MediaName &m : kMediaNames)
        words.push_back(with_codes ? std::string(m.name) + " (" + std::to_string(m.code) + ")"
                                   : m.name);
    return wrap(words, "  ");
}

// Names are tried first, then numbers. A number out of range gets a short message with the limits,
// while text that is no number gets the whole list of names.
bool button_arg(const std::string &text, std::string &why, uint8_t &button) {
    for (int id = 0; id < QD_BUTTON_COUNT; ++id)
        if (same_name(text, qd_button_names[id])) {
            button = static_cast<uint8_t>(id);
            return true;
        }
    if (std::optional<int64_t> number = integer(text)) {
        if (*number >= 0 && *number < QD_BUTTON_COUNT) {
            button = static_cast<uint8_t>(*number);
            return true;
        }
        why = "button must be a number from 0 to " + std::to_string(QD_BUTTON_COUNT - 1) +
              ", not '" + text + "'";
        return false;
    }
    why = "unknown button '" + text + "'; the buttons are:\n" + button_list();
    return false;
}

// "Shift+Super" (or with commas), "0x09" or "9".
bool mods_arg(const std::string &text, std::string &why, uint8_t &mods) {
    if (std::optional<int64_t> number = integer(text)) {
        if (*number >= 0 && *number <= 0xFF) {
            mods = static_cast<uint8_t>(*number);
            return true;
        }
        why = "modifiers must be a number from 0 to 255, not '" + text + "'";
        return false;
    }
    mods = 0;
    for (size_t start = 0;;) {
        const size_t end = text.find_first_of("+,", start);
        const std::string word = text.substr(start, end == std::string::npos ? end : end - start);
        bool known = false;
        for (std::span<const qd_named_value> table :
             {std::span<const qd_named_value>(kModifierWords),
              std::span<const qd_named_value>(kOtherModifierWords)})
            for (const qd_named_value &m : table)
                if (same_name(word, m.name)) {
                    mods |= static_cast<uint8_t>(m.value);
                    known = true;
                }
        if (!known) {
            why = "unknown modifier '" + word + "'; the modifiers, joined with '+', are:\n" +
                  modifier_list();
            return false;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

using Parsed = std::optional<Request>;

// Parser for the commands whose name says it all: any further word is an error, and the result is
// an empty struct of type Plain.
template <typename Plain> Parsed no_arguments(const Words &w, std::string &why) {
    if (!arity(w, 0, 0, why))
        return std::nullopt;
    return Plain{};
}

Parsed attach(const Words &w, std::string &why) {
    int64_t number = 0;
    // A unique id, or the options that describe the hardware.
    if (w.size() == 1 && !w[0].starts_with("--")) {
        if (!in_range(w[0], 0, UINT32_MAX, "unique id", why, number))
            return std::nullopt;
        return AttachById{static_cast<uint32_t>(number)};
    }
    if (w.empty()) {
        why = "missing argument";
        return std::nullopt;
    }
    AttachHardware request{};
    // Presence is tracked apart from the values, because 0 is a valid vendor, product and
    // interface number and cannot stand for "not given".
    bool vendor = false, product = false, interface = false;
    // Options come in pairs, so i always points at an option name and i + 1 at its value. They may
    // come in any order, and a repeated option overwrites its earlier value.
    for (size_t i = 0; i < w.size(); i += 2) {
        const std::string &option = w[i];
        const bool known = same_name(option, "--vendor") || same_name(option, "--product") ||
                           same_name(option, "--interface") || same_name(option, "--bluetooth");
        // The name is checked before the value, so a mistyped last option is reported as unknown
        // and not as lacking a value.
        if (!known) {
            why = "unknown option '" + option + "'";
            return std::nullopt;
        }
        if (i + 1 >= w.size()) {
            why = option + " needs a value";
            return std::nullopt;
        }
        const std::string &value = w[i + 1];
        if (same_name(option, "--vendor")) {
            if (!hex_id(value, "vendor", why, request.device.vendor))
                return std::nullopt;
            vendor = true;
        } else if (same_name(option, "--product")) {
            if (!hex_id(value, "product", why, request.device.product))
                return std::nullopt;
            product = true;
        } else if (same_name(option, "--interface")) {
            if (!in_range(value, 0, UINT32_MAX, "interface", why, number))
                return std::nullopt;
            request.device.interface_number = static_cast<uint32_t>(number);
            interface = true;
        } else {
            // Unlike the interface number, a source of 0 is refused.
            if (!in_range(value, 1, UINT32_MAX, "Bluetooth source", why, number))
                return std::nullopt;
            request.device.bluetooth_id_source = static_cast<uint32_t>(number);
        }
    }
    // Checked after the loop because the options have no fixed order. If both are missing,
    // --vendor is the one reported.
    if (!vendor || !product) {
        why = vendor ? "missing --product" : "missing --vendor";
        return std::nullopt;
    }
    // Bluetooth devices have no interface number to match.
    if (interface && request.device.bluetooth()) {
        why = "--interface does not apply to a Bluetooth device";
        return std::nullopt;
    }
    return request;
}

Parsed detach(const Words &w, std::string &why) {
    int64_t number = 0;
    if (!arity(w, 1, 1, why) || !in_range(w[0], 0, UINT32_MAX, "unique id", why, number))
        return std::nullopt;
    return Detach{static_cast<uint32_t>(number)};
}

// The phase is a template argument so that press, release and click each get a plain function
// pointer for kCommands. The || chain matters: w[0] is read only after arity has passed, and w[1]
// only when it exists; without it mods stays 0.
template <uint8_t Phase> Parsed button(const Words &w, std::string &why) {
    Button request{Phase, 0, 0};
    if (!arity(w, 1, 2, why) || !button_arg(w[0], why, request.button) ||
        (w.size() == 2 && !mods_arg(w[1], why, request.mods)))
        return std::nullopt;
    return request;
}

Parsed chord(const Words &w, std::string &why) {
    if (!arity(w, 0, 1, why))
        return std::nullopt;
    if (w.size() == 1 && !same_name(w[0], "back")) {
        why = "expected 'back', not '" + w[0] + "'";
        return std::nullopt;
    }
    // At this point w is empty or holds just "back", so its size is the flag itself: 0 for the
    // chord, 1 for the back chord.
    return Chord{static_cast<uint8_t>(w.size())};
}

Parsed scroll(const Words &w, std::string &why) {
    if (!arity(w, 2, 2, why))
        return std::nullopt;
    // Each control has its own pair of directions, so "wheel clockwise" is refused. The comparison
    // with "up" or "clockwise" becomes the forward byte, 1 or 0.
    if (same_name(w[0], "wheel")) {
        if (same_name(w[1], "up") || same_name(w[1], "down"))
            return Scroll{kScrollWheel, static_cast<uint8_t>(same_name(w[1], "up"))};
        why = "expected 'up' or 'down', not '" + w[1] + "'";
        return std::nullopt;
    }
    if (same_name(w[0], "ring")) {
        if (same_name(w[1], "clockwise") || same_name(w[1], "counterclockwise"))
            return Scroll{kScrollRing, static_cast<uint8_t>(same_name(w[1], "clockwise"))};
        why = "expected 'clockwise' or 'counterclockwise', not '" + w[1] + "'";
        return std::nullopt;
    }
    why = "expected 'wheel' or 'ring', not '" + w[0] + "'";
    return std::nullopt;
}

Parsed lowbat(const Words &w, std::string &why) {
    int64_t number = 0;
    // The low-battery record keeps 16 bits of the unique id.
    if (!arity(w, 2, 2, why) || !in_range(w[0], 0, UINT16_MAX, "unique id", why, number))
        return std::nullopt;
    if (!same_name(w[1], "supply") && !same_name(w[1], "alert")) {
        why = "expected 'supply' or 'alert', not '" + w[1] + "'";
        return std::nullopt;
    }
    // The zero field is left out of the initialiser and therefore is 0, as the explicit padding
    // has to be.
    return LowBattery{static_cast<uint32_t>(number),
                      same_name(w[1], "alert") ? kLowBatShowAlert : kLowBatSupplyTime};
}

Parsed media(const Words &w, std::string &why) {
    if (!arity(w, 1, 1, why))
        return std::nullopt;
    for (const MediaName &m : kMediaNames)
        if (same_name(w[0], m.name))
            return Media{m.code};
    int64_t number = 0;
    // Separates two errors: text that is no integer gets the list of names, while an integer
    // outside the range falls through to in_range and its message.
    if (!integer(w[0])) {
        why = "unknown media key '" + w[0] + "'; the media keys (or 17 to 24) are:\n" +
              media_list(false);
        return std::nullopt;
    }
    if (!in_range(w[0], kEventMediaFirst, kEventMediaLast, "media key", why, number))
        return std::nullopt;
    return Media{static_cast<int32_t>(number)};
}

Parsed capture(const Words &w, std::string &why) {
    Capture request{};
    if (!arity(w, 1, 1, why) || !button_arg(w[0], why, request.preset_button))
        return std::nullopt;
    // button_arg accepts any button, by name or number, so the narrower preset range has to be
    // checked on the resulting id.
    if (!qd_is_preset_button(request.preset_button)) {
        why = "'" + w[0] + "' is not a preset button (PresetButton1 to PresetButton6, or 18 to 23)";
        return std::nullopt;
    }
    return request;
}

Parsed driver_version(const Words &w, std::string &why) {
    // revision starts at the interface's own value, which is what gets sent when the second word
    // is absent.
    int64_t version = 0, revision = QD_DRIVER_INTERFACE_REVISION;
    if (!arity(w, 1, 2, why) || !in_range(w[0], 0, UINT16_MAX, "version", why, version) ||
        (w.size() == 2 && !in_range(w[1], 0, UINT8_MAX, "revision", why, revision)))
        return std::nullopt;
    return DriverVersion{static_cast<uint16_t>(version), static_cast<uint8_t>(revision)};
}

Parsed fault(const Words &w, std::string &why) {
    if (w.empty()) {
        why = "missing argument";
        return std::nullopt;
    }
    const std::string &kind = w[0];
    // The kind is taken off first, so the arity checks below count just the words that follow it:
    // "data-length 4" leaves one.
    const Words rest(w.begin() + 1, w.end());
    int64_t number = 0;
    if (same_name(kind, "transfer-error")) {
        if (!arity(rest, 1, 1, why) ||
            !in_range(rest[0], INT32_MIN, INT32_MAX, "output", why, number))
            return std::nullopt;
        return FaultTransferError{number};
    }
    if (same_name(kind, "data-length")) {
        if (!arity(rest, 1, 1, why) || !in_range(rest[0], -65535, 65535, "delta", why, number))
            return std::nullopt;
        // A delta of 0 lies within the range above but would leave the length as it is, so it
        // would be no fault at all.
        if (number == 0) {
            why = "delta must not be 0";
            return std::nullopt;
        }
        return FaultDataLength{static_cast<int32_t>(number)};
    }
    if (same_name(kind, "bad-checksum") || same_name(kind, "clear")) {
        if (!arity(rest, 0, 0, why))
            return std::nullopt;
        // Both branches are wrapped in Request because the conditional operator needs a common
        // type for the two structs.
        return same_name(kind, "clear") ? Request{FaultClear{}} : Request{FaultBadChecksum{}};
    }
    why = "unknown fault '" + kind + "'";
    return std::nullopt;
}

Parsed explain(const Words &w, std::string &why) {
    Explain request{};
    if (w.empty()) {
        why = "missing argument";
        return std::nullopt;
    }
    if (!button_arg(w[0], why, request.button))
        return std::nullopt;
    for (size_t i = 1; i < w.size(); i += 2) {
        const std::string &option = w[i];
        if (!same_name(option, "--app") && !same_name(option, "--mods")) {
            why = "unknown option '" + option + "'";
            return std::nullopt;
        }
        if (i + 1 >= w.size()) {
            why = option + " needs a value";
            return std::nullopt;
        }
        const std::string &value = w[i + 1];
        if (same_name(option, "--mods")) {
            if (!mods_arg(value, why, request.mods))
                return std::nullopt;
            continue;
        }
        if (value.size() > kExplainAppCapacity) {
            why =
                "an application name has at most " + std::to_string(kExplainAppCapacity) + " bytes";
            return std::nullopt;
        }
        request.has_app = 1;
        request.app_length = static_cast<uint8_t>(value.size());
        std::memcpy(request.app, value.data(), value.size());
    }
    return request;
}

// One row of the help, and for rows with a parser also one form of a command. A row with a null
// parser shows up in the help and usage texts, but parse skips it.
struct Command {
    const char *name;
    const char *arguments;
    const char *summary;
    Parsed (*parse)(const Words &, std::string &); // null: qddriverctl's own
};

constexpr Command kCommands[] = {
    {"start", "[--foreground] [daemon options]", "start the daemon, in the background unless told",
     nullptr},
    {"stop", "", "stop the daemon", no_arguments<Stop>},
    {"ping", "", "check that the daemon answers", no_arguments<Ping>},
    {"attach", "<unique-id>", "attach the device of the agent's descriptor with this id", attach},
    {"attach", "[--bluetooth <source>] --vendor <hex> --product <hex> [--interface <n>]",
     "attach a USB device (interface 0 unless told), or with\n"
     "                                    --bluetooth a Bluetooth device",
     attach},
    {"detach", "<unique-id>", "detach a device", detach},
    {"personalities", "", "list what the plug-ins match", no_arguments<Personalities>},
    {"devices", "", "list the pointing devices seen, and whether and why they are driven",
     no_arguments<Devices>},
    {"explain", "<button> [--app <name>] [--mods <modifiers>]",
     "say what a button would do, without playing it", explain},
    {"press", "<button> [modifiers]", "press a button", button<kButtonPress>},
    {"release", "<button> [modifiers]", "release a button", button<kButtonRelease>},
    {"click", "<button> [modifiers]", "press and release a button", button<kButtonClick>},
    {"chord", "[back]", "press the chord (or the back chord)", chord},
    {"lowbat", "<unique-id> supply|alert", "raise a low-battery warning", lowbat},
    {"media", "<media key>", "press a media key", media},
    {"capture", "<preset button>", "capture a URL for a preset button", capture},
    {"hscroll", "", "toggle horizontal scrolling", no_arguments<ToggleHorizontal>},
    {"scroll", "wheel up|down, or ring clockwise|counterclockwise",
     "turn the wheel or the ring one step, as the front set scrolls", scroll},
    {"clients", "", "list the connected clients", no_arguments<Clients>},
    {"log", "", "show what the driver did", no_arguments<Log>},
    {"follow", "", "show what the driver does, as it happens", no_arguments<Follow>},
    {"dump", "", "the whole state as an XML property list", no_arguments<Dump>},
    {"driver-version", "<version> [revision]", "what GetMouseInfo reports from now on",
     driver_version},
    {"fault", "transfer-error <output>", "the next transfer call fails with this output", fault},
    {"fault", "bad-checksum", "the next reply's checksum is wrong", fault},
    {"fault", "data-length <delta>", "the next reply's data is longer or shorter by delta", fault},
    {"fault", "clear", "forget pending faults", fault},
    {"help", "", "this text", nullptr},
};

// The extra space depends on there being arguments, so commands without them get no trailing
// blank.
std::string usage_line(const Command &c) {
    return std::string("qddriverctl ") + c.name + (*c.arguments ? " " : "") + c.arguments;
}

// How many bytes a request of type T takes after its index.
template <typename T> constexpr size_t wire_size() {
    // The structs are copied as raw bytes, so these checks turn an unsuitable new request type
    // into a compile error. The second one rejects padding, whose bytes would otherwise be sent
    // with unspecified contents.
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::is_empty_v<T> || std::has_unique_object_representations_v<T>,
                  "a control request must have no padding");
    // An empty struct still has sizeof 1 in C++, so its size must be forced to 0 to keep such
    // commands down to their index.
    return std::is_empty_v<T> ? 0 : sizeof(T);
}

template <size_t I = 0>
std::optional<Request> decode_alternative(uint32_t index, const uint8_t *bytes, size_t length) {
    if constexpr (I == std::variant_size_v<Request>) {
        return std::nullopt;
    } else {
        using T = std::variant_alternative_t<I, Request>;
        if (index != I)
            return decode_alternative<I + 1>(index, bytes, length);
        // The length must match exactly, neither short nor long. A Button has index 11 and 3
        // bytes, so its whole body is 7 bytes.
        if (length != wire_size<T>())
            return std::nullopt;
        T value{};
        if constexpr (wire_size<T>() > 0)
            std::memcpy(&value, bytes, sizeof value);
        return Request{std::in_place_index<I>, value};
    }
}

} // namespace

// The index is the position in the Request variant, so reordering or inserting alternatives
// changes the format, and both ends must be built from the same list. Numbers go out in the
// machine's own byte order.
std::vector<uint8_t> encode(const Request &request) {
    std::vector<uint8_t> body(sizeof(uint32_t));
    const uint32_t index = static_cast<uint32_t>(request.index());
    std::memcpy(body.data(), &index, sizeof index);
    std::visit(
        [&](const auto &value) {
            const auto *p = reinterpret_cast<const uint8_t *>(&value);
            // For an empty struct the range is empty and nothing is added after the index.
            body.insert(body.end(), p, p + wire_size<std::decay_t<decltype(value)>>());
        },
        request);
    return body;
}

std::optional<Request> decode(const uint8_t *body, size_t length) {
    uint32_t index;
    // Must come before the subtraction below, which would wrap around for a body shorter than the
    // index.
    if (length < sizeof index)
        return std::nullopt;
    // Copied instead of read through a cast pointer, because body need not be aligned for a
    // uint32_t.
    std::memcpy(&index, body, sizeof index);
    return decode_alternative(index, body + sizeof index, length - sizeof index);
}

// For "click" without a button, arity sets why to "missing argument", and the result carries
// "click: missing argument" plus the usage of click. With no command or an unknown one, the usage
// stays empty.
std::variant<Request, UsageError> parse(const std::vector<std::string> &args) {
    if (args.empty())
        return UsageError{"missing command", {}};
    const Words words(args.begin() + 1, args.end());
    const Command *found = nullptr;
    for (const Command &c : kCommands)
        if (c.parse && same_name(args[0], c.name)) {
            found = &c;
            break;
        }
    if (!found)
        return UsageError{"unknown command '" + args[0] + "'", {}};
    std::string why;
    if (Parsed request = found->parse(words, why))
        return *request;
    return UsageError{std::string(found->name) + ": " + why, command_usage(found->name)};
}

// Collects all rows with this name, so fault yields four lines; those after the first are indented
// by the width of "usage: " to line up.
std::string command_usage(const std::string &command) {
    std::string text;
    for (const Command &c : kCommands)
        if (same_name(command, c.name))
            text += std::string(text.empty() ? "usage: " : "       ") + usage_line(c) + "\n";
    return text;
}

std::string help_text() {
    std::string text = "usage: qddriverctl [--socket PATH] <command> [arguments]\n"
                       "\n"
                       "Starts, drives and inspects the simulated TavrenholmMouseDriver daemon "
                       "on $QD_DRIVER_SOCKET\n"
                       "(or --socket PATH).\n"
                       "\n"
                       "Commands:\n";
    constexpr size_t kSummaryColumn = 36;
    for (const Command &c : kCommands) {
        std::string line = std::string("  ") + c.name + (*c.arguments ? " " : "") + c.arguments;
        // A long synopsis puts its summary on a line of its own.
        line += line.size() < kSummaryColumn ? std::string(kSummaryColumn - line.size(), ' ')
                                             : "\n" + std::string(kSummaryColumn, ' ');
        text += line + c.summary + "\n";
    }
    text += "\nButtons, by name (in any case) or number:\n";
    for (int id = 0; id < QD_BUTTON_COUNT; ++id) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%4d %-16s", id, qd_button_names[id]);
        text += cell;
        if (id % 4 == 3)
            text = text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
    }
    text += "\nModifiers, names joined with '+' (Ctrl+Shift), or a number 0 to 255:\n ";
    for (const qd_named_value &m : kModifierWords) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", m.value);
        text += std::string(" ") + m.name + " (" + hex + ")";
    }
    text += "\n  (Control, Option, Cmd and Command are understood too)";
    text += "\n\nMedia keys, by name or number:\n" + media_list(true);
    text += "\n\nPreset buttons for capture: PresetButton1 to PresetButton6 (18 to 23).\n"
            "\n"
            "--version prints the version.\n"
            "\n"
            "Exit status: 0 done, 1 refused by the driver or no daemon, 2 usage error.\n";
    return text;
}

} // namespace qd::driver::control
