// Internet Config: opening URLs with the user's helper applications and reading the user's
// Internet settings. On Linux the helpers are the desktop's own (`xdg-open`); the settings are
// the "InternetConfig" preference domain of the current user ("WWWHomePage", ...).
#pragma once

#include "qd_carbon_types.h"
#include "qd_service_slot.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::carbon {

inline constexpr OSErr icPrefNotFoundErr = -666;
inline constexpr OSErr icInternalErr = -669;
inline constexpr OSErr icNoURLErr = -673;
inline constexpr OSErr icNoPermissionErr = -668; // an access was not begun

// The preference domain that holds the settings.
inline constexpr const char *kInternetConfigDomain = "InternetConfig";

// What the functions below are carried out by.
class InternetConfigService {
public:
    virtual ~InternetConfigService();
    // Opens a URL that launch checks already passed.
    virtual OSErr launch(OSType creator, const std::string &url) = 0;
    // The setting `key`, or nothing when it is not set.
    virtual std::optional<std::string> preference(OSType creator, const std::string &key) = 0;
};

InternetConfigService &internet_config();
std::unique_ptr<InternetConfigService>
set_internet_config(std::unique_ptr<InternetConfigService> service);
using ScopedInternetConfig = ScopedService<InternetConfigService, set_internet_config>;

// `xdg-open URL` without a shell; the settings from the preference domain.
std::unique_ptr<InternetConfigService> make_desktop_internet_config();

// For tests: records the URLs, answers settings from a table.
class ScriptedInternetConfig : public InternetConfigService {
public:
    std::vector<std::string> launched;
    std::vector<std::pair<std::string, std::string>> settings;
    OSErr launch_result = noErr;

    OSErr launch(OSType creator, const std::string &url) override;
    std::optional<std::string> preference(OSType creator, const std::string &key) override;
};

// A session with the service, as the system's code opens and stops one.
struct ICInstance {
    OSType creator = 0;
    bool started = false;
    bool in_access = false;
};
OSErr ICStart(ICInstance &instance, OSType creator);
OSErr ICStop(ICInstance &instance);
OSErr ICBegin(ICInstance &instance, bool read_only);
OSErr ICEnd(ICInstance &instance);
// Launches bytes [selection_start, selection_end) of `text` as a URL. The hint is ignored (the
// desktop knows the types). icNoURLErr for a selection that is no URL a helper may be given:
// empty, without a scheme, with control characters or spaces, or starting with '-' (it would
// be read as an option).
OSErr ICLaunchURL(ICInstance &instance, std::string_view hint, std::string_view text,
                  std::size_t selection_start, std::size_t selection_end);
// Reads a setting as a Pascal string (length byte first) into `buffer` of `size` bytes; a
// value longer than fits is cut. Needs a begun access.
OSErr ICGetPref(ICInstance &instance, std::string_view key, std::uint8_t *buffer,
                std::size_t &size);

// True for text a URL helper may be given (see ICLaunchURL).
bool is_launchable_url(std::string_view url);

} // namespace qd::carbon
