#include "qd_keymap.h"

#include "qd_key_codes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <deque>
#include <mutex>

namespace qd::carbon {

namespace {

std::mutex gLock;
std::optional<KeyMap> gScripted;
// The keys our windows saw go down and not up, and the states they went through since the
// last reading: a poller reads them one by one, so that it sees every press in order with the
// modifiers of its moment, however quickly the events came.
KeyMap gPosted{};
std::deque<KeyMap> gPostedSince;
constexpr std::size_t kMaxPostedStates = 256;

// The keys the system asks about, by the X key symbol each one is.
struct KeyName {
    std::uint16_t code;
    KeySym sym;
};
constexpr KeyName kKeys[] = {
    {kVK_Command, XK_Super_L},    {kVK_RightCommand, XK_Super_R}, {kVK_Shift, XK_Shift_L},
    {kVK_RightShift, XK_Shift_R}, {kVK_CapsLock, XK_Caps_Lock},   {kVK_Option, XK_Alt_L},
    {kVK_RightOption, XK_Alt_R},  {kVK_Control, XK_Control_L},    {kVK_RightControl, XK_Control_R},
};

// The keystroke editor's thread reads the map too; one Xlib connection is one thread's.
std::mutex gDisplayLock;

// One connection for the process, opened on first use; none when there is no display.
Display *display() {
    static Display *const shared = [] {
        const char *name = std::getenv("DISPLAY");
        return name && *name ? XOpenDisplay(name) : nullptr;
    }();
    return shared;
}

} // namespace

void GetKeys(KeyMap &keys) {
    keys.fill(0);
    {
        std::lock_guard lock(gLock);
        if (gScripted) {
            keys = *gScripted;
            return;
        }
        if (!gPostedSince.empty()) {
            // A past state: the X server knows only the present.
            keys = gPostedSince.front();
            gPostedSince.pop_front();
            return;
        }
        keys = gPosted;
    }
    std::lock_guard displayGuard(gDisplayLock);
    Display *d = display();
    if (d == nullptr)
        return;
    char down[32] = {};
    XQueryKeymap(d, down);
    for (const KeyName &k : kKeys) {
        const KeyCode x = XKeysymToKeycode(d, k.sym);
        if (x != 0 && (down[x / 8] >> (x % 8) & 1) != 0)
            key_map_set(keys, k.code, true);
    }
}

std::string layout_key_text(std::uint32_t scan_code) {
    if (scan_code < 8 || scan_code > 255)
        return {};
    std::lock_guard displayGuard(gDisplayLock);
    Display *d = display();
    if (d == nullptr)
        return {};
    XkbStateRec state{};
    const unsigned group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(scan_code), group, 0);
    char text[8] = {};
    if (sym == NoSymbol ||
        xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), text, sizeof text) <= 1)
        return {};
    return text;
}

void set_scripted_key_map(std::optional<KeyMap> keys) {
    std::lock_guard lock(gLock);
    gScripted = keys;
}

void post_key_event(int qt_key, Qt::KeyboardModifiers modifiers, bool down) {
    post_key_code_event(key_code_for_qt_key(qt_key, modifiers.testFlag(Qt::KeypadModifier)),
                        modifiers, down);
}

void post_key_code_event(std::optional<std::uint16_t> code, Qt::KeyboardModifiers modifiers,
                         bool down) {
    static constexpr std::pair<Qt::KeyboardModifier, std::uint16_t> kModifierKeys[] = {
        {Qt::MetaModifier, kVK_Command},
        {Qt::ShiftModifier, kVK_Shift},
        {Qt::AltModifier, kVK_Option},
        {Qt::ControlModifier, kVK_Control},
    };
    std::lock_guard lock(gLock);
    KeyMap next = gPosted;
    bool isModifierKey = false;
    for (const auto &[flag, modifierCode] : kModifierKeys)
        isModifierKey = isModifierKey || code == modifierCode;
    if (!isModifierKey) {
        // What X says of a modifier key's own event is the state before it; of any other
        // key's, the state while it goes down or up.
        for (const auto &[flag, modifierCode] : kModifierKeys)
            key_map_set(next, modifierCode, modifiers.testFlag(flag));
    }
    if (code)
        key_map_set(next, *code, down);
    if (next == gPosted)
        return;
    gPosted = next;
    if (gPostedSince.size() == kMaxPostedStates)
        gPostedSince.pop_front();
    gPostedSince.push_back(next);
}

void release_posted_keys() {
    std::lock_guard lock(gLock);
    gPosted.fill(0);
    gPostedSince.clear();
}

} // namespace qd::carbon
