// tvxtouch: sets the access and modification times of files for the install scripts.
//
//   tvxtouch [-r<file>] [-d<seconds>] [-n] [-o] [-v] file ...
//   tvxtouch --help | -h | --version
//
// The exit status is 0, or one of the negative tvx_status codes (a shell sees 255 ... 252).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

enum tvx_status : int {
    tvx_ok = 0,
    tvx_command_line_error = -1,
    tvx_cannot_examine = -2,
    tvx_no_time_of_day = -3,
    tvx_cannot_set_times = -4,
};

struct tvx_options {
    const char *relative_file = nullptr; // "-r<file>"; nullptr: the current time
    bool has_delta = false;              // "-d<seconds>"
    long delta = 0;
    bool only_if_newer = false; // "-n"
    bool only_if_older = false; // "-o"
    bool verbose = false;       // "-v"
    int first_file = 0;         // index in argv of the first file name
};

// Both times a target gets, in the precision utimes-style calls take.
struct tvx_times {
    timeval access;
    timeval modification;
};

void print_usage(FILE *to) {
    std::fputs(
        "Usage: tvxtouch [-r<file>] [-d<time delta>] file ...\n"
        "   Changes the access and modification date/time of the given files to\n"
        "   the current date/time.\n"
        "\t\t-r<relative file>   - If this flag is specified, then the target file(s) is\n"
        "\t\t\t\t\tgiven a date and time equal to the ones for the file\n"
        "\t\t\t\t\tspecified in this parameter.\n"
        "\t\t-d<delta>   - If this flag is specified, then the date/time to be set\n"
        "\t\t\t\t\tto the target file will be adjusted by <delta> seconds.  A\n"
        "\t\t\t\t\tnegative number is allowed\n"
        "\n"
        "\t\t-n  - Only change a file if the new modification date is newer than it's existing "
        "date\n"
        "\t\t-o  - Only change a file if the new modification date is older than it's existing "
        "date\n"
        "\t\t-v  - Verbose output\n"
        "   Example:\n"
        "\t\ttvxtouch -r/tmp/reference -d-120 -o /tmp/target\n"
        "\n"
        "\t\tGives /tmp/target a modification date/time two minutes before the one of\n"
        "\t\t/tmp/reference, but only if its current one is greater than that time.\n",
        to);
}

int invalid_parameter(const char *argument) {
    std::fprintf(stderr, "Invalid parameter: %s\n", argument);
    print_usage(stderr);
    return tvx_command_line_error;
}

// A delta is a decimal number of seconds and nothing else: "-dabc" or "-d12x" would otherwise
// move nothing, or something else than asked, without a word. Out-of-range values saturate at
// LONG_MIN / LONG_MAX (the kernel clamps far-off times anyway).
bool read_delta(const char *text, long &delta) {
    char *end = nullptr;
    delta = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

// What --help, -h and --version answer; nothing else is done then.
enum class tvx_query { none, help, version };

tvx_query query_of(const char *argument) {
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
        return tvx_query::help;
    if (std::strcmp(argument, "--version") == 0)
        return tvx_query::version;
    return tvx_query::none;
}

int parse_arguments(int argc, char **argv, tvx_options &options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *argument = argv[i];
        switch (argument[1]) {
        case 'r':
            options.relative_file = argument + 2;
            break;
        case 'd':
            if (!read_delta(argument + 2, options.delta))
                return invalid_parameter(argument);
            options.has_delta = true;
            break;
        case 'n':
        case 'o':
        case 'v': {
            // Flags are exactly two characters: "-nv" is refused rather than half understood.
            if (argument[2] != '\0')
                return invalid_parameter(argument);
            bool &flag = argument[1] == 'n'   ? options.only_if_newer
                         : argument[1] == 'o' ? options.only_if_older
                                              : options.verbose;
            flag = true;
            break;
        }
        default:
            return invalid_parameter(argument);
        }
    }
    if (i >= argc) {
        std::fputs("No filename specified\n", stderr);
        print_usage(stderr);
        return tvx_command_line_error;
    }
    options.first_file = i;
    return tvx_ok;
}

void print_time(const char *prefix, time_t seconds) {
    // asctime_r refuses (NULL) what does not fit its 26-byte form, e.g. years past 9999.
    char text[26];
    struct tm local;
    if (localtime_r(&seconds, &local) && asctime_r(&local, text)) {
        std::printf("%s%s", prefix, text);
        return;
    }
    std::printf("%s <unknown date> %.2ld:%.2ld:%.2ld\n", prefix, (long)(seconds / 3600 % 24),
                (long)(seconds / 60 % 60), (long)(seconds % 60));
}

