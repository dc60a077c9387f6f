// Low-battery alerts: the driver keeps, per wireless device, the time of its last warning in
// global item 91 and asks the agent to supply the stored times (event 10) or to record the
// time and show the alert (event 11). The times live in the pane's preference domain so that
// the spacing of the warnings survives restarts. Where a notification server answers on the
// session bus, the warning is a desktop notification; elsewhere it is the agent's alert.
#include "qd_agent_actions.h"

#include "qd_devices.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_login_items.h"
#include "qd_menu_extra.h"
#include "qd_menus.h"
#include "qd_preferences.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <array>
#include <cstring>
#include <vector>

using namespace qd::carbon;

namespace {

constexpr const char *kPaneDomain = "com.tavrenholm.quilldeck.prefpane";
// List number for loadStrListResource: the alert's title is "keyStringList_128_1", and its text is
// entry 2 or 3.
constexpr int kLoBatStrings = 128;
// Request bits in an entry's flags. The functions below clear just the bit they have served, so
// 0x000C becomes 0x0008 once the time is supplied and the alert request survives.
constexpr uint16_t kSupplyTime = 0x0004;
constexpr uint16_t kShowAlert = 0x0008;
constexpr int kMaxEntries = 7;

const qd::cf::PreferenceDomain kAllUsersHere{kPaneDomain, qd::cf::PreferenceUser::any,
                                             qd::cf::PreferenceHost::current};
const qd::cf::PreferenceDomain kMeAnywhere{kPaneDomain, qd::cf::PreferenceUser::current,
                                           qd::cf::PreferenceHost::any};

// Item 91 as the driver lays it out.
struct lobat_record {
    // A 16-bit count at offset 0, then 12-byte entries from offset 4, with the id at 0, the time
    // at 4 and the flags at 8 inside an entry. The flags of entry 2 are therefore at 4 + 24 + 8 =
    // 36.
    std::array<uint8_t, QD_GDATA_LOBAT_TIMES_LEN> bytes{};

    // Clamped to 0..7 so that a bad count cannot lead the loops beyond the entries: -1 gives 0 and
    // 9 gives 7.
    int count() const {
        int16_t n;
        std::memcpy(&n, bytes.data(), 2);
        return n < 0 ? 0 : n > kMaxEntries ? kMaxEntries : n;
    }
    template <class T> T get(int entry, int offset) const {
        T v;
        // Copied with memcpy because the byte array promises no alignment for T, and reading it
        // through a cast pointer would break the aliasing rules.
        std::memcpy(&v, bytes.data() + 4 + 12 * entry + offset, sizeof v);
        return v;
    }
    template <class T> void set(int entry, int offset, T v) {
        std::memcpy(bytes.data() + 4 + 12 * entry + offset, &v, sizeof v);
    }
    uint16_t id(int e) const { return get<uint16_t>(e, 0); }
    int32_t time(int e) const { return get<int32_t>(e, 4); }
    uint16_t flags(int e) const { return get<uint16_t>(e, 8); }
};

bool read_record(lobat_record &r) {
    return QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_READ, r.bytes.data(),
                              uint32_t(r.bytes.size())) > 0;
}
void write_record(lobat_record &r) {
    QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_WRITE, r.bytes.data(),
                       uint32_t(r.bytes.size()));
}

// The all-users scope is asked first. A value there that is no number, or does not fit in 32 bits,
// is passed over and the current user's scope is tried.
std::optional<int32_t> stored_time(const std::string &key) {
    for (const auto *domain : {&kAllUsersHere, &kMeAnywhere})
        if (auto value = qd::cf::copy_preference(key, *domain))
            if (auto number = value->as<qd::cf::Number>())
                if (auto t = number->exact<int32_t>())
                    return *t;
    return std::nullopt;
}

void store_time(const std::string &key, int32_t time) {
    qd::cf::set_preference(key, qd::cf::Number(int64_t(time)), kAllUsersHere);
    if (qd::cf::synchronize_preferences(kAllUsersHere).ok())
        return;
    // Not for everyone then (the folder is the administrator's): this user's own.
    qd::cf::remove_preference(key, kAllUsersHere);
    qd::cf::set_preference(key, qd::cf::Number(int64_t(time)), kMeAnywhere);
    if (!qd::cf::synchronize_preferences(kMeAnywhere).ok())
        diag_line("Low Battery: the alert time could not be saved", kDiagProgress);
}

// The strings table's format with its one conversion (%s, %@, %d, %ld) replaced by `value`;
// the table is data, so it never reaches printf.
std::string format_one(const std::string &format, const std::string &value) {
    std::string out;
    bool done = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "%" at the very end has no conversion after it and is copied as it stands.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        while (j < format.size() && format[j] == 'l')
            ++j;
        // "%ld left" with "2" gives "2 left": the l is skipped and d ends the conversion. A second
        // conversion is dropped, so "%d of %d" gives "2 of ". Anything else, such as "%5d", keeps
        // its "%" and is copied literally.
        if (j < format.size() && std::strchr("s@du", format[j]) != nullptr) {
            if (!done)
                out += value;
            done = true;
            i = j;
            continue;
        }
        out += format[i];
    }
    return out;
}

