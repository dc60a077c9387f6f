/*
 * Gives tests a private session bus, a session daemon and peer programs, each run as a child
 * process with pipes on its standard input and output. The bus must come first, because its
 * address reaches the later children through the environment. A peer reports "ready" with its
 * serial number on standard output, and closing its standard input tells it to leave. The second
 * half is the peer's own program: it registers with the daemon, installs Apple Event handlers with
 * predictable answers and runs the event loop until told to quit.
 */
#include "qd_session_testing.h"

#include "qd_apple_events.h"
#include "qd_run_loop.h"
#include "qd_session.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

// Children inherit this environment, including the bus address that use_private_session_bus()
// sets.
extern char **environ;

namespace qd::session::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the exit code, or 128 plus the signal number (137 for SIGKILL, signal 9), -1 when the
// child cannot be waited for, and -2 when time runs out. After -2 the child is still there and has
// to be waited for again.
int wait_for_exit(pid_t pid, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        // Checked after waitpid, so even a timeout of 0 notices a child that has already ended.
        if (Clock::now() >= deadline)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// ChildProcess

ChildProcess::~ChildProcess() {
    if (pid_ > 0)
        stop(500);
}

bool ChildProcess::start(const std::vector<std::string> &argv) {
    // Close-on-exec keeps these pipe ends out of other children. A stray copy of a write end would
    // keep a peer from seeing the end of its input. The copies made by dup2 below lose the flag
    // and so survive in the child.
    int in_pipe[2], out_pipe[2];
    if (argv.empty() || ::pipe2(in_pipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::vector<char *> args;
    // The pointers refer to the caller's strings, which outlive the spawn call.
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const int err = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    // The child's ends are closed here as well: while this process held the write end of the
    // output pipe, a read could not report that the child had gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (err != 0) {
        // The PID is not defined after a failed spawn; -1 keeps stop() and the destructor from
        // signalling some other process.
        pid_ = -1;
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return false;
    }
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    lines_ = LineReader(out_);
    return true;
}

bool ChildProcess::running() {
    // A child that has ended is reaped by this call and its status dropped, so a later stop()
    // returns -1 instead of the exit code.
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool LineReader::read_line(std::string &line, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // The buffer comes before the deadline and the descriptor. If one read brings "a\nb\n",
        // this call returns "a" and the next returns "b" without touching the pipe, even with a
        // timeout of 0.
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The time left is worked out anew in each round, so output arriving in small pieces
        // cannot stretch the timeout.
        if (fd_ < 0 || left.count() <= 0)
            return false;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, int(left.count())) <= 0)
            return false;
        char chunk[512];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        // End of file or an error. A last piece without a newline stays in the buffer and is not
        // returned as a line.
        if (n <= 0)
            return false;
        buffer_.append(chunk, std::size_t(n));
    }
}

bool ChildProcess::read_line(std::string &line, int timeout_ms) {
    return lines_.read_line(line, timeout_ms);
}

// Ends the child in steps: close its input and wait, then SIGTERM, then SIGKILL, with up to a
// second after each signal. Only a child that leaves within the timeout yields its own status; one
// that had to be signalled gives -1. A second call returns -1 at once, since pid_ has been reset.
int ChildProcess::stop(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
    int status = wait_for_exit(pid_, timeout_ms);
    if (status == -2) {
        ::kill(pid_, SIGTERM);
        if (wait_for_exit(pid_, 1000) == -2) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, 1000);
        }
        status = -1;
    }
    if (out_ >= 0)
        ::close(out_);
    out_ = -1;
    pid_ = -1;
    return status;
}

// ---------------------------------------------------------------------------------------
// The private bus

