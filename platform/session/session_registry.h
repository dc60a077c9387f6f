// qdsessiond's record of the session's processes: launch order, serial numbers, the front
// process as far as the daemon knows it (the X11 active window, when there is one, overrides
// it).
#pragma once

#include "qd_session.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace qd::session {

struct Registration {
    QString name;
    std::uint32_t signature = 0;
    std::uint32_t type = 0;
    bool background_only = false;
    QString bundle_path;
};

// Longest name and bundle path a process may register with (the system's name buffer takes
// 255 bytes).
inline constexpr qsizetype kMaxProcessNameBytes = 255;
inline constexpr qsizetype kMaxBundlePathBytes = 4096;
bool registration_is_valid(const Registration &registration);

class ProcessRegistry {
public:
    // Serial numbers start here; below are the system's reserved ones.
    static constexpr std::uint32_t kFirstSerial = 0x100;

    // Adds the process behind `bus_name` at the end of the list, or updates it in place.
    // `is_new` says which. A new process that is not background-only comes to the front.
    const ProcessEntry &add(const QString &bus_name, std::uint32_t pid,
                            const Registration &registration, bool &is_new);
    // Removes the process of that connection; the removed entry is returned.
    std::optional<ProcessEntry> remove(const QString &bus_name);

    const QList<ProcessEntry> &processes() const { return processes_; }
    // Registered processes first, then those seen only as window owners.
    const ProcessEntry *find(std::uint32_t high, std::uint32_t low) const;
    const ProcessEntry *find_by_bus_name(const QString &bus_name) const;
    const ProcessEntry *find_by_pid(std::uint32_t pid) const;
    const ProcessEntry *find_by_name(const QString &name) const;
    // (0, 0) gives the first; null after the last or for an unknown serial number.
    const ProcessEntry *next(std::uint32_t high, std::uint32_t low) const;

    // The entry for a process that owns the active window but never registered: signature
    // '????', its command name. Kept while the process lives.
    const ProcessEntry &unregistered(std::uint32_t pid, const QString &command_name);
    // Drops unregistered entries whose process has gone.
    void prune_unregistered();

    // The front process by the daemon's own record: the last one brought to the front that is
    // still there. Returns whether the front changed.
    bool bring_to_front(std::uint32_t high, std::uint32_t low);
    const ProcessEntry *front() const;

private:
    std::uint32_t next_serial_ = kFirstSerial;
    QList<ProcessEntry> processes_;
    QList<ProcessEntry> unregistered_;
    // Most recent last.
    std::vector<std::uint32_t> front_order_;
};

} // namespace qd::session
