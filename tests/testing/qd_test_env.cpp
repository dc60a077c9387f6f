/*
 * Gives a test program a disposable root, home and runtime folder, and helps it find, share and
 * read files. ScratchRoot builds its tree first and then points QD_ROOT, HOME and XDG_RUNTIME_DIR
 * at it; its destructor puts the old values back before deleting the tree. reachable_by_everyone
 * returns a path unchanged when others can already get to it, and otherwise copies into one folder
 * that g_copies makes on first need and deletes at exit.
 */
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qd::test {

namespace {

// An unset variable and an empty one both save as "", so had keeps them apart and restore_env can
// unset the first and set the second.
void save_env(const char *name, std::string &saved, bool &had) {
    const char *value = std::getenv(name);
    had = value != nullptr;
    saved = value ? value : "";
}

void restore_env(const char *name, const std::string &saved, bool had) {
    if (had)
        setenv(name, saved.c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

ScratchRoot::ScratchRoot() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string;
    // afterwards it holds the real folder name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qdtest.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot create a scratch directory");
    dir_ = tmpl;
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    std::filesystem::create_directories(root_ + "/Library/Preferences");
    std::filesystem::create_directories(root_ + "/Users/Shared");
    std::filesystem::create_directories(home_ + "/Library/Preferences");
    // The session's runtime folder, private as the login manager makes it (Qt and PulseAudio
    // put their sockets there).
    const std::string runtime = dir_ + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Saving has to come before the setenv calls below. The environment belongs to the whole
    // process, so nested objects must go away in reverse order to restore the right values.
    save_env("QD_ROOT", saved_root_, had_root_);
    save_env("HOME", saved_home_, had_home_);
    save_env("XDG_RUNTIME_DIR", saved_runtime_, had_runtime_);
    setenv("QD_ROOT", root_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
    restore_env("QD_ROOT", saved_root_, had_root_);
    restore_env("HOME", saved_home_, had_home_);
    restore_env("XDG_RUNTIME_DIR", saved_runtime_, had_runtime_);
    // With an error code, a failed removal is ignored instead of thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ScratchRoot::path(const std::string &absolute) const {
    // Both "/Library/x" and "Library/x" become root_ + "/Library/x"; an empty path gives root_ +
    // "/".
    return root_ + (absolute.empty() || absolute[0] != '/' ? "/" : "") + absolute;
}

std::string screenshot_path(const std::string &test, const std::string &state) {
    const std::filesystem::path dir =
        std::filesystem::path(stage_dir()).parent_path() / "screenshots" / test;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return (dir / (state + ".png")).string();
}

std::string stage_dir() {
    // A QD_STAGE variable that is set but empty counts as unset, and the compiled-in value is
    // used.
    if (const char *s = std::getenv("QD_STAGE"); s && *s)
        return s;
    return QD_STAGE;
}

namespace {

namespace fs = std::filesystem;

// Every folder on the way may be entered by others, and the end read and run by them.
bool others_reach(const fs::path &path) {
    std::error_code ec;
    const fs::perms end = fs::status(path, ec).permissions();
    if (ec || (end & fs::perms::others_read) == fs::perms::none)
        return false;
    for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        // Passing through a folder needs only its execute bit, so a folder of mode 0711 is
        // accepted.
        if ((fs::status(folder, ec).permissions() & fs::perms::others_exec) == fs::perms::none)
            return false;
        // The root folder is its own parent, so without this stop the loop would never end.
        if (folder == folder.root_path())
            break;
    }
    return true;
}

// The world-readable folder of this test program's copies; removed when it ends.
struct SharedCopies {
    std::string dir;
    ~SharedCopies() {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
    bool make() {
        if (!dir.empty())
            return true;
        char pattern[] = "/tmp/qd-shared-XXXXXX";
        if (!::mkdtemp(pattern))
            return false;
        dir = pattern;
        // mkdtemp makes the folder with mode 0700, which would keep other users out of everything
        // copied into it.
        fs::permissions(dir, fs::perms(0755));
        return true;
    }
};
SharedCopies g_copies;

} // namespace

std::string reachable_by_everyone(const std::string &path) {
    if (others_reach(path))
        return path;
    if (!g_copies.make()) {
        std::fprintf(stderr, "cannot make a shared folder for %s\n", path.c_str());
        return {};
    }
    const std::string stage = stage_dir();
    // The added slash keeps a sibling such as "/b/stage2" from passing for part of "/b/stage".
    // With that stage, "/b/stage/bin/x" maps to "stage/bin/x" in the shared folder, while
    // "/b/data.txt" maps to "files/b/data.txt".
    const bool staged = path == stage || path.starts_with(stage + "/");
    // The whole staged tree moves together: its programs find their resources beside them.
    const std::string copy = staged ? g_copies.dir + "/stage" + path.substr(stage.size())
                                    : g_copies.dir + "/files" + path;
    std::error_code ec;
    // A copy made earlier in this program is reused as it is, so later changes to the source don't
    // reach it.
    if (!fs::exists(copy, ec)) {
        const std::string from = staged ? stage : path;
        const std::string to = staged ? g_copies.dir + "/stage" : copy;
        fs::create_directories(fs::path(to).parent_path(), ec);
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            std::fprintf(stderr, "cannot copy %s for other users: %s\n", from.c_str(),
                         ec.message().c_str());
            return {};
        }
        // Reachable all the way down: every folder of the copy, then every file in it.
        for (fs::path folder = fs::path(to); folder != fs::path(g_copies.dir);
             folder = folder.parent_path())
            fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add, ec);
        auto open_up = [&ec](const fs::path &p) {
            const fs::perms mode = fs::symlink_status(p, ec).permissions();
            // Others get execute only where it means something: a 0700 program becomes 0705 and a
            // 0600 file 0604. The bits are added, so the owner's stay.
            const bool runs = fs::is_directory(p, ec) ||
                              (mode & fs::perms::owner_exec) != fs::perms::none;
            fs::permissions(p, fs::perms::others_read | (runs ? fs::perms::others_exec
                                                               : fs::perms::none),
                            fs::perm_options::add, ec);
        };
        open_up(to);
        if (fs::is_directory(to, ec)) {
            for (const auto &entry : fs::recursive_directory_iterator(to, ec))
                if (!entry.is_symlink())
                    open_up(entry.path());
        }
    }
    return copy;
}

void write_file(const std::string &path, const std::string &contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace qd::test
