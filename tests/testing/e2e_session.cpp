#include "e2e_session.h"

#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_test_env.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qd::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Program

Program::~Program() {
    // Closing the input first lets a child that reads it see the end and leave by itself. The
    // output stays open until the child is gone, so that its last words do not hit a broken pipe.
    if (in_ >= 0)
        ::close(in_);
    if (pid_ > 0 && !exited_)
        terminate(3s);
    if (out_ >= 0)
        ::close(out_);
}

// True means only that the fork worked. A program that cannot be executed shows up later as exit
// status 127, a failed change of user as 126. argv[0] must be a path, as execve() does not search
// PATH, and env is the child's whole environment. A negative uid keeps the current user.
bool Program::start(const std::vector<std::string> &argv,
                    const std::map<std::string, std::string> &env, int uid,
                    const std::string &stderr_path) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps these ends out of other children, where a stray copy would hold the pipe
    // open and hide its end. The copies that dup2() makes for the child lack the flag and survive
    // the exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return false;
    }
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> env_strings;
    for (const auto &[key, value] : env)
        env_strings.push_back(key + "=" + value);
    // These pointers refer to the strings' own storage, so env_strings must not grow once they are
    // taken.
    std::vector<char *> envp, args;
    for (std::string &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // Opened before the change of user, so the file needs only the test's own rights to the
        // folder. Each start empties it.
        const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        ::setpgid(0, 0);
        // Groups go first and the user last: after setuid() the process no longer has the right to
        // change its groups.
        if (uid >= 0 && static_cast<uid_t>(uid) != ::getuid()) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                ::setuid(static_cast<uid_t>(uid)) != 0)
                ::_exit(126);
        }
        // Set after the change of user, which clears it: a test that dies takes its
        // processes with it instead of leaving them to hold ctest's output pipe.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died before the prctl() call, no signal would ever come. The changed parent
        // tells.
        if (::getppid() != test_pid)
            ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // The parent's copy of the child's output end is closed by now, so reading comes to an end
    // when the child's side closes. run() relies on that.
    lines_ = qd::session::testing::LineReader(out_);
    stderr_path_ = stderr_path;
    return true;
}

// A wait of no length still polls once, and it collects the child if that has ended.
bool Program::running() {
    return pid_ > 0 && wait(0ms) == -1;
}

// A line written only in part counts as a failure.
bool Program::write_line(const std::string &line) {
    if (in_ < 0)
        return false;
    const std::string text = line + "\n";
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Program::read_line(std::string &line, std::chrono::milliseconds timeout) {
    return lines_.read_line(line, static_cast<int>(timeout.count()));
}

// Lines before the match are read and dropped, so a later call cannot find them. The timeout
// covers the whole search, not each line, and the time left is held at zero or more. On failure
// *line is left as it was.
bool Program::read_until(const std::string &prefix, std::string *line,
                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string l;
    while (read_line(l, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::max(deadline - Clock::now(), Clock::duration::zero())))) {
        if (l.starts_with(prefix)) {
            if (line)
                *line = l;
            return true;
        }
    }
    return false;
}

// Gives the exit status, 128 plus the signal number for a killed child (137 for SIGKILL), or -1
// when time runs out. A child can be collected only once, so the result is kept and later calls
// return it.
int Program::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!exited_ && pid_ > 0) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no child left to collect, so waiting on would be pointless.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

int Program::terminate(std::chrono::milliseconds timeout) {
    // Once the child has been collected its pid may belong to another process, so no signal is
    // sent.
    if (pid_ <= 0 || exited_)
        return status_;
    ::kill(pid_, SIGTERM);
    if (const int status = wait(timeout); status != -1)
        return status;
    ::kill(pid_, SIGKILL);
    // Collects the killed child. The -1 tells the caller that SIGTERM was not enough, whereas a
    // child that dies of SIGTERM gives 143.
    wait(5s);
    return -1;
}