void print_times(const char *access_prefix, const char *modification_prefix,
                 const tvx_times &times) {
    print_time(access_prefix, times.access.tv_sec);
    print_time(modification_prefix, times.modification.tv_sec);
}

// A call on a file that failed: what failed, the path, the call's result and errno, with
// the words for it that a person reads.
int file_error(const char *what, const char *path, int result, tvx_status status) {
    const int error = errno;
    std::fprintf(stderr, "tvxtouch: %s: %s, with return=%d, errno=%d (%s)\n", what, path, result,
                 error, std::strerror(error));
    return status;
}

timeval to_timeval(const timespec &t) {
    return timeval{t.tv_sec, t.tv_nsec / 1000};
}

int get_new_times(const tvx_options &options, tvx_times &times) {
    if (options.relative_file) {
        struct stat info;
        int result = stat(options.relative_file, &info);
        if (result != 0)
            return file_error("Unable to get times from relative file", options.relative_file,
                              result, tvx_cannot_examine);
        times.access = to_timeval(info.st_atim);
        times.modification = to_timeval(info.st_mtim);
        if (options.verbose)
            std::printf("Relative File: %s\n", options.relative_file);
    } else {
        timeval now;
        int result = gettimeofday(&now, nullptr);
        if (result != 0) {
            const int error = errno;
            std::fprintf(stderr, "tvxtouch: gettimeofday() failed with return=%d, errno=%d (%s)\n",
                         result, error, std::strerror(error));
            return tvx_no_time_of_day;
        }
        times.access = times.modification = now;
        if (options.verbose)
            std::printf("Using time of day\n");
    }
    if (options.verbose)
        print_times("Access Time: ", "Modification Time: ", times);
    return tvx_ok;
}

// Saturates instead of overflowing; the kernel clamps far-off times to what the file
// system can store anyway.
time_t add_seconds(time_t seconds, long delta) {
    time_t sum;
    if (!__builtin_add_overflow(seconds, delta, &sum))
        return sum;
    return delta < 0 ? std::numeric_limits<time_t>::min() : std::numeric_limits<time_t>::max();
}

void apply_delta(const tvx_options &options, tvx_times &times) {
    times.access.tv_sec = add_seconds(times.access.tv_sec, options.delta);
    times.modification.tv_sec = add_seconds(times.modification.tv_sec, options.delta);
    if (options.verbose) {
        std::printf("Delta: %ld\n", options.delta);
        print_times("Access Time with Delta: ", "Modification Time with Delta: ", times);
    }
}

int touch_file(const char *path, const tvx_options &options, const tvx_times &times) {
    struct stat info;
    int result = stat(path, &info);
    if (result != 0)
        return file_error("Unable to get times from target file", path, result, tvx_cannot_examine);
    if (options.verbose) {
        std::printf("Checking target file %s:\n", path);
        print_times("   Access Time: ", "   Modification Time: ", times);
    }
    if (options.only_if_newer && info.st_mtim.tv_sec >= times.modification.tv_sec) {
        if (options.verbose)
            std::printf("   New time is not newer than existing time, skipping target file\n");
        return tvx_ok;
    }
    if (options.only_if_older && info.st_mtim.tv_sec <= times.modification.tv_sec) {
        if (options.verbose)
            std::printf("   New time is not older than existing time, skipping target file\n");
        return tvx_ok;
    }
    if (options.verbose)
        std::printf("Modifying target file: %s\n", path);
    const timespec new_times[2] = {
        {times.access.tv_sec, times.access.tv_usec * 1000},
        {times.modification.tv_sec, times.modification.tv_usec * 1000},
    };
    result = utimensat(AT_FDCWD, path, new_times, 0);
    if (result != 0)
        return file_error("Unable to set times for target file", path, result,
                          tvx_cannot_set_times);
    return tvx_ok;
}

} // namespace

int main(int argc, char **argv) {
    // Asked among the options, --help and --version answer and nothing is touched.
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        switch (query_of(argv[i])) {
        case tvx_query::help:
            print_usage(stdout);
            return tvx_ok;
        case tvx_query::version:
            std::printf("tvxtouch %s\n", QD_VERSION);
            return tvx_ok;
        case tvx_query::none:
            break;
        }
    }
    tzset();
    tvx_options options;
    int status = parse_arguments(argc, argv, options);
    if (status != tvx_ok)
        return status;
    tvx_times times;
    status = get_new_times(options, times);
    if (status != tvx_ok)
        return status;
    if (options.has_delta)
        apply_delta(options, times);
    // The first file that fails ends the run; the ones before it stay changed.
    for (int i = options.first_file; i < argc; ++i) {
        status = touch_file(argv[i], options, times);
        if (status != tvx_ok)
            return status;
    }
    return tvx_ok;
}
