// Preference domains: application ID × (current user | any user) × (current host | any host).
//
// Each domain is one property-list file:
//   current user, any host      $HOME/Library/Preferences/<app>.plist
//   current user, current host  $HOME/Library/Preferences/ByHost/<app>.<host id>.plist
//   any user, any host          <root>/Library/Preferences/<app>.plist
//   any user, current host      <root>/Library/Preferences/ByHost/<app>.<host id>.plist
// (<root> as system_path() resolves it). A process keeps each domain it touched in memory:
// reads come from there, changes stay pending there until synchronize_preferences() writes
// them (and picks up what other processes wrote meanwhile). Safe to call from any thread.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::cf {

enum class PreferenceUser { current, any };
enum class PreferenceHost { current, any };

struct PreferenceDomain {
    std::string application_id;
    PreferenceUser user = PreferenceUser::current;
    PreferenceHost host = PreferenceHost::any;
};

// The identifier ByHost file names carry: the machine id (/etc/machine-id), else the host
// name.
std::string preferences_host_id();
// The file a domain lives in.
std::string preferences_file_path(const PreferenceDomain &domain);

// The value of key in the domain, or nothing.
std::optional<Value> copy_preference(std::string_view key, const PreferenceDomain &domain);
// Looks in (current user, current host), (current user, any host), (any user, current host),
// (any user, any host) in that order.
std::optional<Value> copy_app_preference(std::string_view key, std::string_view application_id);
// The domain's keys in file order.
std::vector<std::string> copy_preference_keys(const PreferenceDomain &domain);

// Sets key in the domain (pending until the next synchronisation); nothing removes it.
void set_preference(std::string_view key, std::optional<Value> value,
                    const PreferenceDomain &domain);
inline void remove_preference(std::string_view key, const PreferenceDomain &domain) {
    set_preference(key, std::nullopt, domain);
}

// Re-reads the domain's file, lays this process's pending changes over it and, when there
// were any, writes the result atomically. Concurrent synchronisations of the same folder
// by other processes are serialised, so neither loses the other's changes. A file that
// cannot be written (no permission for the any-user folder, ...) makes the call fail; the
// changes then stay pending, visible to this process only.
Result<void> synchronize_preferences(const PreferenceDomain &domain);

// Forgets everything held in memory (pending changes included); the next access reads the
// files again. For tests and for processes that change $HOME or $QD_ROOT.
void reset_preferences_cache();

} // namespace qd::cf
