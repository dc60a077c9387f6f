#include "qd_process_manager.h"

#include "qd_apple_event_bus.h"
#include "qd_apple_events.h"
#include "qd_run_loop.h"
#include "qd_session.h"

#include <QCoreApplication>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace qd::carbon {

namespace {

// Statuses without an error code of their own, such as a daemon that cannot be reached, become the
// caller's choice: procNotFound for questions, connectionInvalid for registering and for changing
// the front process.
OSErr os_error(int session_status, OSErr unavailable) {
    switch (session_status) {
    case qd::session::kOK:
        return noErr;
    case qd::session::kBadArgument:
        return paramErr;
    case qd::session::kNoSuchProcess:
        return procNotFound;
    default:
        return unavailable;
    }
}

ProcessInfo to_info(const qd::session::ProcessEntry &entry) {
    ProcessInfo info;
    info.psn = {entry.psn_high, entry.psn_low};
    info.name = entry.name.toStdString();
    info.type = entry.type;
    info.signature = entry.signature;
    info.background_only = entry.background_only;
    info.pid = pid_t(entry.pid);
    info.bundle_path = entry.bundle_path.toStdString();
    info.registered = entry.registered;
    return info;
}

// The alias stands for the caller and is not a number found in any list, so it has to be replaced
// by the real one before a lookup or a comparison.
bool is_current_alias(const ProcessSerialNumber &psn) {
    return psn.highLongOfPSN == 0 && psn.lowLongOfPSN == kCurrentProcess;
}

// What qdsessiond said about the front process and the processes, kept as long as its
// notifications say it holds: the agent asks for the front process five times a second, and
// each question would be a round trip to the daemon. Lives on the thread that made it and is
// used only there; answers that arrive before a notification sent earlier are put right when
// that notification is delivered, since the daemon announces a change before it answers with
// it.
class SessionCache {
public:
    explicit SessionCache(QDBusConnection connection) : watcher_(std::move(connection)) {
        using qd::session::SessionWatcher;
        // watcher_ is also the context object of these connections, so they end with it and no
        // handler can run with a this that is gone.
        QObject::connect(&watcher_, &SessionWatcher::frontProcessChanged, &watcher_,
                         [this](quint32 high, quint32 low) {
                             set_front({high, low});
                         });
        QObject::connect(&watcher_, &SessionWatcher::processTerminated, &watcher_,
                         [this](quint32 high, quint32 low) {
                             forget({high, low});
                         });
        QObject::connect(&watcher_, &SessionWatcher::processChanged, &watcher_,
                         [this](quint32 high, quint32 low) {
                             // Only drops the entry; the next info() fetches the new state from
                             // the daemon.
                             info_.erase(key({high, low}));
                         });
        // Another daemon numbers its processes anew.
        QObject::connect(&watcher_, &SessionWatcher::daemonChanged, &watcher_, [this](bool) {
            front_.reset();
            info_.clear();
        });
    }

    // False where nothing may be kept: the bus refused the notifications, another thread
    // asks, or the program has not served its event loop yet (the notifications do not flow
    // before). Otherwise brings in what has arrived first.
    bool usable() { return watcher_.is_subscribed() && watcher_.deliver_arrived(); }

    // Unknown until asked once; {0, kNoProcess} when the daemon said there is none.
    const std::optional<ProcessSerialNumber> &front() const { return front_; }
    // When an unregistered process was in front and another takes its place, the first one's entry
    // goes here. Registered ones stay until a notification removes them.
    void set_front(const ProcessSerialNumber &psn) {
        front_ = psn;
        // Nobody tells when a process that never registered ends: keep it only while in front.
        std::erase_if(info_, [&psn](const auto &item) {
            return !item.second.registered && item.second.psn != psn;
        });
    }