bool use_private_session_bus() {
    static std::unique_ptr<ChildProcess> daemon;
    // The initializer runs once, so later calls share the same bus, and a failed first attempt is
    // not repeated.
    static bool ok = [] {
        daemon = std::make_unique<ChildProcess>();
        if (!daemon->start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:tmpdir=/tmp", "--print-address=1"}))
            return false;
        std::string address;
        // The daemon prints its address on descriptor 1, which is the pipe read here.
        if (!daemon->read_line(address, 5000) || address.empty())
            return false;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // A display of the outer session would make qdsessiond follow its windows.
        ::unsetenv("DISPLAY");
        // The bus goes when the program ends, even on exit() from a failed assertion.
        std::atexit([] { daemon.reset(); });
        return true;
    }();
    return ok;
}

std::string qdsessiond_path() {
    return QD_SESSIOND_PATH;
}
std::string ae_test_peer_path() {
    return QD_AE_TEST_PEER_PATH;
}
std::string x11_test_window_path() {
    return QD_X11_TEST_WINDOW_PATH;
}

// ---------------------------------------------------------------------------------------
// SessionDaemon

SessionDaemon::SessionDaemon(std::vector<std::string> args) {
    // The program path goes in front because the first element is both the file to run and its
    // argv[0].
    args.insert(args.begin(), qdsessiond_path());
    if (!child_.start(args))
        return;
    qd::carbon::EnsureEventLoop();
    qd::session::SessionClient client;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Gives up after ten seconds, or sooner if the daemon exits by itself. In both cases running_
    // stays false, which is how a failed start shows.
    while (Clock::now() < deadline && child_.running()) {
        if (client.daemon_running()) {
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SessionDaemon::~SessionDaemon() {
    stop();
}

int SessionDaemon::stop() {
    // A daemon that never answered is not asked over the bus; it gets 100 ms after its input
    // closes before the signals follow.
    if (!running_)
        return child_.stop(100);
    // Cleared before the request, so the destructor's call after an explicit stop() does not ask
    // again.
    running_ = false;
    qd::session::SessionClient().quit_daemon();
    return child_.stop(5000);
}

// ---------------------------------------------------------------------------------------
// PeerProcess

bool PeerProcess::start(const std::string &name, const std::string &signature, bool background_only,
                        int answer, const std::string &program) {
    std::vector<std::string> args = {
        program, "--name", name, "--signature", signature, "--answer", std::to_string(answer)};
    if (background_only)
        args.push_back("--background");
    return start_with(args);
}

bool PeerProcess::start_browser(const std::string &name, const std::string &signature,
                                const std::string &title, const std::string &url) {
    return start_with(
        {ae_test_peer_path(), "--name", name, "--signature", signature, "--page", title, url});
}

bool PeerProcess::start_with(const std::vector<std::string> &args) {
    if (!child_.start(args))
        return false;
    std::string line;
    if (!child_.read_line(line, 10000))
        return false;
    // The first line must be the ready line: "ready 0 256" sets high_ to 0 and low_ to 256.
    // Anything else counts as a failed start.
    return std::sscanf(line.c_str(), "ready %u %u", &high_, &low_) == 2;
}

// ---------------------------------------------------------------------------------------
// The peer itself

namespace {

using namespace qd::carbon;

constexpr AEEventClass kTestClass = four_cc("qdtx");

// Answers every call at kEchoPath with an empty reply, from the main thread: the floor of a
// call that, like an Apple Event, reaches the program's own code.
class EmptyReplier : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.isReplyRequired())
            connection.send(message.createReply());
        // True tells Qt that the call was handled, also when the caller wanted no reply.
        return true;
    }
};

OSErr reply_short(AppleEvent *reply, std::int16_t value) {
    if (!reply)
        return errAEDescNotFound;
    return reply->put_param(keyDirectObject, AEDesc::from_short(value));
}

// A browser's answers about its page: 'core'/'getd' for the title property ('pnam') and any
// other property (the URL), and the browser suite's window list and window information.
void install_browser_handlers(const std::string &title, const std::string &url) {
    AEInstallEventHandler(
        four_cc("core"), four_cc("getd"),
        [title, url](const AppleEvent &event, AppleEvent *reply, std::intptr_t) -> OSErr {
            AEDesc object, property;
            if (const OSErr err = event.get_param(keyDirectObject, typeWildCard, object))
                return err;
            DescType which = 0;
            // The direct object is an object specifier; its "seld" key holds the code of the
            // property asked for.
            if (object.get_key(four_cc("seld"), typeType, property) != noErr ||
                property.get_type(which) != noErr)
                return errAEDescNotFound;
            if (!reply)
                return noErr;
            return reply->put_param(keyDirectObject,
                                    AEDesc::from_utf8(which == four_cc("pnam") ? title : url));
        },
        0);
    AEInstallEventHandler(
        four_cc("WWW!"), four_cc("LSTW"),
        [](const AppleEvent &, AppleEvent *reply, std::intptr_t) -> OSErr {
            if (!reply)
                return noErr;
            AEDesc list = AEDesc::list();
            // The only window has the fixed number 7, which the window information handler below
            // expects back.
            list.put_item(0, AEDesc::from_long(7));
            return reply->put_param(keyDirectObject, std::move(list));
        },
        0);
    AEInstallEventHandler(
        four_cc("WWW!"), four_cc("WNFO"),
        [title, url](const AppleEvent &event, AppleEvent *reply, std::intptr_t) -> OSErr {
            std::int32_t window = 0;
            if (event.get_param_long(keyDirectObject, window) != noErr || window != 7)
                return errAEDescNotFound;
            if (!reply)
                return noErr;
            AEDesc list = AEDesc::list();
            // The URL goes in before the title, the reverse of the order on the command line.
            list.put_item(0, AEDesc::from_utf8(url));
            list.put_item(0, AEDesc::from_utf8(title));
            return reply->put_param(keyDirectObject, std::move(list));
        },
        0);
}

} // namespace

// Returns 2 for bad arguments, 1 when registration fails and 0 after the event loop has ended.
int run_ae_test_peer(int argc, char **argv) {
    ProcessRegistration registration;
    int answer = 1;
    std::optional<std::pair<std::string, std::string>> page; // title, URL
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--name" && has_value) {
            registration.name = argv[++i];
        } else if (arg == "--signature" && has_value) {
            const std::string sig = argv[++i];
            // A signature is exactly four bytes, and the indexing below relies on that.
            if (sig.size() != 4)
                return 2;
            registration.signature = four_cc({sig[0], sig[1], sig[2], sig[3], '\0'});
        } else if (arg == "--answer" && has_value) {
            answer = std::atoi(argv[++i]);
        } else if (arg == "--page" && i + 2 < argc) {
            // Two values follow the option. With "--page" at index 3 they sit at 4 and 5; i
            // becomes 5 and the loop moves on to 6.
            page.emplace(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == "--background") {
            registration.background_only = true;
        } else if (arg != "--peer") {
            // An option whose value is missing lands here too, for example "--name" as the last
            // argument. "--peer" is accepted and has no effect.
            std::fprintf(stderr, "ae peer: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    EnsureEventLoop();
    // From here on other processes can find the peer although its handlers are not installed yet,
    // so tests should wait for the ready line.
    if (const OSErr err = RegisterCurrentProcess(registration)) {
        std::fprintf(stderr, "ae peer: could not register (%d)\n", err);
        return 1;
    }
    AEInstallEventHandler(
        kTestClass, four_cc("gbac"),
        [answer](const AppleEvent &, AppleEvent *reply, std::intptr_t) {
            return reply_short(reply, std::int16_t(answer));
        },
        0);
    // Needs a "data" parameter and doubles it, so 21 comes back as 42. Without the parameter, the
    // lookup error becomes the handler's result.
    AEInstallEventHandler(
        kTestClass, four_cc("need"),
        [](const AppleEvent &event, AppleEvent *reply, std::intptr_t) {
            std::int16_t value = 0;
            if (const OSErr err = event.get_param_short(four_cc("data"), value))
                return err;
            return reply_short(reply, std::int16_t(value * 2));
        },
        0);
    // Sleeps in the handler and so holds up the event loop for that time. A missing parameter
    // leaves 0, and a negative one is raised to 0.
    AEInstallEventHandler(
        kTestClass, four_cc("slow"),
        [](const AppleEvent &event, AppleEvent *reply, std::intptr_t) {
            std::int32_t ms = 0;
            event.get_param_long(four_cc("data"), ms);
            QThread::msleep(std::max(0, ms));
            return reply_short(reply, 1);
        },
        0);
    // Copies each parameter under its own keyword into the reply. Items count from 1, hence the
    // inclusive bound.
    AEInstallEventHandler(
        kTestClass, four_cc("echo"),
        [](const AppleEvent &event, AppleEvent *reply, std::intptr_t) {
            if (!reply)
                return noErr;
            const AEDesc &params = event.parameters();
            for (long i = 1; i <= params.count(); ++i) {
                AEDesc value;
                AEKeyword key = 0;
                params.get_item(i, typeWildCard, value, &key);
                reply->put_param(key, value);
            }
            return noErr;
        },
        0);
    // Lets a test have the peer bring itself to the front, from inside the peer's own process.
    AEInstallEventHandler(
        kTestClass, four_cc("frnt"),
        [](const AppleEvent &, AppleEvent *, std::intptr_t) {
            ProcessSerialNumber self;
            if (const OSErr err = GetCurrentProcess(self))
                return err;
            return SetFrontProcess(self);
        },
        0);
    AEInstallEventHandler(
        kCoreEventClass, kAEQuitApplication,
        [](const AppleEvent &, AppleEvent *, std::intptr_t) {
            QuitApplicationEventLoop();
            return noErr;
        },
        0);
    if (page)
        install_browser_handlers(page->first, page->second);
    // A local object is enough because the event loop below runs, and ends, within its lifetime.
    EmptyReplier replier;
    QDBusConnection::sessionBus().registerVirtualObject(QString::fromLatin1(kEchoPath), &replier);
    // The test holds our standard input: when it goes, so do we.
    auto stdin_watch = FileDescriptorSource::add(STDIN_FILENO, [](int fd) {
        char byte;
        if (::read(fd, &byte, 1) <= 0)
            QuitApplicationEventLoop();
    });
    ProcessSerialNumber self;
    GetCurrentProcess(self);
    // Printed after the handlers, the echo object and the input watch are set up, so a test that
    // has read this line can send events at once.
    std::printf("ready %u %u\n", self.highLongOfPSN, self.lowLongOfPSN);
    // Standard output is a pipe here and therefore fully buffered; without the flush the line
    // would stay in this process and start_with() would time out.
    std::fflush(stdout);
    RunApplicationEventLoop();
    return 0;
}

} // namespace qd::session::testing
