// The agent's diagnostics report: an optional text file whose lines are filtered by a
// category mask and a level read from the user's preferences. Off by default, so a call
// costs one comparison until a support person turns it on.
//
// A diagnostic code is 32 bits: categories in the high half, the level in the low half. A
// line with code c is written when (category mask & (c >> 16)) != 0 and
// level >= (c & 0xFFFF). All failures are silent; diagnostics never change what the agent
// does. Main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <sys/types.h>

namespace qd::cf {
class Dictionary;
}

// Codes the agent writes at.
inline constexpr uint32_t kDiagFrame = 0x20000;      // the report's head and tail
inline constexpr uint32_t kDiagProgress = 0x1FFFF;   // start-up steps, events, app switches
inline constexpr uint32_t kDiagFormatted = 0x406000; // diag_printf lines

// The settings of the report (one per process).
struct diag_settings {
    std::string title = "CC Diagnostics Window";
    std::string file_name = "CC Diagnostics.txt";
    int32_t x = 50;
    int32_t y = 50;
    int32_t width = 400;
    int32_t height = 300;
    int32_t max_lines = 500;
    bool show_window = false; // stored only; the agent shows no window
    uint16_t category_mask = 0x8000;
    uint16_t level = 0;
    bool append = false;
};

// Longest file name the settings keep; longer names are cut.
inline constexpr std::size_t kDiagMaxFileName = 255;
// Longest piece of a line written at once; longer lines continue on the next line.
inline constexpr std::size_t kDiagMaxLine = 1024;
// Longest diag_printf result.
inline constexpr std::size_t kDiagMaxPrintf = 511;

// Sets the file name (when not null), the window description and the append switch.
void cc_diag_set_window_info(const char *title, const char *file, int32_t x, int32_t y,
                             int32_t width, int32_t height, int32_t maxLines, bool showWindow,
                             bool append);
// Reads "Displevel" (categories << 16 | level), "Append", "Filename", "Title", "X", "Y",
// "Width", "Height", "MaxLines" and "ShowWindow" from the current user's, current host's
// preferences of `domain`. Missing keys and values of the wrong kind leave a setting alone.
void cc_diag_read_info(std::string_view domain);
// The same from values already read (cc_diag_read_info's second half).
void diag_apply_preferences(const qd::cf::Dictionary &prefs);
const diag_settings &diag_current_settings();

// True when a line with `code` would be written.
bool diag_shown(uint32_t code);

// One piece of an item list.
struct diag_item {
    enum class Kind { Text, Signed, Unsigned, Stamp };
    Kind kind = Kind::Text;
    const char *text = nullptr; // Text (null counts as empty)
    int64_t value = 0;          // Signed, Unsigned (as uint64_t)
    int base = 10;              // 2 to 36; anything else prints in base 10

    static diag_item str(const char *s) { return {Kind::Text, s, 0, 10}; }
    static diag_item num(int64_t v, int base = 10) { return {Kind::Signed, nullptr, v, base}; }
    static diag_item unum(uint64_t v, int base = 10) {
        return {Kind::Unsigned, nullptr, static_cast<int64_t>(v), base};
    }
    static diag_item stamp() { return {Kind::Stamp, nullptr, 0, 10}; }
};

// Writes the items as one text.
void diag_items(std::span<const diag_item> items, uint32_t code);
void diag_line(const char *text, uint32_t code);
// The concatenation of the non-null strings; nothing when all are null.
void diag_3line(const char *a, const char *b, const char *c, uint32_t code);
void diag_value_unsigned(const char *prefix, uint32_t value, int base, const char *suffix,
                         uint32_t code);
// The local date and time: the short date, " -- ", the time with seconds.
void diag_timestamp(uint32_t code);
// Formats into at most kDiagMaxPrintf characters and writes the result at kDiagFormatted.
void diag_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "(uid) hh:mm:ss.usec" with the real user ID and the UTC time of day, in a static buffer;
// empty when the clock cannot be read.
const char *timestamp();
// The same text for a given user and time.
std::string format_timestamp(uid_t uid, const timeval &now);

// Clears the written flag and closes the file if open; returns close()'s result (0 when
// nothing was open).
int close_diagnostic_window();
// True once a line was written since the file was last closed.
bool diag_written();

// Puts every setting back to its default and closes the file (tests, and a fresh start).
void diag_reset();
