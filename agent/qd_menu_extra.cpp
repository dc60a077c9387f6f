#include "qd_menu_extra.h"

#include "qd_agent_actions.h"

#include "qd_bundle.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_gestalt.h"
#include "qd_launch_services.h"
#include "qd_paths.h"
#include "qd_preferences.h"
#include "qd_url.h"
#include "qdmenuextra_api.h"

#include <cstdio>

bool menuExtraVisible = false;
bool menuExtraHasWheel = false;

namespace {

// The oldest system with a status bar for such items.
constexpr std::int32_t kMenuExtraMinimumSystem = 0x1020;
constexpr const char *kPanePrefsDomain = "com.tavrenholm.quilldeck.prefpane";
constexpr const char *kHideMenuExtraKey = "keyHideMenuExtra";

std::optional<qd::cf::BundleCode> menuExtraBundle;
QDMenuExtraInitializeFunction initMenuExtra = nullptr;
QDMenuExtraUpdateFunction updateMenuExtra = nullptr;
QDMenuExtraCleanupFunction cleanupMenuExtra = nullptr;
QDMenuExtraSetVisibleFunction setVisibleMenuExtra = nullptr;
QDMenuExtraSetStatusNoteFunction setStatusNoteMenuExtra = nullptr; // optional
std::string menuExtraStatusNote; // what the loaded plug-in was last told

std::optional<std::string> host_bundle_path;

// Opened afresh on each call, so a path named by set_menu_extra_host_bundle counts from the next
// call on. A failure to open comes back as an empty result and its error is dropped.
std::optional<qd::cf::Bundle> host_bundle() {
    auto bundle =
        host_bundle_path ? qd::cf::Bundle::open(*host_bundle_path) : qd::cf::Bundle::main();
    if (!bundle)
        return std::nullopt;
    return std::move(*bundle);
}

void forget_bundle() {
    menuExtraBundle.reset();
    initMenuExtra = nullptr;
    updateMenuExtra = nullptr;
    cleanupMenuExtra = nullptr;
    setVisibleMenuExtra = nullptr;
    setStatusNoteMenuExtra = nullptr;
    menuExtraStatusNote.clear();
}

bool horizontal_scrolling_on() {
    // Starts at 0 because the result of the read is not looked at: if the read writes nothing, the
    // answer is "off".
    uint16_t flags = 0;
    QDAccessGlobalData(QD_GDATA_SCROLL_FLAGS, QD_DATA_READ, &flags, sizeof flags);
    return (flags & QD_SCROLL_FLAG_HORIZONTAL) != 0;
}

// A flag that could not be read (or that the driver keeps from this user) is not written: the
// item's other bits would be lost.
void toggle_horizontal_scrolling() {
    uint16_t flags = 0;
    if (QDAccessGlobalData(QD_GDATA_SCROLL_FLAGS, QD_DATA_READ, &flags, sizeof flags) <= 0)
        return;
    flags ^= QD_SCROLL_FLAG_HORIZONTAL;
    QDAccessGlobalData(QD_GDATA_SCROLL_FLAGS, QD_DATA_WRITE, &flags, sizeof flags);
}

// The pane's path is one of the system's ("/Library/PreferencePanes/..."), found on this
// machine below the system root.
void open_preference_pane() {
    const auto bundle = host_bundle();
    const std::optional<std::string> path =
        bundle ? bundle->find_localized_string("keyQuilldeckPath", "InfoPlist") : std::nullopt;
    // The order of the tests matters: front() may be called only on a string that is there and not
    // empty.
    if (!path || path->empty() || path->front() != '/') {
        diag_line("Quilldeck Background - No path of the preference pane (keyQuilldeckPath)",
                  kDiagProgress);
        return;
    }
    const std::string pane = qd::cf::system_path(*path);
    if (const qd::carbon::OSErr err = qd::carbon::LSOpenItemAtPath(pane))
        diag_printf("Quilldeck Background - Unable to open %s (error %d)\n", pane.c_str(),
                    static_cast<int>(err));
}

} // namespace

bool menuExtraLoaded() {
    return menuExtraBundle.has_value();
}

