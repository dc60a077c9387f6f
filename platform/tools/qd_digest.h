// Digests of files and bytes, in process (OpenSSL): MD5, as "/sbin/md5 -q" and md5sum print
// it, and SHA-256, for the signed update catalogue. Lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::tools {

// The file's digest, streamed; nothing when it cannot be opened or read (a folder included).
std::optional<std::string> md5_file_hex(const std::string &path);
std::optional<std::string> sha256_file_hex(const std::string &path);

std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The same digests over a file, together with its size, read once.
struct FileDigests {
    std::string md5;
    std::string sha256;
    std::uint64_t size = 0;
};
std::optional<FileDigests> digest_file(const std::string &path);

} // namespace qd::tools
