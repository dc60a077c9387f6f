#include "qd_workspace.h"

#include "qd_bundle.h"
#include "qd_notification_center.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qd::appkit {

Workspace::~Workspace() = default;

bool Workspace::registerBooksInBundle(const std::string &bundle_path) {
    const auto bundle = qd::cf::Bundle::open(bundle_path);
    return bundle && registerBooksInBundle(*bundle);
}

// Nothing is stored unless both keys are present, the name is not empty and the folder resolves to
// a resource path.
bool Workspace::registerBooksInBundle(const qd::cf::Bundle &bundle) {
    const auto name = bundle.info_dictionary().find_as<std::string>("CFBundleHelpBookName");
    const auto folder = bundle.info_dictionary().find_as<std::string>("CFBundleHelpBookFolder");
    if (!name || !folder || name->empty())
        return false;
    const auto path = bundle.resource_path(*folder);
    if (!path)
        return false;
    // Registering a name again replaces its folder.
    help_books_[QString::fromStdString(*name)] = *path;
    return true;
}

QUrl Workspace::helpBookURL(const QString &book_name, const QString &anchor) const {
    const auto it = help_books_.find(book_name);
    if (it == help_books_.end())
        return {};
    const QString folder = QString::fromStdString(it->second);
    // Anchors are page names or fragment names; a name that could leave the book is neither.
    const bool plain_anchor = !anchor.isEmpty() && !anchor.contains('/') && !anchor.contains("..");
    // For the anchor "print", print.html in the book's folder wins if it is a file; otherwise the
    // result is index.html#print. An anchor such as "../x" fails the test above and gives
    // index.html with no fragment.
    if (plain_anchor && QFileInfo(folder + '/' + anchor + ".html").isFile())
        return QUrl::fromLocalFile(folder + '/' + anchor + ".html");
    QUrl url = QUrl::fromLocalFile(folder + "/index.html");
    if (plain_anchor)
        url.setFragment(anchor);
    return url;
}

bool Workspace::openHelpBook(const QString &book_name, const QString &anchor) {
    const QUrl url = helpBookURL(book_name, anchor);
    // An unknown book gives an empty URL, which is not valid, so openURL is not called for it.
    return url.isValid() && openURL(url);
}

void Workspace::openHelpBook(const QString &book_name, const QString &anchor, OpenFailed failed) {
    const QUrl url = helpBookURL(book_name, anchor);
    if (!url.isValid()) {
        QMetaObject::invokeMethod(
            this,
            [failed, book_name] { failed("no help book \"" + book_name + "\" is installed"); },
            Qt::QueuedConnection);
        return;
    }
    openURLWatched(url, std::move(failed));
}

void Workspace::openURLWatched(const QUrl &url, OpenFailed failed) {
    if (!openURL(url))
        QMetaObject::invokeMethod(
            this, [failed, url] { failed("cannot open " + url.toString()); }, Qt::QueuedConnection);
}

