/*
 * Creates an empty bundle folder and copies the default settings file beside it, with filesystem
 * failures reported through one error code.
 */
#include "pref_default_bundle.h"

#include "qd_pref_file.h"

#include <filesystem>
#include <system_error>

namespace qd::prefs_test {

std::string install_default_prefs_bundle(const std::string &folder, std::string *error) {
    namespace fs = std::filesystem;
    const fs::path bundle = fs::path(folder) / "Quilldeck Background.app";
    std::error_code ec;
    // A folder that already exists is no error, and the copy overwrites, so repeated calls work.
    fs::create_directories(bundle, ec);
    if (!ec)
        fs::copy_file(QD_PREFS_DEFAULTS_SOURCE, fs::path(folder) / QD_DEFAULT_PREFS_FILE,
                      fs::copy_options::overwrite_existing, ec);
    if (ec) {
        if (error)
            *error = ec.message();
        return {};
    }
    return bundle.string();
}

} // namespace qd::prefs_test