    // The pointer holds only until the entry is erased, which delivering a notification can do, so
    // callers copy the data at once.
    const ProcessInfo *info(const ProcessSerialNumber &psn) const {
        const auto it = info_.find(key(psn));
        return it == info_.end() ? nullptr : &it->second;
    }
    // An unregistered process is accepted only when it is the one in front, so set_front has to
    // come before remember. In the other order its entry would be dropped silently.
    void remember(const ProcessInfo &info) {
        if (info.registered || front_ == info.psn)
            info_[key(info.psn)] = info;
    }

private:
    using Key = std::pair<std::uint32_t, std::uint32_t>;
    static Key key(const ProcessSerialNumber &psn) { return {psn.highLongOfPSN, psn.lowLongOfPSN}; }

    void forget(const ProcessSerialNumber &psn) {
        info_.erase(key(psn));
        // Goes back to unknown, not to "none": the daemon will have chosen another front process,
        // or will say that there is none.
        if (front_ == psn)
            front_.reset();
    }

    qd::session::SessionWatcher watcher_;
    std::optional<ProcessSerialNumber> front_;
    std::map<Key, ProcessInfo> info_;
};

// The session's registry in qdsessiond. Without the daemon the list is empty: walks end at
// once with procNotFound, registering fails with connectionInvalid.
class SessionProcessManager : public ProcessManager {
public:
    SessionProcessManager() : client_(QDBusConnection::sessionBus()) {}

    OSErr register_current(const ProcessRegistration &r) override {
        // Reachable before anybody can find us in the list.
        export_apple_event_endpoint(client_.connection());
        quit_with_the_session();
        qd::session::ProcessEntry entry;
        const int status = client_.register_process(QString::fromStdString(r.name), r.signature,
                                                    r.type, r.background_only,
                                                    QString::fromStdString(r.bundle_path), entry);
        // On failure current_ keeps its earlier value, so a process that never registered still
        // has no serial number.
        if (status != qd::session::kOK)
            return os_error(status, connectionInvalid);
        current_ = {entry.psn_high, entry.psn_low};
        return noErr;
    }

    OSErr current(ProcessSerialNumber &psn) override {
        if (current_ == ProcessSerialNumber{})
            return procNotFound;
        psn = current_;
        return noErr;
    }

    // The daemon is asked at each step, since the cache does not know the order of the list. psn
    // is moved on only on success, so after the last process it still names that one.
    OSErr next(ProcessSerialNumber &psn) override {
        ProcessSerialNumber from = psn;
        if (is_current_alias(from) && current(from) != noErr)
            return procNotFound;
        qd::session::ProcessEntry entry;
        if (const OSErr err = os_error(
                client_.next_process(from.highLongOfPSN, from.lowLongOfPSN, entry), procNotFound))
            return err;
        psn = {entry.psn_high, entry.psn_low};
        // Callers tend to ask for the information of the process they just reached. For a
        // registered one that question is then answered from the cache, and a step of a walk costs
        // one round trip, not two.
        if (SessionCache *known = cache())
            known->remember(to_info(entry));
        return noErr;
    }

    OSErr info(const ProcessSerialNumber &psn, ProcessInfo &out) override {
        ProcessSerialNumber which = psn;
        if (is_current_alias(which) && current(which) != noErr)
            return procNotFound;
        // Called before the lookup because it also delivers waiting notifications, which may
        // remove an outdated entry.
        SessionCache *known = cache();
        if (const ProcessInfo *cached = known ? known->info(which) : nullptr) {
            out = *cached;
            return noErr;
        }
        qd::session::ProcessEntry entry;
        if (const OSErr err = os_error(
                client_.process_info(which.highLongOfPSN, which.lowLongOfPSN, entry), procNotFound))
            return err;
        out = to_info(entry);
        if (known)
            known->remember(out);
        return noErr;
    }

