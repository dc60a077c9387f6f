#include "session_registry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace qd::session {

namespace {

bool process_alive(std::uint32_t pid) {
    return pid != 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

template <typename List, typename Pred> const ProcessEntry *find_in(const List &list, Pred pred) {
    const auto it = std::find_if(list.begin(), list.end(), pred);
    return it == list.end() ? nullptr : &*it;
}

} // namespace

bool registration_is_valid(const Registration &r) {
    return !r.name.isEmpty() && r.name.toUtf8().size() <= kMaxProcessNameBytes &&
           r.bundle_path.toUtf8().size() <= kMaxBundlePathBytes;
}

const ProcessEntry &ProcessRegistry::add(const QString &bus_name, std::uint32_t pid,
                                         const Registration &r, bool &is_new) {
    auto fill = [&](ProcessEntry &e) {
        e.name = r.name;
        e.signature = r.signature;
        e.type = r.type;
        e.background_only = r.background_only;
        e.bundle_path = r.bundle_path;
        e.pid = pid;
        e.bus_name = bus_name;
        e.registered = true;
    };
    for (auto &entry : processes_) {
        if (entry.bus_name == bus_name) {
            fill(entry);
            is_new = false;
            return entry;
        }
    }
    ProcessEntry entry;
    entry.psn_low = next_serial_++;
    fill(entry);
    processes_.append(entry);
    is_new = true;
    if (!r.background_only)
        front_order_.push_back(entry.psn_low);
    return processes_.back();
}

std::optional<ProcessEntry> ProcessRegistry::remove(const QString &bus_name) {
    for (qsizetype i = 0; i < processes_.size(); ++i) {
        if (processes_[i].bus_name == bus_name) {
            ProcessEntry removed = processes_.takeAt(i);
            std::erase(front_order_, removed.psn_low);
            return removed;
        }
    }
    return std::nullopt;
}

const ProcessEntry *ProcessRegistry::find(std::uint32_t high, std::uint32_t low) const {
    auto same = [high, low](const ProcessEntry &e) {
        return e.psn_high == high && e.psn_low == low;
    };
    if (const ProcessEntry *found = find_in(processes_, same))
        return found;
    return find_in(unregistered_, same);
}

const ProcessEntry *ProcessRegistry::find_by_bus_name(const QString &bus_name) const {
    return find_in(processes_, [&](const ProcessEntry &e) { return e.bus_name == bus_name; });
}

const ProcessEntry *ProcessRegistry::find_by_pid(std::uint32_t pid) const {
    auto same = [pid](const ProcessEntry &e) { return e.pid == pid; };
    if (const ProcessEntry *found = find_in(processes_, same))
        return found;
    return find_in(unregistered_, same);
}

const ProcessEntry *ProcessRegistry::find_by_name(const QString &name) const {
    return find_in(processes_, [&](const ProcessEntry &e) { return e.name == name; });
}

const ProcessEntry *ProcessRegistry::next(std::uint32_t high, std::uint32_t low) const {
    if (high == 0 && low == 0)
        return processes_.isEmpty() ? nullptr : &processes_.front();
    for (qsizetype i = 0; i < processes_.size(); ++i) {
        if (processes_[i].psn_high == high && processes_[i].psn_low == low)
            return i + 1 < processes_.size() ? &processes_[i + 1] : nullptr;
    }
    return nullptr;
}

const ProcessEntry &ProcessRegistry::unregistered(std::uint32_t pid, const QString &command_name) {
    for (auto &entry : unregistered_) {
        if (entry.pid == pid) {
            entry.name = command_name;
            return entry;
        }
    }
    ProcessEntry entry;
    entry.psn_low = next_serial_++;
    entry.name = command_name;
    entry.type = 0x4150504C;      // 'APPL'
    entry.signature = 0x3F3F3F3F; // '????'
    entry.pid = pid;
    entry.registered = false;
    unregistered_.append(entry);
    return unregistered_.back();
}

void ProcessRegistry::prune_unregistered() {
    unregistered_.removeIf([](const ProcessEntry &e) { return !process_alive(e.pid); });
}

bool ProcessRegistry::bring_to_front(std::uint32_t high, std::uint32_t low) {
    if (high != 0 || !find(high, low))
        return false;
    const bool changed = front_order_.empty() || front_order_.back() != low;
    std::erase(front_order_, low);
    front_order_.push_back(low);
    return changed;
}

const ProcessEntry *ProcessRegistry::front() const {
    for (auto it = front_order_.rbegin(); it != front_order_.rend(); ++it) {
        if (const ProcessEntry *entry = find(0, *it))
            return entry;
    }
    return nullptr;
}

} // namespace qd::session
