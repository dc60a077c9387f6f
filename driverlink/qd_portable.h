// Portable string, memory and file helpers, kept with their classic signatures because
// the driver link, the agent and the legacy preference code are written against them.
// Strings are NUL-terminated unless "Pascal" is said (length byte first, at most 255
// characters); lengths are signed 16-bit values. Every helper reports failure only by its
// result and never prints.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Memory

enum : uint32_t { QD_BUFFER_CLEAR = 0x02 };

void *get_buffer(size_t size, uint32_t flags);
void free_buffer(void *p);

// A relocatable block: a 16-bit lock count in front of the data.
struct qd_global;
qd_global *get_global(size_t size, uint32_t flags);
void free_global(qd_global *h);
void *lock_global(qd_global *h);
void unlock_global(qd_global *h);
bool global_is_locked(const qd_global *h);
int16_t global_lock_count(const qd_global *h);

void *tqd_malloc(size_t n);
void tqd_free(void *p);

// ---------------------------------------------------------------------------------------
// Strings

int16_t far_strlen(const char *s);
char *far_strcpy(char *d, const char *s);
char *far_strncpy(char *d, const char *s, int n);
int far_strncmp(const char *a, const char *b, int n);
void far_copy_buffer(void *d, const void *s, long n);
char *far_itoa(int32_t value, char *d);

// Pascal to NUL-terminated; d needs room for 256 bytes. Returns the length.
int16_t pstr_to_cstr(char *d, const unsigned char *p);
// NUL-terminated to Pascal; d needs room for 256 bytes. A longer string is cut to 255
// characters instead of overrunning the length byte and the buffer.
void cstr_to_pstr(unsigned char *d, const char *s);
void pascal_string_to_c_string(char *d, const unsigned char *p);
void c_string_to_pascal_string(unsigned char *d, const char *s);

// ---------------------------------------------------------------------------------------
// Files
//
// A file path names a folder: the current directory (volume 0, directory 0) or one of the
// system's known folders, identified by its four-character folder type. Known folders map
// below the system root; the Preferences folder is the user's.

struct sfilepath {
    int16_t vref;           // 0 = default volume, QD_SYSTEM_DISK = the system disk
    int32_t dirid;          // 0 = default directory, else a folder type such as 'pref'
    uint32_t explicit_flag; // set when found by a search or a known folder
};
static_assert(sizeof(sfilepath) == 12);

constexpr int16_t QD_SYSTEM_DISK = -32768;
constexpr int32_t qd_folder_type(const char (&code)[5]) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
                                static_cast<uint32_t>(static_cast<unsigned char>(code[3])));
}

// The catalog information a file carries besides its forks.
struct qd_finder_info {
    uint32_t file_type;
    uint32_t creator;
    uint16_t finder_flags;
    uint8_t attributes; // bit 0x01: locked
    uint8_t pad;
};
constexpr uint8_t QD_ATTR_LOCKED = 0x01;
constexpr uint16_t QD_FINDER_FLAG_INITED = 0x0100; // cleared on copy

enum : int8_t { QD_PERM_READ = 1, QD_PERM_WRITE = 2, QD_PERM_READ_WRITE = 3 };

sfilepath *make_new_filepath();
void release_filepath(sfilepath *p);
bool get_prefs_filepath(sfilepath *p);
sfilepath *search_file_in_system_folder(const char *name, sfilepath *p);
bool file_exists(const char *name, const sfilepath *p);
bool is_readonly(const char *name, const sfilepath *p);
bool make_file_readonly(const char *name, const sfilepath *p);
bool delete_file(const char *name, const sfilepath *p);
bool get_finder_attributes(const char *name, const sfilepath *p, qd_finder_info *info);
bool set_finder_attributes(const char *name, const sfilepath *p, const qd_finder_info *info);
int open_file(const char *name, sfilepath *p, int8_t permission);
long read_file(int ref, void *buffer, long count);
bool close_file(int ref);
bool copy_file(const char *source, const sfilepath *sp, const char *destination,
               const sfilepath *dp);

// The folder a file path names, as a POSIX path (empty when it names no known folder).
bool filepath_folder(const sfilepath *p, char *out, size_t capacity);