std::string Program::err() const {
    return qd::test::read_file(stderr_path_);
}

// ---------------------------------------------------------------------------------------
// Paths

// The sessions' programs run as the users a scenario plays, who may not reach the checkout.
std::string agent_path() {
    return qd::test::reachable_by_everyone(
        qd::test::stage_dir() +
        "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/"
        "Quilldeck Background.app/Contents/MacOS/Quilldeck Background");
}
std::string pane_standin_path() {
    return qd::test::reachable_by_everyone(QD_PANE_STANDIN_PATH);
}
std::string preferences_window_path() {
    return qd::test::reachable_by_everyone(
        qd::test::stage_dir() +
        "/Applications/System Preferences.app/Contents/MacOS/System Preferences");
}
std::string staged_pane_bundle() {
    return qd::test::stage_dir() + "/Library/PreferencePanes/Quilldeck.prefPane";
}
std::string qdsessiond_path() {
    return qd::test::reachable_by_everyone(qd::test::stage_dir() + "/usr/local/bin/qdsessiond");
}
std::string qdsessionctl_path() {
    return qd::test::reachable_by_everyone(qd::test::stage_dir() + "/usr/local/bin/qdsessionctl");
}
std::string qddriverctl_path() {
    return qd::test::reachable_by_everyone(qd::test::stage_dir() + "/usr/local/bin/qddriverctl");
}

std::string preferences_file_of(const std::string &home, const qd::cf::PreferenceDomain &domain) {
    // The file's name is the preference machinery's; ask it with the user's HOME.
    const char *saved = std::getenv("HOME");
    // Copied because setenv() may invalidate the pointer from getenv().
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    // Reset on both sides of the lookup, so that neither this path nor the test's own later
    // lookups rest on what was cached under the other HOME.
    qd::cf::reset_preferences_cache();
    const std::string path = qd::cf::preferences_file_path(domain);
    ::setenv("HOME", saved_home.c_str(), 1);
    qd::cf::reset_preferences_cache();
    return path;
}

void enable_agent_diagnostics(const std::string &home, const std::string &report_name) {
    const std::string path = preferences_file_of(home, {"com.tavrenholm.quilldeck.background.diags",
                                                        qd::cf::PreferenceUser::current,
                                                        qd::cf::PreferenceHost::current});
    qd::cf::Dictionary settings;
    settings.set("Displevel", qd::cf::Number(static_cast<int64_t>(0x0043FFFF)));
    settings.set("Append", true);
    // Named without the root folder. report_path() looks for the same file below the session's
    // root, so the two must agree on folder and name.
    settings.set("Filename", std::string("/Users/Shared/") + report_name);
    fs::create_directories(fs::path(path).parent_path());
    (void)qd::cf::write_plist(path, settings);
}

// ---------------------------------------------------------------------------------------
// UserSession

