#include "qd_internet_config.h"

#include "qd_preferences.h"
#include "qd_url.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qd::carbon {

InternetConfigService::~InternetConfigService() = default;

namespace {

class DesktopInternetConfig : public InternetConfigService {
public:
    OSErr launch(OSType, const std::string &url) override {
        // Detached: the helper may run for as long as the page is open.
        return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)})
                   ? noErr
                   : icInternalErr;
    }
    std::optional<std::string> preference(OSType, const std::string &key) override {
        const qd::cf::PreferenceDomain domain{
            kInternetConfigDomain, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any};
        // Every session reads the settings as they are now: the user may have changed them
        // since the last one. Without a file there is simply nothing to read.
        (void)qd::cf::synchronize_preferences(domain);
        const auto value = qd::cf::copy_preference(key, domain);
        if (!value)
            return std::nullopt;
        if (auto text = value->as<std::string>())
            return std::string(*text);
        return std::nullopt;
    }
};

ServiceSlot<InternetConfigService> &slot() {
    static ServiceSlot<InternetConfigService> s(make_desktop_internet_config);
    return s;
}

bool has_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0])))
        return false;
    // Checks the characters before the first colon only; "http" passes, while "my page:" fails on
    // its space.
    return std::all_of(url.begin(), url.begin() + long(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

std::unique_ptr<InternetConfigService> make_desktop_internet_config() {
    return std::make_unique<DesktopInternetConfig>();
}
InternetConfigService &internet_config() {
    return slot().get();
}
std::unique_ptr<InternetConfigService>
set_internet_config(std::unique_ptr<InternetConfigService> service) {
    return slot().set(std::move(service));
}

OSErr ScriptedInternetConfig::launch(OSType, const std::string &url) {
    launched.push_back(url);
    return launch_result;
}
std::optional<std::string> ScriptedInternetConfig::preference(OSType, const std::string &key) {
    for (const auto &[k, v] : settings)
        if (k == key)
            return v;
    return std::nullopt;
}

// The leading '-' is refused first, although has_scheme would also reject it for not starting with
// a letter.
bool is_launchable_url(std::string_view url) {
    if (url.empty() || url.front() == '-' || !has_scheme(url))
        return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        // The unsigned conversion keeps bytes from 0x80 up out of the control range, so UTF-8 text
        // passes.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

OSErr ICStart(ICInstance &instance, OSType creator) {
    // Starting again drops an access that was still begun.
    instance = {creator, true, false};
    return noErr;
}
OSErr ICStop(ICInstance &instance) {
    if (!instance.started)
        return paramErr;
    // Clears in_access too, so an ICEnd after this returns icNoPermissionErr.
    instance = {};
    return noErr;
}
OSErr ICBegin(ICInstance &instance, bool) {
    if (!instance.started)
        return paramErr;
    // Accesses do not nest: after two begins, one ICEnd closes the access.
    instance.in_access = true;
    return noErr;
}
OSErr ICEnd(ICInstance &instance) {
    if (!instance.in_access)
        return icNoPermissionErr;
    instance.in_access = false;
    return noErr;
}

OSErr ICLaunchURL(ICInstance &instance, std::string_view, std::string_view text,
                  std::size_t selection_start, std::size_t selection_end) {
    if (!instance.started)
        return paramErr;
    if (selection_start > selection_end || selection_end > text.size())
        return paramErr;
    // The text is in the system encoding; the helper takes a URI.
    const std::string url = qd::cf::uri_from_system_encoding(
        text.substr(selection_start, selection_end - selection_start));
    if (!is_launchable_url(url))
        return icNoURLErr;
    return internet_config().launch(instance.creator, url);
}

OSErr ICGetPref(ICInstance &instance, std::string_view key, std::uint8_t *buffer,
                std::size_t &size) {
    if (!instance.started)
        return paramErr;
    if (!instance.in_access)
        return icNoPermissionErr;
    if (buffer == nullptr || size == 0)
        return paramErr;
    const auto value = internet_config().preference(instance.creator, std::string(key));
    if (!value)
        return icPrefNotFoundErr;
    // Internet Config's texts are in the system encoding; the settings asked for here are
    // addresses, so what that encoding lacks is percent-encoded rather than lost.
    const std::string text = qd::cf::url_to_system_encoding(*value);
    std::size_t n = std::min({text.size(), size - 1, std::size_t(255)});
    // A cut never leaves half of a percent escape.
    for (std::size_t back = 1; back <= 2 && n >= back && n < text.size(); ++back)
        if (text[n - back] == '%')
            n -= back;
    buffer[0] = static_cast<std::uint8_t>(n);
    std::memcpy(buffer + 1, text.data(), n);
    size = n + 1;
    return noErr;
}

} // namespace qd::carbon
