// Pointer buttons, keys and motion posted through XTest on the session's display, as the
// display's own devices would give them. What the agent plays for the driver where the
// driver has no virtual device of its own.
#pragma once

#include <memory>

typedef struct _XDisplay Display;

namespace qd::carbon {

class XTestPoster {
public:
    // On the display DISPLAY names; null without one or without the XTest extension.
    static std::unique_ptr<XTestPoster> open();
    ~XTestPoster();
    XTestPoster(const XTestPoster &) = delete;
    XTestPoster &operator=(const XTestPoster &) = delete;

    // X numbers: buttons 1 left, 2 middle, 3 right, 4-7 the wheels' steps, 8 on the side
    // buttons; key codes those of the server's key map.
    void button(unsigned x_button, bool down);
    void key(unsigned x_key_code, bool down);
    void motion(int dx, int dy);
    // Sends what was posted.
    void flush();

private:
    explicit XTestPoster(Display *display) : display_(display) {}
    Display *display_;
};

} // namespace qd::carbon