    OSErr front(ProcessSerialNumber &psn) override {
        SessionCache *known = cache();
        // The cached value has three states: unset means ask the daemon, zero means it said there
        // is no front process, and anything else is the answer.
        if (known && known->front()) {
            if (*known->front() == ProcessSerialNumber{})
                return procNotFound;
            psn = *known->front();
            return noErr;
        }
        qd::session::ProcessEntry entry;
        const int status = client_.front_process(entry);
        // Only a definite "no such process" is kept as none. After a failed connection nothing is
        // kept, and the next call asks again.
        if (known && status == qd::session::kNoSuchProcess)
            known->set_front({});
        if (const OSErr err = os_error(status, procNotFound))
            return err;
        psn = {entry.psn_high, entry.psn_low};
        if (known) {
            // The front is set first, or remember would turn away a front process that is not
            // registered.
            known->set_front(psn);
            known->remember(to_info(entry));
        }
        return noErr;
    }

    // Leaves the cache alone: the new front process is entered when the daemon announces the
    // change, so a refused request leaves no wrong entry behind.
    OSErr set_front(const ProcessSerialNumber &psn) override {
        ProcessSerialNumber which = psn;
        if (is_current_alias(which) && current(which) != noErr)
            return procNotFound;
        return os_error(client_.set_front_process(which.highLongOfPSN, which.lowLongOfPSN),
                        connectionInvalid);
    }

    OSErr process_for_pid(pid_t pid, ProcessSerialNumber &psn) override {
        // Checked before the conversion to unsigned, which would turn -1 into 4294967295.
        if (pid <= 0)
            return paramErr;
        qd::session::ProcessEntry entry;
        if (const OSErr err =
                os_error(client_.process_for_pid(std::uint32_t(pid), entry), procNotFound))
            return err;
        psn = {entry.psn_high, entry.psn_low};
        return noErr;
    }

private:
    // A process of the session ends with it: when its bus goes away it gets the 'quit' that
    // a logout would have sent it.
    void quit_with_the_session() {
        // Set up once, so registering again adds no second handler. Without an application object
        // there is no event loop to quit.
        if (bus_watch_ || !QCoreApplication::instance())
            return;
        bus_watch_ = std::make_unique<qd::session::BusDisconnectWatcher>(client_.connection());
        QObject::connect(bus_watch_.get(), &qd::session::BusDisconnectWatcher::disconnected,
                         bus_watch_.get(), [] {
                             const AppleEvent quit(kCoreEventClass, kAEQuitApplication, AEDesc());
                             // The program's own quit handler goes first and may save its work.
                             // The event loop is ended directly only when no handler took the
                             // event.
                             if (process_event_handlers().dispatch(quit, nullptr) ==
                                 errAEEventNotHandled)
                                 QuitApplicationEventLoop();
                         });
    }

    // Made on first use, once the program has its Qt application: notifications need its
    // event loop (or deliver_arrived) to arrive.
    SessionCache *cache() {
        // Null tells the caller to ask the daemon and keep nothing. A cache that is not usable yet
        // stays in place and is tried again at the next call.
        if (!cache_ && QCoreApplication::instance())
            cache_ = std::make_unique<SessionCache>(client_.connection());
        return cache_ && cache_->usable() ? cache_.get() : nullptr;
    }

    // Declared first and so destroyed last, after the cache and the bus watch that were made from
    // its connection.
    qd::session::SessionClient client_;
    ProcessSerialNumber current_{};
    std::unique_ptr<SessionCache> cache_;
    std::unique_ptr<qd::session::BusDisconnectWatcher> bus_watch_;
};

std::unique_ptr<ProcessManager> &manager_slot() {
    static std::unique_ptr<ProcessManager> slot;
    return slot;
}

} // namespace

ProcessManager::~ProcessManager() = default;

std::unique_ptr<ProcessManager> make_session_process_manager() {
    return std::make_unique<SessionProcessManager>();
}

// Makes the session manager on first use unless another was installed before. The reference is
// good only until set_process_manager replaces the manager, so it is fetched anew for each call.
ProcessManager &process_manager() {
    auto &slot = manager_slot();
    if (!slot)
        slot = make_session_process_manager();
    return *slot;
}

// Hands the previous manager to the caller, which has to keep it to restore it later; ignoring the
// result destroys it. Null comes back when none was made yet.
std::unique_ptr<ProcessManager> set_process_manager(std::unique_ptr<ProcessManager> manager) {
    auto previous = std::move(manager_slot());
    manager_slot() = std::move(manager);
    return previous;
}