// The name the database's "InfoPlist" table gives the device key, else the key.
std::string device_name(const std::string &device_key) {
    const auto bundle = dirt_bundle_create();
    if (!bundle)
        return device_key;
    const auto token = bundle->find_localized_string(device_key, "InfoPlist");
    if (!token)
        return device_key;
    const auto name =
        bundle->find_localized_string(token->substr(0, token->find('@')), "InfoPlist");
    return name && !name->empty() ? *name : device_key;
}

// Posts the warning through org.freedesktop.Notifications; false when no server answers.
bool post_desktop_notification(const std::string &summary, const std::string &body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // A low battery is critical: servers keep such a notification until it is dismissed, as
    // the alert waits.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(2))},
                            {QStringLiteral("category"), QStringLiteral("device")}};
    call << QStringLiteral("Quilldeck") << uint(0) << QStringLiteral("battery-caution")
         << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
         << hints << int(-1);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

// Stored times are found again by this exact text, for example "LoBat AlertTime For ID 7";
// changing it would orphan the times already saved.
std::string lo_bat_time_key(uint16_t uniqueID) {
    return "LoBat AlertTime For ID " + std::to_string(uniqueID);
}

std::string low_battery_note() {
    lobat_record r;
    if (!read_record(r))
        return {};
    mouse_version_info info{};
    info.info_size = sizeof info;
    GetMouseInfo(&info);
    for (int i = 0; i < mouse_version_info_count(info); ++i) {
        if (!qd_lobat_record_warns(r.bytes.data(), info.mice[i].unique_id))
            continue;
        std::string key;
        int64_t rechargeable = 0;
        const auto title = loadStrListResource(kLoBatStrings, 1);
        if (title &&
            get_lobat_info_from_DIRT(uint16_t(info.mice[i].unique_id), &key, &rechargeable) == 0)
            return format_one(*title, device_name(key));
    }
    return {};
}

void setLowBatPrevAlertTimes() {
    lobat_record r;
    if (!read_record(r))
        return;
    for (int e = 0; e < r.count(); ++e) {
        if (!(r.flags(e) & kSupplyTime))
            continue;
        // Zero stands for a device with no stored time. The flag is cleared in either case, so the
        // driver gets an answer to its request.
        r.set<int32_t>(e, 4, stored_time(lo_bat_time_key(r.id(e))).value_or(0));
        r.set<uint16_t>(e, 8, uint16_t(r.flags(e) & ~kSupplyTime));
    }
    write_record(r);
}

void handle_lo_bat_alert() {
    lobat_record r;
    if (!read_record(r))
        return;
    struct warning {
        uint16_t id;
        int32_t time;
    };
    std::vector<warning> shown;
    for (int e = 0; e < r.count(); ++e) {
        if (!(r.flags(e) & kShowAlert))
            continue;
        store_time(lo_bat_time_key(r.id(e)), r.time(e));
        shown.push_back({r.id(e), r.time(e)});
        if (const OSStatus err = show_lo_bat_alert(int16_t(r.id(e))); err != 0)
            diag_printf("Low Battery: no alert for device %u (%d)\n", unsigned(r.id(e)), int(err));
    }
    // The driver goes on while an alert is up (another device may have joined the record, or
    // warned again): the flags are cleared in what it holds now, for the warnings shown.
    if (!read_record(r))
        return;
    for (int e = 0; e < r.count(); ++e)
        for (const warning &w : shown)
            if (r.id(e) == w.id && r.time(e) == w.time)
                r.set<uint16_t>(e, 8, uint16_t(r.flags(e) & ~kShowAlert));
    write_record(r);
    updateMenuExtraStatusNote();
}

OSStatus show_lo_bat_alert(int16_t uniqueID) {
    std::string key;
    int64_t rechargeable = 0;
    if (get_lobat_info_from_DIRT(uint16_t(uniqueID), &key, &rechargeable) != 0)
        return -1;
    const auto title = loadStrListResource(kLoBatStrings, 1);
    const auto text = loadStrListResource(kLoBatStrings, rechargeable != 0 ? 3 : 2);
    if (!title || !text)
        return -1;
    const std::string summary = format_one(*title, device_name(key));
    const std::string body = format_one(*text, std::to_string(rechargeable));
    if (post_desktop_notification(summary, body))
        return 0;
    ProcessSerialNumber previous;
    const bool had_front = GetFrontProcess(previous) == noErr;
    if (!user_interface().can_interact())
        diag_printf("Low Battery: no display to show the alert for device %d on\n", int(uniqueID));
    SetFrontProcess(ProcessSerialNumber{0, kCurrentProcess});
    StandardNoteAlert(summary, body);
    if (had_front)
        SetFrontProcess(previous);
    return 0;
}
