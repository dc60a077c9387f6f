// Process Manager: the processes of this login session in launch order, their information,
// the front process. The real implementation asks qdsessiond on the session bus; tests use
// ScriptedProcessManager.
#pragma once

#include "qd_carbon_types.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd::carbon {

struct ProcessSerialNumber {
    std::uint32_t highLongOfPSN = 0;
    std::uint32_t lowLongOfPSN = 0;

    friend bool operator==(const ProcessSerialNumber &, const ProcessSerialNumber &) = default;
};
static_assert(sizeof(ProcessSerialNumber) == 8);

// Special serial numbers (low word, high word 0).
inline constexpr std::uint32_t kNoProcess = 0;
inline constexpr std::uint32_t kSystemProcess = 1;
inline constexpr std::uint32_t kCurrentProcess = 2;

inline constexpr OSType kApplicationType = four_cc("APPL");
inline constexpr OSType kUnknownSignature = four_cc("????");

// What a participating program tells the session about itself when it starts.
struct ProcessRegistration {
    std::string name;                     // process name, e.g. "Quilldeck Background"
    OSType signature = kUnknownSignature; // creator, e.g. 'TQTX'
    OSType type = kApplicationType;
    bool background_only = false;
    std::string bundle_path; // the application bundle, empty for a bare program
};

struct ProcessInfo {
    ProcessSerialNumber psn;
    std::string name;
    OSType type = kApplicationType;
    OSType signature = kUnknownSignature;
    bool background_only = false;
    pid_t pid = 0;
    std::string bundle_path;
    // False for a process that never registered (seen only as the owner of the active window):
    // it has signature '????' and its command name.
    bool registered = true;
};

class ProcessManager {
public:
    virtual ~ProcessManager();

    // Adds the calling process to the session's list (at its end: launch order) and makes it
    // reachable for Apple Events. Registering again updates the entry and keeps its place.
    virtual OSErr register_current(const ProcessRegistration &registration) = 0;
    // procNotFound until the process registered.
    virtual OSErr current(ProcessSerialNumber &psn) = 0;
    // kNoProcess gives the first process; procNotFound after the last one or for a serial
    // number that is not in the list.
    virtual OSErr next(ProcessSerialNumber &psn) = 0;
    virtual OSErr info(const ProcessSerialNumber &psn, ProcessInfo &out) = 0;
    virtual OSErr front(ProcessSerialNumber &psn) = 0;
    virtual OSErr set_front(const ProcessSerialNumber &psn) = 0;
    virtual OSErr process_for_pid(pid_t pid, ProcessSerialNumber &psn) = 0;
};

// The process-wide manager the functions below use; the session's real one unless a test
// installed another.
ProcessManager &process_manager();
// Installs `manager` (null: back to the session's real one) and returns the previous one.
std::unique_ptr<ProcessManager> set_process_manager(std::unique_ptr<ProcessManager> manager);

// The real manager on the session bus (qdsessiond).
std::unique_ptr<ProcessManager> make_session_process_manager();

// Installs a manager for the lifetime of the object.
class ScopedProcessManager {
public:
    explicit ScopedProcessManager(std::unique_ptr<ProcessManager> manager);
    ~ScopedProcessManager();
    ScopedProcessManager(const ScopedProcessManager &) = delete;
    ScopedProcessManager &operator=(const ScopedProcessManager &) = delete;

private:
    std::unique_ptr<ProcessManager> previous_;
};

// An in-memory process list for tests: add processes, move the front, make calls fail.
class ScriptedProcessManager : public ProcessManager {
public:
    ScriptedProcessManager();

    // Appends a process (the serial number is assigned when psn is zero) and returns it.
    ProcessSerialNumber add(ProcessInfo info);
    void remove(const ProcessSerialNumber &psn);
    void set_current(const ProcessSerialNumber &psn);
    // Every call returns `error` while it is non-zero.
    void fail_with(OSErr error);
    // The process stays in the walk but cannot be described (it is ending).
    void make_undescribable(const ProcessSerialNumber &psn);
    // The serial numbers set_front() was asked for, in order.
    const std::vector<ProcessSerialNumber> &front_requests() const;
    std::size_t query_count() const;

    OSErr register_current(const ProcessRegistration &registration) override;
    OSErr current(ProcessSerialNumber &psn) override;
    OSErr next(ProcessSerialNumber &psn) override;
    OSErr info(const ProcessSerialNumber &psn, ProcessInfo &out) override;
    OSErr front(ProcessSerialNumber &psn) override;
    OSErr set_front(const ProcessSerialNumber &psn) override;
    OSErr process_for_pid(pid_t pid, ProcessSerialNumber &psn) override;

private:
    std::vector<ProcessInfo> processes_;
    ProcessSerialNumber current_{};
    ProcessSerialNumber front_{};
    std::uint32_t next_low_ = 0x10;
    OSErr error_ = noErr;
    std::vector<ProcessSerialNumber> front_requests_;
    std::vector<ProcessSerialNumber> undescribable_;
    std::size_t queries_ = 0;
};

// The calls the system's code makes, on process_manager().
OSErr RegisterCurrentProcess(const ProcessRegistration &registration);
OSErr GetCurrentProcess(ProcessSerialNumber &psn);
OSErr GetNextProcess(ProcessSerialNumber &psn);
OSErr GetProcessInformation(const ProcessSerialNumber &psn, ProcessInfo &info);
OSErr GetFrontProcess(ProcessSerialNumber &psn);
OSErr SetFrontProcess(const ProcessSerialNumber &psn);
OSErr GetProcessForPID(pid_t pid, ProcessSerialNumber &psn);
// Resolves kCurrentProcess; two serial numbers of the same process compare equal.
OSErr SameProcess(const ProcessSerialNumber &a, const ProcessSerialNumber &b, bool &same);
// Walks the list from the start for the first process with this creator (and this type, unless
// type is 0); procNotFound when the list ends.
OSErr FindProcessBySignature(OSType signature, OSType type, ProcessSerialNumber &psn,
                             ProcessInfo *info = nullptr);

} // namespace qd::carbon
