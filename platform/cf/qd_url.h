// File URLs and POSIX paths, worked on as text the way the original URL and path calls do:
// nothing here touches the file system except "~user" lookups in the password database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::cf {

// "/a/b/c.txt" → "c.txt"; a trailing "/" is ignored ("/a/b/" → "b"); "/" → "/"; "" → "".
std::string last_path_component(std::string_view path);
// "/a/b/c" → "/a/b"; "/a" → "/"; "/" → "/"; "c" → ""; a trailing "/" is ignored first.
std::string deleting_last_path_component(std::string_view path);
// Joins with exactly one "/" between them ("/a/" + "b" → "/a/b"); an empty path gives the
// component unchanged.
std::string appending_path_component(std::string_view path, std::string_view component);
// "c.tar.gz" → "gz"; "" when the last component has no extension (".profile" has none).
std::string path_extension(std::string_view path);
// The path without the last component's extension and its dot.
std::string deleting_path_extension(std::string_view path);
// The components, "/" first for an absolute path, empty ones dropped: "/a//b/" → "/", "a", "b".
std::vector<std::string> path_components(std::string_view path);

// "~" and "~/..." → the current user's home folder; "~name/..." → that user's home (the path
// stays as it is when there is no such user).
std::string expanding_tilde(std::string_view path);
// Expands "~", removes empty and "." components, resolves ".." against the components before
// it (never above "/"), and drops a trailing "/".
std::string standardizing_path(std::string_view path);

// "file://" URL of an absolute path (percent-encoding what needs it); a relative path is made
// absolute against the current folder first.
std::string file_url_from_path(std::string_view path, bool is_directory = false);
// The POSIX path of a "file://" URL (host empty or "localhost"), decoded; nothing for
// anything else.
std::optional<std::string> path_from_file_url(std::string_view url);

// Web addresses kept where texts are in the system encoding (the driver's data spaces,
// Internet Config) and handed to the desktop's URL helper:
// - a URL as UTF-8 → its form in the system encoding; characters that encoding lacks are
//   percent-encoded as UTF-8, so the address survives where '?' would break it;
std::string url_to_system_encoding(std::string_view utf8);
// - a URL in the system encoding → the URI a desktop helper takes: ASCII, every character
//   outside it percent-encoded as UTF-8 ("M\x9Fller" → "M%C3%BCller").
std::string uri_from_system_encoding(std::string_view bytes);

} // namespace qd::cf
