#include "qd_url.h"

#include "qd_paths.h"
#include "qd_text.h"

#include <cctype>
#include <pwd.h>
#include <unistd.h>

namespace qd::cf {

namespace {

// A lone "/" survives, so "///" becomes "/". The result points into the caller's characters.
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

std::string last_path_component(std::string_view path) {
    path = without_trailing_slashes(path);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deleting_last_path_component(std::string_view path) {
    path = without_trailing_slashes(path);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return "";
    // "/a" has its slash at 0 and keeps one character, the root. The second trim handles doubled
    // slashes: "/a//b" is cut to "/a/" and then to "/a".
    return std::string(without_trailing_slashes(path.substr(0, slash == 0 ? 1 : slash)));
}

std::string appending_path_component(std::string_view path, std::string_view component) {
    while (!component.empty() && component.front() == '/')
        component.remove_prefix(1);
    if (path.empty())
        return std::string(component);
    std::string out(without_trailing_slashes(path));
    if (out != "/")
        out += '/';
    out += component;
    return out;
}

std::string path_extension(std::string_view path) {
    const std::string last = last_path_component(path);
    const auto dot = last.rfind('.');
    // A dot at 0 marks a hidden name, not an extension. A name that ends in a dot, such as "a.",
    // passes this test and yields an empty extension.
    if (dot == std::string::npos || dot == 0 || last == "/")
        return "";
    return last.substr(dot + 1);
}

std::string deleting_path_extension(std::string_view path) {
    const std::string ext = path_extension(path);
    std::string out(without_trailing_slashes(path));
    // Both calls trim the path alike, so the extension is sure to be its tail. "/a/c.tar.gz/" is
    // trimmed to 11 characters; less 2, and 1 for the dot, that leaves "/a/c.tar".
    if (!ext.empty())
        out.resize(out.size() - ext.size() - 1);
    return out;
}

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/')
        out.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string expanding_tilde(std::string_view path) {
    if (path.empty() || path.front() != '~')
        return std::string(path);
    const auto slash = path.find('/');
    // For "~bob/x" the slash is at 4, so user is the 3 characters "bob" and rest is "/x".
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    const std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = home_directory();
    } else {
        const std::string name(user);
        const passwd *pw = getpwnam(name.c_str());
        if (!pw || !pw->pw_dir)
            return std::string(path);
        // Copied at once, since a later call may overwrite getpwnam's record.
        home = pw->pw_dir;
    }
    return std::string(without_trailing_slashes(home)) + std::string(rest);
}

std::string standardizing_path(std::string_view input) {
    const std::string expanded = expanding_tilde(input);
    const bool absolute = !expanded.empty() && expanded.front() == '/';
    std::vector<std::string> parts;
    for (const auto &part : path_components(expanded)) {
        if (part == "/" || part == ".")
            continue;
        // In a relative path, a ".." with nothing left to cancel is kept: "a/../../b" drops "a",
        // keeps the second ".." and gives "../b".
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        if (part == ".." && absolute)
            continue; // nothing lies above "/"
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

std::string file_url_from_path(std::string_view path, bool is_directory) {
    std::string absolute(path);
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[4096];
        // Falls back to "/" when the current folder cannot be read or does not fit the buffer.
        const std::string base = getcwd(cwd, sizeof cwd) ? cwd : "/";
        absolute = appending_path_component(base, absolute);
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The unsigned type matters: a byte above 127 must not turn negative before it indexes hex.
    // "é" (C3 A9) becomes "%C3%A9".
    for (unsigned char c : absolute) {
        // "%", "?" and "#" are not in the list; encoded, they come back unchanged through
        // path_from_file_url.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos;
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    if (is_directory && url.back() != '/')
        url += '/';
    return url;
}

std::optional<std::string> path_from_file_url(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = url.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    url.remove_prefix(slash);
    // Cut before decoding, so an encoded "%3F" stays part of the name.
    if (const auto end = url.find_first_of("?#"); end != std::string_view::npos)
        url = url.substr(0, end);
    std::string path;
    for (std::size_t i = 0; i < url.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands, as in "%zz" or a cut-off
        // "%4". "%41" gives 4 * 16 + 1 = 65, "A".
        if (url[i] == '%' && i + 2 < url.size() && hex_digit_value(url[i + 1]) >= 0 &&
            hex_digit_value(url[i + 2]) >= 0) {
            const char c =
                static_cast<char>(hex_digit_value(url[i + 1]) * 16 + hex_digit_value(url[i + 2]));
            if (c == '\0')
                return std::nullopt; // a NUL cannot be part of a path
            path += c;
            i += 2;
        } else {
            path += url[i];
        }
    }
    return std::string(without_trailing_slashes(path));
}

namespace {

void append_percent_encoded(std::string &out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

} // namespace

std::string url_to_system_encoding(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += utf8[i++];
            continue;
        }
        const std::string_view one = utf8.substr(i, utf8_sequence_length(lead));
        if (auto encoded = encode_text(one, system_encoding()); encoded.ok())
            out += *encoded;
        else
            append_percent_encoded(out, one);
        i += one.size();
    }
    return out;
}

std::string uri_from_system_encoding(std::string_view bytes) {
    std::string out;
    for (const char ch : decode_text_lossy(bytes, system_encoding())) {
        if (static_cast<unsigned char>(ch) < 0x80)
            out += ch;
        else
            append_percent_encoded(out, std::string_view(&ch, 1));
    }
    return out;
}

} // namespace qd::cf