bool loadMenuExtraBundle() {
    if (menuExtraBundle)
        return true;
    std::int32_t system_version = 0;
    if (qd::carbon::Gestalt(qd::carbon::gestaltSystemVersion, &system_version) != 0 ||
        system_version < kMenuExtraMinimumSystem)
        return true;

    const auto host = host_bundle();
    const std::optional<std::string> path =
        host ? host->resource_path("QDMenuExtra", "bundle") : std::nullopt;
    std::optional<qd::cf::Bundle> bundle;
    if (path)
        if (auto opened = qd::cf::Bundle::open(*path))
            bundle = std::move(*opened);
    if (!bundle) {
        // Where it should have been, when nothing was found to name.
        const std::string where =
            path ? *path
                 : (host ? host->resources_path() : qd::cf::system_root()) + "/QDMenuExtra.bundle";
        std::fputs("Quilldeck Background - Unable to create QDMenuExtra bundle with URL:\n",
                   stderr);
        std::fprintf(stderr, "%s\n", qd::cf::file_url_from_path(where, true).c_str());
        return false;
    }
    auto code = qd::cf::BundleCode::load(*bundle);
    if (!code) {
        std::fputs("Quilldeck Background - Unable to load QDMenuExtra executable\n", stderr);
        diag_printf("Quilldeck Background - %s\n", code.error().message.c_str());
        return false;
    }
    initMenuExtra = code->function<QDMenuExtraInitializeFunction>(kQDMenuExtraInitializeName);
    updateMenuExtra = code->function<QDMenuExtraUpdateFunction>(kQDMenuExtraUpdateName);
    cleanupMenuExtra = code->function<QDMenuExtraCleanupFunction>(kQDMenuExtraCleanupName);
    setVisibleMenuExtra = code->function<QDMenuExtraSetVisibleFunction>(kQDMenuExtraSetVisibleName);
    if (!initMenuExtra || !updateMenuExtra || !cleanupMenuExtra || !setVisibleMenuExtra) {
        std::fputs("Quilldeck Background - Unable to find QDMenuExtra functions\n", stderr);
        forget_bundle(); // the code is released with `code`
        return false;
    }
    setStatusNoteMenuExtra =
        code->function<QDMenuExtraSetStatusNoteFunction>(kQDMenuExtraSetStatusNoteName);
    menuExtraBundle = std::move(*code);
    initMenuExtra(menuExtraCallback);
    return true;
}

// The result of the load is ignored on purpose of the flow: the wish and the wheel are recorded
// even when there is no plug-in to show them.
void setupMenuExtraBundle() {
    loadMenuExtraBundle();
    const qd::cf::PreferenceDomain domain{kPanePrefsDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::any};
    (void)qd::cf::synchronize_preferences(domain);
    const auto hide = qd::cf::copy_preference(kHideMenuExtraKey, domain);
    const bool *hidden = hide ? hide->as<bool>() : nullptr;
    // The key says "hide", so it is inverted. A missing key or a value that is not a boolean
    // leaves the item wanted; only a stored true hides it.
    menuExtraVisible = hidden == nullptr || !*hidden;
    updateMenuExtraHasWheel();
}

void updateMenuExtraHasWheel() {
    mouse_version_info info{};
    info.info_size = sizeof info;
    info.num_mice = 0;
    GetMouseInfo(&info);
    menuExtraHasWheel = false;
    for (int i = 0; i < mouse_version_info_count(info); ++i)
        if (info.mice[i].device_flags & QD_DEVICE_HAS_SCROLL_WHEEL)
            menuExtraHasWheel = true;
    setVisibleMenuExtraBundle(menuExtraVisible);
    updateMenuExtraStatusNote();
}

void updateMenuExtraStatusNote() {
    if (!menuExtraBundle || !setStatusNoteMenuExtra)
        return;
    std::string note = low_battery_note();
    if (note == menuExtraStatusNote)
        return;
    menuExtraStatusNote = std::move(note);
    setStatusNoteMenuExtra(menuExtraStatusNote.c_str());
}

// The wish is kept apart from what is shown: with visible true and no wheel the plug-in gets 0,
// yet menuExtraVisible stays true and the item appears when a wheel turns up.
void setVisibleMenuExtraBundle(bool visible) {
    menuExtraVisible = visible;
    if (menuExtraBundle)
        setVisibleMenuExtra(visible && menuExtraHasWheel ? 1 : 0);
}

void updateMenuExtraBundle() {
    if (menuExtraBundle)
        updateMenuExtra();
}

void unloadMenuExtraBundle() {
    if (!menuExtraBundle)
        return;
    // Must run before forget_bundle, which nulls this pointer and releases the code behind it.
    cleanupMenuExtra();
    forget_bundle();
}

// The result carries meaning for the query alone, 1 for on and 0 for off; the other commands
// answer 0, unknown ones too. After a toggle the plug-in is told to update, even if the flag could
// not be changed.
int menuExtraCallback(int command) {
    switch (command) {
    case kQDMenuExtraToggleHorizontalScrolling:
        toggle_horizontal_scrolling();
        updateMenuExtraBundle();
        return 0;
    case kQDMenuExtraOpenPreferences:
        open_preference_pane();
        return 0;
    case kQDMenuExtraQueryHorizontalScrolling:
        return horizontal_scrolling_on() ? 1 : 0;
    default:
        return 0;
    }
}

void set_menu_extra_host_bundle(std::optional<std::string> bundle_path) {
    host_bundle_path = std::move(bundle_path);
}

// The host bundle path is left as it was; a test that named one has to reset it separately.
void reset_menu_extra_state() {
    unloadMenuExtraBundle();
    menuExtraVisible = false;
    menuExtraHasWheel = false;
}
