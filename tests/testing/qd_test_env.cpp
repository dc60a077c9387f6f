#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qd::test {

namespace {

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
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ScratchRoot::path(const std::string &absolute) const {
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
    if (const char *s = std::getenv("QD_STAGE"); s && *s)
        return s;
    return QD_STAGE;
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
