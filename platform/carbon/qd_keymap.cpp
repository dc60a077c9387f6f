#include "qd_keymap.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <mutex>

namespace qd::carbon {

namespace {

std::mutex gLock;
std::optional<KeyMap> gScripted;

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
    }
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

void set_scripted_key_map(std::optional<KeyMap> keys) {
    std::lock_guard lock(gLock);
    gScripted = keys;
}

} // namespace qd::carbon