namespace {

// Hands a folder tree to the user (tests running as root playing another user).
void give_to(const std::string &path, int uid) {
    if (uid < 0 || static_cast<uid_t>(uid) == ::getuid())
        return;
    // The uid serves as group id too, matching what Program::start() sets. lchown() changes a
    // symbolic link itself and not the file it points to.
    [[maybe_unused]] int r = ::chown(path.c_str(), uid, uid);
    for (const auto &entry : fs::recursive_directory_iterator(path))
        r = ::lchown(entry.path().c_str(), uid, uid);
}

// A bus of the session's own. A bus of this process's user admits that user only, as a login
// session's bus does. The users a root test plays have no account entries here, and the bus
// daemon authenticates by account: their bus takes anonymous connections, on a socket only
// this scenario knows.
std::string bus_config(const std::string &socket, bool own_user_only) {
    const std::string auth = own_user_only ? "  <auth>EXTERNAL</auth>\n"
                                           : "  <auth>ANONYMOUS</auth>\n  <allow_anonymous/>\n";
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
           socket + "</listen>\n" + auth +
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

// Resolves the "negative means this process's user" convention, so that two ids can be compared.
int effective(int uid) {
    return uid < 0 ? static_cast<int>(::getuid()) : uid;
}

} // namespace

// Only works out paths; start() creates the folders. The name goes into the folder and the
// report's file name, so sessions sharing a scratch folder or a root need different names.
UserSession::UserSession(Options options) : options_(std::move(options)) {
    dir_ = options_.scratch + "/" + options_.name;
    home_ = dir_ + "/home";
}

// Taken down in the reverse of the order they depend on each other: the pane and the agent end
// while qdsessiond and the bus are still there, and the bus goes last.
UserSession::~UserSession() {
    pane_.reset();
    agent_.reset();
    sessiond_.reset();
    bus_.reset();
}

// Nothing is inherited from the test's environment, so whatever a program needs has to be listed
// here. bus_address_ must be set before this is called.
std::map<std::string, std::string> UserSession::env() const {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home_},
        {"QD_ROOT", options_.root},
        {"QD_DRIVER_SOCKET", options_.driver_socket},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"XDG_RUNTIME_DIR", dir_ + "/run"},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    // Without a display Qt draws offscreen and needs no X server.
    if (!options_.display.empty()) {
        env["DISPLAY"] = options_.display;
        env["QT_QPA_PLATFORM"] = "xcb";
    }
    return env;
}

