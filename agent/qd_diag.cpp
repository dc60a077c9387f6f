#include "qd_diag.h"

#include "qd_paths.h"
#include "qd_preferences.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct diag_state {
    diag_settings settings;
    // -1 means closed; open_file tries again at each line while it is -1.
    int fd = -1;
    // Outlives a change of file name: close_file leaves it alone, close_diagnostic_window clears
    // it.
    bool written = false;
    bool refused = false; // the file there is not ours; said so on standard error
};

// Built on first use, so a diagnostic call made during static initialization already finds its
// defaults.
diag_state &state() {
    static diag_state s;
    return s;
}

void close_file(diag_state &s) {
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
}

bool open_file(diag_state &s) {
    if (s.fd >= 0)
        return true;
    // Absolute names are the system's paths and live below its root. The report sits in a
    // folder every user can write to, so a link planted there is never followed.
    const std::string path = qd::cf::system_path(s.settings.file_name);
    // Nor is a file someone else put there under the report's name written into (or a
    // device, or a pipe that would block us): only a regular file of ours, and one with no
    // other name, which could be a hard link to any file of ours elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
        ::close(fd);
        if (!s.refused) // once, not for every line that follows
            std::fprintf(stderr,
                         "Quilldeck Background: not writing diagnostics into %s: it is not "
                         "a file of this user's\n",
                         path.c_str());
        s.refused = true;
        return false;
    }
    s.refused = false;
    // Without appending a new report starts at the top of the old one; the file is not
    // truncated, so the tail of a longer old report stays.
    if (::lseek(fd, 0, s.settings.append ? SEEK_END : SEEK_SET) < 0) {
        ::close(fd);
        return false;
    }
    s.fd = fd;
    return true;
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; after another error the rest is dropped.
void write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_line(diag_state &s, std::string_view line) {
    if (!open_file(s))
        return; // dropped; the next line tries again
    std::string out;
    // The body runs at least once, so an empty line still writes its CR LF. A line of 2500 bytes
    // becomes pieces of 1024, 1024 and 452, each with its own line end.
    do {
        std::string_view piece = line.substr(0, kDiagMaxLine);
        line.remove_prefix(piece.size());
        out.append(piece);
        out.append("\r\n");
    } while (!line.empty());
    write_all(s.fd, out.data(), out.size());
    s.written = true;
}

bool is_break(char c) {
    return c == '\r' || c == '\n';
}

// Splits at CR or LF; a run of breaks ends one line, so blank lines vanish, but a text that
// starts with a break gives an empty first line.
void write_text(std::string_view text, uint32_t code) {
    if (!diag_shown(code))
        return;
    diag_state &s = state();
    std::size_t pos = 0;
    // "a\r\n\nb\n" gives the two lines "a" and "b": the run of three breaks is skipped as one, and
    // the final break starts no further line. An empty text gives one empty line.
    do {
        std::size_t end = pos;
        while (end < text.size() && !is_break(text[end]))
            ++end;
        write_line(s, text.substr(pos, end - pos));
        pos = end;
        while (pos < text.size() && is_break(text[pos]))
            ++pos;
    } while (pos < text.size());
}

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void append_number(std::string &out, uint64_t magnitude, bool negative, int base) {
    // Base 0 would divide by zero and base 1 would never reduce the magnitude, so bases outside
    // the digit table fall back to 10.
    if (base < 2 || base > 36)
        base = 10;
    // Base 2 needs the most room, 64 digits for a 64-bit value; the sign goes straight to the
    // output.
    char buf[72];
    std::size_t n = 0;
    // Digits come out lowest first and are copied backwards below: 26 in base 16 is stored as "A",
    // "1" and appended as "1A". Testing at the end lets zero print as "0".
    do {
        buf[n++] = kDigits[magnitude % static_cast<unsigned>(base)];
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    if (negative)
        out.push_back('-');
    while (n > 0)
        out.push_back(buf[--n]);
}

void append_date_stamp(std::string &out) {
    time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr)
        return;
    char date[64], time_of_day[64];
    if (::strftime(date, sizeof date, "%x", &local) == 0 ||
        ::strftime(time_of_day, sizeof time_of_day, "%X", &local) == 0)
        return;
    out.append(date).append(" -- ").append(time_of_day);
}

} // namespace

void cc_diag_set_window_info(const char *title, const char *file, int32_t x, int32_t y,
                             int32_t width, int32_t height, int32_t maxLines, bool showWindow,
                             bool append) {
    diag_state &s = state();
    if (title != nullptr)
        s.settings.title = title;
    if (file != nullptr) {
        std::string name(file);
        // Cut before the comparison, so the name is compared in the form it is stored. Otherwise a
        // long name set twice would look changed and close the open report.
        if (name.size() > kDiagMaxFileName)
            name.resize(kDiagMaxFileName);
        // A report already open belongs to the old name.
        if (name != s.settings.file_name)
            close_file(s);
        s.settings.file_name = std::move(name);
    }
    s.settings.x = x;
    s.settings.y = y;
    s.settings.width = width;
    s.settings.height = height;
    s.settings.max_lines = maxLines;
    s.settings.show_window = showWindow;
    // Read only when a file is opened; a report already open keeps its position.
    s.settings.append = append;
}

