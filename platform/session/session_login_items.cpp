/*
 * Merges the login item lists of two preference scopes and turns an item's path into a detached
 * process. item_command() decides by what is on disk: a plain executable runs itself, a preference
 * pane goes to its host, and another folder is opened as a bundle to find its program. open_item()
 * runs that command with the home directory as working directory. An empty command has several
 * causes, so open_item() sorts them out again before it hands the path to xdg-open.
 */
#include "session_login_items.h"

#include "qd_bundle.h"
#include "qd_paths.h"
#include "qd_preferences.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qd::session {

namespace {

// Adds to the list built so far, so the order of the calls decides which entry wins. A missing key
// or a value that is not an array adds nothing.
void append_items(const qd::cf::PreferenceDomain &domain, const LoginItemKeys &keys,
                  std::vector<LoginItem> &items) {
    const auto value = qd::cf::copy_preference(keys.array_key, domain);
    if (!value)
        return;
    const auto *array = value->as<qd::cf::Array>();
    if (!array)
        return;
    for (const auto &entry : *array) {
        const auto *dict = entry.as<qd::cf::Dictionary>();
        if (!dict)
            continue;
        const auto path = dict->find_as<std::string>(keys.path_key);
        if (!path || path->empty())
            continue;
        const bool *hide = dict->find_as<bool>(keys.hide_key);
        // The first entry for a path stays, with its hide flag: if the first scope lists /A hidden
        // and the second lists /A shown, the result is one hidden /A. Paths are compared as text.
        const bool seen = std::any_of(items.begin(), items.end(),
                                      [path](const LoginItem &item) { return item.path == *path; });
        if (!seen)
            items.push_back({*path, hide && *hide});
    }
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string &path) {
    struct stat st {};
    // Folders can pass the X_OK test too, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool is_preference_pane(const std::string &path) {
    std::string name = path;
    // A trailing slash must not hide the suffix: "/P/Foo.prefPane/" counts as a pane. The size
    // check leaves "/" itself intact.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name.ends_with(".prefPane");
}

} // namespace

std::vector<LoginItem> read_login_items(const LoginItemKeys &keys) {
    std::vector<LoginItem> items;
    append_items({keys.domain, qd::cf::PreferenceUser::any, qd::cf::PreferenceHost::current}, keys,
                 items);
    append_items({keys.domain, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any}, keys,
                 items);
    return items;
}

std::string preferences_host_program() {
    return qd::cf::system_path(
        "/Applications/System Preferences.app/Contents/MacOS/System Preferences");
}

std::vector<std::string> item_command(const std::string &path) {
    if (!is_directory(path))
        return is_executable_file(path) ? std::vector<std::string>{path}
                                        : std::vector<std::string>{};
    // Tested before the bundle lookup, so a pane is never started through an executable of its
    // own.
    if (is_preference_pane(path)) {
        const std::string host = preferences_host_program();
        if (!is_executable_file(host))
            return {};
        return {host, "--pane", path};
    }
    auto bundle = qd::cf::Bundle::open(path);
    if (!bundle)
        return {};
    const auto *name = bundle->info_value("CFBundleExecutable");
    const auto text = name ? name->as<std::string>() : std::nullopt;
    // A name that climbs out of MacOS/ is not this bundle's program.
    if (!text || text->empty() || text->find('/') != std::string::npos)
        return {};
    const std::string program = bundle->executable_folder() + "/" + *text;
    if (!is_executable_file(program))
        return {};
    return {program};
}

bool open_item(const std::string &path) {
    const std::vector<std::string> command = item_command(path);
    const QString home = QString::fromStdString(qd::cf::home_directory());
    if (!command.empty()) {
        QStringList arguments;
        for (std::size_t i = 1; i < command.size(); ++i)
            arguments << QString::fromStdString(command[i]);
        return QProcess::startDetached(QString::fromStdString(command[0]), arguments, home);
    }
    struct stat st {};
    // An empty command can also mean that the path does not exist, and then there is nothing to
    // pass on.
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // A pane is no document: without its host nothing else can show it.
    if (is_directory(path) && is_preference_pane(path)) {
        std::fprintf(stderr, "qdsessiond: %s: no preferences host at %s\n", path.c_str(),
                     preferences_host_program().c_str());
        return false;
    }
    // Plain folders and bundles without a usable program also end up here, not only documents. The
    // result tells whether xdg-open started, not whether it could show the item.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(path)},
                                   home);
}

} // namespace qd::session