bool UserSession::start() {
    fs::create_directories(home_);
    fs::create_directories(dir_ + "/run");
    // A runtime folder has to be accessible to its owner alone.
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
    enable_agent_diagnostics(home_, "QDBkgnd_Diags_" + options_.name + ".txt");
    const std::string socket = dir_ + "/bus";
    const int me = static_cast<int>(::getuid());
    // Both the session's user and the agent's must be this process's user for the strict bus. If a
    // root test plays user 501 for either, the anonymous one is used.
    qd::test::write_file(dir_ + "/bus.conf", bus_config(socket, effective(run_uid()) == me &&
                                                                    effective(agent_uid()) == me));
    // After the files above are written, so that they change hands too, and before the bus daemon,
    // which as that user must create its socket in this folder.
    give_to(dir_, run_uid());
    bus_address_ = "unix:path=" + socket;

    bus_ = std::make_unique<Program>();
    // Without forking, the daemon stays the very process that Program watches and stops.
    if (!bus_->start({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                      "--nopidfile", "--print-address=1"},
                     env(), run_uid(), dir_ + "/bus.stderr")) {
        error_ = "dbus-daemon did not start";
        return false;
    }
    std::string address;
    // The address is known already; the line is awaited as the sign that the daemon is listening
    // and the socket exists for the chmod() below.
    if (!bus_->read_line(address, 10s)) {
        error_ = "dbus-daemon gave no address: " + bus_->err();
        return false;
    }
    // The socket is the session's; the agent of another user must reach it too.
    ::chmod(socket.c_str(), 0777);

    sessiond_ = std::make_unique<Program>();
    if (!sessiond_->start({qdsessiond_path(), "--console=manual", "--no-login-items"}, env(),
                          run_uid(), dir_ + "/qdsessiond.stderr")) {
        error_ = "qdsessiond did not start";
        return false;
    }
    // Readiness is found by asking: qdsessionctl is run every 50 ms until it succeeds. A daemon
    // that has died ends the loop at once instead of using up the ten seconds.
    const auto deadline = Clock::now() + 10s;
    while (sessionctl({"session"}) != 0) {
        if (Clock::now() > deadline || !sessiond_->running()) {
            error_ = "qdsessiond did not come up: " + sessiond_->err();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Does not wait for the agent to be ready; callers use wait_for_report() for that. An agent from
// an earlier call is stopped when its Program is replaced, but only after the new object is made
// and before the new process starts.
bool UserSession::start_agent() {
    agent_ = std::make_unique<Program>();
    return agent_->start({agent_path()}, env(), agent_uid(), dir_ + "/agent.stderr");
}

int UserSession::stop_agent() {
    // The Program is kept, so its stderr can still be read. The result is -1 both without an agent
    // and when it had to be killed.
    return agent_ ? agent_->terminate(10s) : -1;
}

bool UserSession::start_pane(const std::string &signature, int bdac_answer, int bdac_delay_ms) {
    pane_ = std::make_unique<Program>();
    if (!pane_->start({pane_standin_path(), "--signature", signature, "--bdac-answer",
                       std::to_string(bdac_answer), "--bdac-delay-ms",
                       std::to_string(bdac_delay_ms)},
                      env(), run_uid(), dir_ + "/pane.stderr"))
        return false;
    // Waiting for this line means a request can be sent as soon as the call returns.
    return pane_->read_until("ready", nullptr);
}

bool UserSession::start_preferences_window(const std::string &screenshot) {
    window_ = std::make_unique<Program>();
    if (!window_->start({preferences_window_path(), "--pane", staged_pane_bundle()}, env(),
                        run_uid(), dir_ + "/prefhost.stderr"))
        return false;
    const auto deadline = Clock::now() + 20s;
    while (run({preferences_window_path(), "--screenshot", screenshot}) != 0) {
        if (Clock::now() > deadline || !window_->running())
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string UserSession::request(const std::string &command) {
    std::string line;
    if (!pane_ || !pane_->write_line("send " + command))
        return {};
    // The first word names the reply to look for: "gbac" is sent as "send gbac" and answered by a
    // line such as "reply gbac err=0 value=1". Without a reply in time the result is empty.
    const std::string id = command.substr(0, command.find(' '));
    pane_->read_until("reply " + id, &line, 70s);
    return line;
}

int UserSession::sessionctl(const std::vector<std::string> &args, std::string *out) {
    std::vector<std::string> argv{qdsessionctl_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out);
}

// The timeout applies to each line and again to the exit, so the whole call can take longer. The
// stderr file is named after the program, and a second run of it replaces the first one's.
int UserSession::run(const std::vector<std::string> &argv, std::string *out,
                     std::chrono::milliseconds timeout) {
    Program program;
    const std::string name = fs::path(argv.at(0)).filename().string();
    if (!program.start(argv, env(), run_uid(), dir_ + "/" + name + ".stderr"))
        return -1;
    std::string text, line;
    // Output is drained before waiting, as a child blocked on a full pipe would never exit.
    while (program.read_line(line, timeout))
        text += line + "\n";
    if (out)
        *out = text;
    return program.wait(timeout);
}

std::string UserSession::report_path() const {
    return options_.root + "/Users/Shared/QDBkgnd_Diags_" + options_.name + ".txt";
}

std::string UserSession::report() const {
    return qd::test::read_file(report_path());
}

// Compares only the ends of lines, so whatever precedes the message does not matter. A last line
// without its line break counts too: in "ab\r\ncd" the second line runs from 4 to the end at 6,
// and the next position, 8, stops the loop.
int UserSession::count_report(const std::string &tail) const {
    const std::string text = report();
    int n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view l(text.data() + pos, end - pos);
        n += l.ends_with(tail);
        pos = end + 2;
    }
    return n;
}

// Counts over the whole report, not from the time of the call, so a message already there
// satisfies it at once. To await a repeat, pass the total, such as 2 for a second activation.
bool UserSession::wait_for_report(const std::string &tail, int times,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (count_report(tail) < times) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string UserSession::user_prefs_path() const {
    // The lookup changes HOME for the whole process for a moment, so no other thread should be
    // using the environment meanwhile.
    return preferences_file_of(home_, {"com.tavrenholm.quilldeck", qd::cf::PreferenceUser::current,
                                       qd::cf::PreferenceHost::any});
}

} // namespace qd::e2e