void diag_apply_preferences(const qd::cf::Dictionary &prefs) {
    diag_state &s = state();
    diag_settings &d = s.settings;
    if (const auto *n = prefs.find_as<qd::cf::Number>("Displevel")) {
        // For example 0x0041FFFF gives mask 0x41 and level 0xFFFF, which shows kDiagProgress
        // (category 1) and kDiagFormatted (category 0x40) but not kDiagFrame (category 2).
        const uint32_t v = n->get<uint32_t>();
        d.category_mask = static_cast<uint16_t>(v >> 16);
        d.level = static_cast<uint16_t>(v & 0xFFFF);
    }
    if (const bool *b = prefs.find_as<bool>("Append"))
        d.append = *b;
    if (const bool *b = prefs.find_as<bool>("ShowWindow"))
        d.show_window = *b;
    if (const auto t = prefs.find_as<std::string>("Title"))
        d.title = *t;
    // Goes through the setter for its length limit and its closing of the old file. The other
    // arguments hand back the present values, so they stay as they are.
    if (const auto f = prefs.find_as<std::string>("Filename"))
        cc_diag_set_window_info(nullptr, f->c_str(), d.x, d.y, d.width, d.height, d.max_lines,
                                d.show_window, d.append);
    const std::pair<const char *, int32_t *> numbers[] = {
        {"X", &d.x},
        {"Y", &d.y},
        {"Width", &d.width},
        {"Height", &d.height},
        {"MaxLines", &d.max_lines},
    };
    for (const auto &[key, field] : numbers)
        if (const auto *n = prefs.find_as<qd::cf::Number>(key))
            *field = n->get<int32_t>();
}

void cc_diag_read_info(std::string_view domain) {
    const qd::cf::PreferenceDomain where{std::string(domain), qd::cf::PreferenceUser::current,
                                         qd::cf::PreferenceHost::current};
    qd::cf::Dictionary prefs;
    // A key that is listed but yields no value is left out, and its setting stays unchanged.
    for (const std::string &key : qd::cf::copy_preference_keys(where))
        if (std::optional<qd::cf::Value> value = qd::cf::copy_preference(key, where))
            prefs.set(key, std::move(*value));
    diag_apply_preferences(prefs);
}

const diag_settings &diag_current_settings() {
    return state().settings;
}

bool diag_shown(uint32_t code) {
    const diag_settings &d = state().settings;
    // With the defaults, mask 0x8000 and level 0, kDiagProgress fails because 0x8000 & 1 is 0. A
    // code without category bits is never shown.
    return (d.category_mask & (code >> 16)) != 0 && d.level >= (code & 0xFFFF);
}

void diag_items(std::span<const diag_item> items, uint32_t code) {
    // Tested before any text is built, so a filtered call does no formatting.
    if (!diag_shown(code))
        return;
    std::string text;
    for (const diag_item &item : items) {
        switch (item.kind) {
        case diag_item::Kind::Text:
            if (item.text != nullptr)
                text.append(item.text);
            break;
        case diag_item::Kind::Signed: {
            const bool negative = item.value < 0;
            // Negating in unsigned arithmetic keeps INT64_MIN exact.
            const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(item.value)
                                                : static_cast<uint64_t>(item.value);
            append_number(text, magnitude, negative, item.base);
            break;
        }
        case diag_item::Kind::Unsigned:
            append_number(text, static_cast<uint64_t>(item.value), false, item.base);
            break;
        case diag_item::Kind::Stamp:
            append_date_stamp(text);
            break;
        }
    }
    write_text(text, code);
}

void diag_line(const char *text, uint32_t code) {
    const diag_item items[] = {diag_item::str(text)};
    diag_items(items, code);
}

// Differs from diag_line, where a null text still writes an empty line.
void diag_3line(const char *a, const char *b, const char *c, uint32_t code) {
    if (a == nullptr && b == nullptr && c == nullptr)
        return;
    const diag_item items[] = {diag_item::str(a), diag_item::str(b), diag_item::str(c)};
    diag_items(items, code);
}

void diag_value_unsigned(const char *prefix, uint32_t value, int base, const char *suffix,
                         uint32_t code) {
    const diag_item items[] = {diag_item::str(prefix), diag_item::unum(value, base),
                               diag_item::str(suffix)};
    diag_items(items, code);
}

void diag_timestamp(uint32_t code) {
    const diag_item items[] = {diag_item::stamp()};
    diag_items(items, code);
}

void diag_printf(const char *format, ...) {
    if (!diag_shown(kDiagFormatted))
        return;
    char buf[kDiagMaxPrintf + 1];
    va_list args;
    va_start(args, format);
    // The result may exceed the buffer when the text was cut, so only its sign is used; the text
    // is passed on as a terminated string.
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        return;
    write_text(buf, kDiagFormatted);
}

std::string format_timestamp(uid_t uid, const timeval &now) {
    // 90061 seconds leave 3661 after whole days are removed; with user 501 and 250000 microseconds
    // the text is "(501) 01:01:01.250000".
    const long day_seconds = static_cast<long>(now.tv_sec % 86400);
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.3ld) %.2ld:%.2ld:%.2ld.%ld", static_cast<long>(uid),
                  day_seconds / 3600, (day_seconds / 60) % 60, day_seconds % 60,
                  static_cast<long>(now.tv_usec));
    return buf;
}

const char *timestamp() {
    static char buf[96];
    timeval now;
    if (::gettimeofday(&now, nullptr) != 0) {
        buf[0] = '\0';
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%s", format_timestamp(::getuid(), now).c_str());
    return buf;
}

int close_diagnostic_window() {
    diag_state &s = state();
    s.written = false;
    s.refused = false;
    if (s.fd < 0)
        return 0;
    int result = ::close(s.fd);
    // Cleared even when close fails, so the same descriptor is not closed twice.
    s.fd = -1;
    return result;
}

bool diag_written() {
    return state().written;
}

void diag_reset() {
    // Resetting the settings alone would leave the old report open, since the file name is looked
    // at only when no file is open.
    close_diagnostic_window();
    state().settings = diag_settings{};
}