namespace {

bool start_detached(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The child outlives this object, and its standard input is the null device so that it does
    // not read from ours. True means the process started, not that it later succeeded.
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

// Starts `program` (found on PATH) with its standard input on /dev/null; its process id, or
// the errno why it could not start.
pid_t spawn_program(const char *program, const std::vector<std::string> &arguments, int *error) {
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    *error = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return *error == 0 ? pid : -1;
}

class SystemWorkspace : public Workspace {
    Q_OBJECT
public:
    bool launchApplication(const std::string &path) override {
        const QFileInfo info(QString::fromStdString(path));
        // A plain file is tried first. One that is not executable is not a directory either, so it
        // fails at the next test instead of being opened as a bundle.
        if (info.isFile() && info.isExecutable())
            return start_detached(info.absoluteFilePath(), {});
        if (!info.isDir())
            return false;
        auto bundle = qd::cf::Bundle::open(path);
        if (!bundle)
            return false;
        const auto exe = bundle->info_dictionary().find_as<std::string>("CFBundleExecutable");
        // The name is joined to the executable folder below, so one with a slash, such as
        // "../tool", is refused before it can point to another folder.
        if (!exe || exe->empty() || exe->find('/') != std::string::npos)
            return false;
        const QString program = QString::fromStdString(bundle->executable_folder() + "/" + *exe);
        const QFileInfo program_info(program);
        if (!program_info.isFile() || !program_info.isExecutable())
            return false;
        return start_detached(program, {});
    }

    bool openURL(const QUrl &url) override {
        if (!url.isValid() || url.isEmpty())
            return false;
        // The URL is one argument in its percent-encoded form, so a space in it travels as %20.
        return start_detached("xdg-open", {url.toString(QUrl::FullyEncoded)});
    }

    bool openFile(const std::string &path) override {
        if (!QFileInfo::exists(QString::fromStdString(path)))
            return false;
        return start_detached("xdg-open", {QString::fromStdString(path)});
    }

    // xdg-open may stay until the browser it started ends: it is watched, never waited for,
    // and not a QProcess, so that it and the browser live on when this program quits.
    void openURLWatched(const QUrl &url, OpenFailed failed) override {
        if (!url.isValid() || url.isEmpty()) {
            Workspace::openURLWatched(url, std::move(failed));
            return;
        }
        int error = 0;
        const pid_t pid =
            spawn_program("xdg-open", {url.toString(QUrl::FullyEncoded).toStdString()}, &error);
        if (pid < 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(error));
            QMetaObject::invokeMethod(
                this, [failed, why] { failed("xdg-open cannot be started: " + why); },
                Qt::QueuedConnection);
            return;
        }
        auto *watch = new QTimer(this);
        watch->setInterval(100);
        connect(watch, &QTimer::timeout, this, [watch, pid, failed, ticks = 0]() mutable {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == 0) {
                // A failure shows within seconds; after that it is only reaped, at leisure.
                if (++ticks == 50)
                    watch->setInterval(2000);
                return;
            }
            watch->deleteLater();
            watch->stop();
            if (done < 0)
                return; // reaped elsewhere: nothing to say
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                failed(QString("xdg-open ended with status %1").arg(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                failed(QString("xdg-open ended on signal %1").arg(WTERMSIG(status)));
        });
        watch->start();
    }

    void followSessionProcesses() override {
        if (following_)
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        // True only when both subscriptions succeed; from then on the test above keeps a second
        // call from connecting the slots twice.
        following_ = bus.connect("com.tavrenholm.QDSession", "/com/tavrenholm/QDSession",
                                 "com.tavrenholm.QDSession.Processes", "ProcessLaunched", this,
                                 SLOT(onLaunched(uint, uint))) &&
                     bus.connect("com.tavrenholm.QDSession", "/com/tavrenholm/QDSession",
                                 "com.tavrenholm.QDSession.Processes", "ProcessTerminated", this,
                                 SLOT(onTerminated(uint, uint)));
    }

private slots:
    void onLaunched(uint high, uint low) { announce(kWorkspaceDidLaunchApplication, high, low); }
    void onTerminated(uint high, uint low) {
        announce(kWorkspaceDidTerminateApplication, high, low);
    }

private:
    void announce(const char *name, uint high, uint low) {
        NotificationCenter::default_center().post(name, this, {{"psnHigh", high}, {"psnLow", low}});
    }
    bool following_ = false;
};

// A function-local static, so the slot exists by the first call, whichever of the functions below
// makes it.
std::unique_ptr<Workspace> &workspace_slot() {
    static std::unique_ptr<Workspace> workspace;
    return workspace;
}

} // namespace

std::unique_ptr<Workspace> make_system_workspace() {
    return std::make_unique<SystemWorkspace>();
}

Workspace &shared_workspace() {
    if (!workspace_slot())
        workspace_slot() = make_system_workspace();
    return *workspace_slot();
}

// The caller owns the returned workspace, null if none was set or made yet, and can pass it back
// to restore it. Setting null makes the next shared_workspace() call create a system workspace.
// References obtained earlier last only as long as the workspace they refer to.
std::unique_ptr<Workspace> set_shared_workspace(std::unique_ptr<Workspace> workspace) {
    std::unique_ptr<Workspace> previous = std::move(workspace_slot());
    workspace_slot() = std::move(workspace);
    return previous;
}

// The request is recorded even when the launch is set to fail.
bool ScriptedWorkspace::launchApplication(const std::string &path) {
    requests_.push_back(Request{Request::launch, path});
    return launch_succeeds_;
}

bool ScriptedWorkspace::openURL(const QUrl &url) {
    requests_.push_back(Request{Request::url, url.toString().toStdString()});
    return url.isValid();
}

bool ScriptedWorkspace::openFile(const std::string &path) {
    requests_.push_back(Request{Request::file, path});
    return true;
}

} // namespace qd::appkit

#include "qd_workspace.moc"
