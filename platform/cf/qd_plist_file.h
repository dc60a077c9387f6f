// Property-list files: XML and binary, read and written through libplist.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <string>
#include <string_view>

namespace qd::cf {

enum class PlistFormat { Xml, Binary };

// Parses an XML or binary property list (the format is detected from the bytes). Empty,
// truncated or foreign bytes give ErrorCode::corrupt.
Result<Value> parse_plist(std::string_view bytes);
// The same, for callers that need a dictionary at the top (ErrorCode::wrong_type otherwise).
Result<Dictionary> parse_plist_dictionary(std::string_view bytes);

// Serialises a value. Fails with ErrorCode::unencodable for what the formats cannot hold: a
// string or key with a NUL character, a date outside the years 1933 to 2069.
Result<std::string> serialize_plist(const Value &value, PlistFormat format = PlistFormat::Xml);

// Reads and parses a file; a missing file gives ErrorCode::not_found. The file is never
// changed by reading.
Result<Value> read_plist(const std::string &path);
Result<Dictionary> read_plist_dictionary(const std::string &path);

// Writes a property list atomically (see write_file_atomically).
Result<void> write_plist(const std::string &path, const Value &value,
                         PlistFormat format = PlistFormat::Xml);

// Reads a whole file into memory.
Result<std::string> read_file_bytes(const std::string &path);

// Replaces a file's contents so that readers and a crash at any moment see either the old
// contents or the new, never a mixture: the bytes go to a temporary file in the same folder,
// are flushed to disk, and the temporary file is renamed over the target. An existing file
// keeps its permission bits; a new one gets new_file_mode (less the umask).
Result<void> write_file_atomically(const std::string &path, std::string_view bytes,
                                   unsigned new_file_mode = 0644);

// Name of a temporary file of this process beside a file named name: "<name><marker><pid>.",
// which the caller completes with a unique ending of letters or digits. The pid in it is what
// lets remove_stale_temporaries tell a write still under way from one that was killed.
std::string temporary_name_stem(const std::string &name, std::string_view marker);

// Removes the files of folder named by temporary_name_stem with this marker that belong to
// this user and whose writing process is gone: what writes killed midway left behind. Writers
// call it before they save into folder; failures change nothing.
void remove_stale_temporaries(const std::string &folder, std::string_view marker);

} // namespace qd::cf