ScopedProcessManager::ScopedProcessManager(std::unique_ptr<ProcessManager> manager)
    : previous_(set_process_manager(std::move(manager))) {}

// Restoring a null manager is fine: the next use then makes a session manager. Nested scopes have
// to end in reverse order, as they do on the stack.
ScopedProcessManager::~ScopedProcessManager() {
    set_process_manager(std::move(previous_));
}

// ---------------------------------------------------------------------------------------
// ScriptedProcessManager

ScriptedProcessManager::ScriptedProcessManager() = default;

// A zero serial number asks for the next free one. A number given by the caller is taken as it is,
// without a look for duplicates, so tests keep them distinct.
ProcessSerialNumber ScriptedProcessManager::add(ProcessInfo info) {
    if (info.psn == ProcessSerialNumber{})
        info.psn = {0, next_low_++};
    processes_.push_back(info);
    return info.psn;
}

// Clears the front when it was this process but leaves current_ alone. Registering after the
// current process was removed therefore adds a new entry with a new number.
void ScriptedProcessManager::remove(const ProcessSerialNumber &psn) {
    std::erase_if(processes_, [&psn](const ProcessInfo &p) { return p.psn == psn; });
    if (front_ == psn)
        front_ = {};
}

void ScriptedProcessManager::set_current(const ProcessSerialNumber &psn) {
    current_ = psn;
}
// A nonzero error is returned by each of the manager's calls until noErr is set again; add and
// remove go on working.
void ScriptedProcessManager::fail_with(OSErr error) {
    error_ = error;
}

const std::vector<ProcessSerialNumber> &ScriptedProcessManager::front_requests() const {
    return front_requests_;
}

std::size_t ScriptedProcessManager::query_count() const {
    return queries_;
}

OSErr ScriptedProcessManager::register_current(const ProcessRegistration &r) {
    // Counted before the error check, so failed calls count too. The total lets a test see how
    // often the code under test really asked.
    ++queries_;
    if (error_)
        return error_;
    ProcessInfo info;
    info.name = r.name;
    info.type = r.type;
    info.signature = r.signature;
    info.background_only = r.background_only;
    info.bundle_path = r.bundle_path;
    const auto existing = std::find_if(processes_.begin(), processes_.end(),
                                       [this](const ProcessInfo &p) { return p.psn == current_; });
    // Registering again updates the entry in place: serial number, pid and position in the list
    // stay, and the other fields are taken from the new registration.
    if (current_ != ProcessSerialNumber{} && existing != processes_.end()) {
        info.psn = current_;
        info.pid = existing->pid;
        *existing = info;
        return noErr;
    }
    current_ = add(info);
    return noErr;
}

OSErr ScriptedProcessManager::current(ProcessSerialNumber &psn) {
    ++queries_;
    if (error_)
        return error_;
    if (current_ == ProcessSerialNumber{})
        return procNotFound;
    psn = current_;
    return noErr;
}

void ScriptedProcessManager::make_undescribable(const ProcessSerialNumber &psn) {
    undescribable_.push_back(psn);
}

OSErr ScriptedProcessManager::next(ProcessSerialNumber &psn) {
    ++queries_;
    if (error_)
        return error_;
    // With processes 5 and 6 in the list, a walk from zero gives 5, then 6, then procNotFound with
    // psn still at 6.
    if (psn == ProcessSerialNumber{}) {
        if (processes_.empty())
            return procNotFound;
        psn = processes_.front().psn;
        return noErr;
    }
    // Without a current process the alias becomes zero here, which matches no entry, and the
    // result is procNotFound.
    const ProcessSerialNumber from = is_current_alias(psn) ? current_ : psn;
    const auto it = std::find_if(processes_.begin(), processes_.end(),
                                 [&from](const ProcessInfo &p) { return p.psn == from; });
    if (it == processes_.end() || std::next(it) == processes_.end())
        return procNotFound;
    psn = std::next(it)->psn;
    return noErr;
}

