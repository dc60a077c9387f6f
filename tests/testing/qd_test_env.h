// Test support: every test program runs in a throwaway root and HOME.
#pragma once

#include <string>

namespace qd::test {

// A fresh directory tree with "root/" (exported as QD_ROOT), "home/" (exported as HOME) and
// "run/" (exported as XDG_RUNTIME_DIR);
// the previous values come back and the tree is removed when the object goes away.
class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    const std::string &dir() const { return dir_; }
    const std::string &root() const { return root_; }
    const std::string &home() const { return home_; }
    // A path below the scratch root for one of the system's absolute paths.
    std::string path(const std::string &absolute) const;

private:
    std::string dir_, root_, home_;
    std::string saved_root_, saved_home_, saved_runtime_;
    bool had_root_ = false, had_home_ = false, had_runtime_ = false;
};

// The staged installation tree of this build.
std::string stage_dir();

// A path to `path` (a staged program or folder, or any file of the build) that every user
// can reach, for what a test runs as another user: the checkout may sit in a folder only its
// owner can enter (a clone below /root, any 0700 folder). When the path is reachable as it
// is, that is the answer; otherwise the staged tree, or the one file, is copied once per
// test program into a world-readable temporary folder (removed at exit). Empty when the
// copy failed; the reason is printed.
std::string reachable_by_everyone(const std::string &path);

// Where a GUI test saves the picture of one state: "<build>/screenshots/<test>/<state>.png";
// the folder is made.
std::string screenshot_path(const std::string &test, const std::string &state);

// Writes a file (creating its folders); fails the running test on error.
void write_file(const std::string &path, const std::string &contents);
// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::string &path);

} // namespace qd::test