OSErr ScriptedProcessManager::info(const ProcessSerialNumber &psn, ProcessInfo &out) {
    ++queries_;
    if (error_)
        return error_;
    const ProcessSerialNumber which = is_current_alias(psn) ? current_ : psn;
    const auto it = std::find_if(processes_.begin(), processes_.end(),
                                 [&which](const ProcessInfo &p) { return p.psn == which; });
    if (it == processes_.end() || std::ranges::count(undescribable_, which) != 0)
        return procNotFound;
    out = *it;
    return noErr;
}

OSErr ScriptedProcessManager::front(ProcessSerialNumber &psn) {
    ++queries_;
    if (error_)
        return error_;
    if (front_ == ProcessSerialNumber{})
        return procNotFound;
    psn = front_;
    return noErr;
}

OSErr ScriptedProcessManager::set_front(const ProcessSerialNumber &psn) {
    ++queries_;
    if (error_)
        return error_;
    const ProcessSerialNumber which = is_current_alias(psn) ? current_ : psn;
    const bool known = std::any_of(processes_.begin(), processes_.end(),
                                   [&which](const ProcessInfo &p) { return p.psn == which; });
    if (!known)
        return procNotFound;
    // Records the real number, not the alias, and only requests for a listed process.
    front_requests_.push_back(which);
    front_ = which;
    return noErr;
}

OSErr ScriptedProcessManager::process_for_pid(pid_t pid, ProcessSerialNumber &psn) {
    ++queries_;
    if (error_)
        return error_;
    // Takes the first entry with this pid, in the order in which they were added.
    const auto it = std::find_if(processes_.begin(), processes_.end(),
                                 [pid](const ProcessInfo &p) { return p.pid == pid; });
    if (it == processes_.end())
        return procNotFound;
    psn = it->psn;
    return noErr;
}

// ---------------------------------------------------------------------------------------
// The system's calls

OSErr RegisterCurrentProcess(const ProcessRegistration &registration) {
    return process_manager().register_current(registration);
}
OSErr GetCurrentProcess(ProcessSerialNumber &psn) {
    return process_manager().current(psn);
}
OSErr GetNextProcess(ProcessSerialNumber &psn) {
    return process_manager().next(psn);
}
OSErr GetProcessInformation(const ProcessSerialNumber &psn, ProcessInfo &info) {
    return process_manager().info(psn, info);
}
OSErr GetFrontProcess(ProcessSerialNumber &psn) {
    return process_manager().front(psn);
}
OSErr SetFrontProcess(const ProcessSerialNumber &psn) {
    return process_manager().set_front(psn);
}
OSErr GetProcessForPID(pid_t pid, ProcessSerialNumber &psn) {
    return process_manager().process_for_pid(pid, psn);
}

OSErr SameProcess(const ProcessSerialNumber &a, const ProcessSerialNumber &b, bool &same) {
    ProcessSerialNumber left = a, right = b;
    // The current process is asked for only when an alias is involved; two plain numbers are
    // compared without a call to the manager, and so without a check that either process exists.
    // When the call fails, same is left unset.
    if ((is_current_alias(left) || is_current_alias(right))) {
        ProcessSerialNumber self;
        if (const OSErr err = GetCurrentProcess(self))
            return err;
        if (is_current_alias(left))
            left = self;
        if (is_current_alias(right))
            right = self;
    }
    same = left == right;
    return noErr;
}

OSErr FindProcessBySignature(OSType signature, OSType type, ProcessSerialNumber &psn,
                             ProcessInfo *info) {
    ProcessSerialNumber walk{0, kNoProcess};
    while (true) {
        if (const OSErr err = GetNextProcess(walk))
            return err;
        // One that cannot be described (it is ending) is passed over, not the end of the walk.
        ProcessInfo candidate;
        if (GetProcessInformation(walk, candidate) != noErr)
            continue;
        if (candidate.signature == signature && (type == 0 || candidate.type == type)) {
            psn = walk;
            if (info)
                *info = std::move(candidate);
            return noErr;
        }
    }
}

} // namespace qd::carbon
