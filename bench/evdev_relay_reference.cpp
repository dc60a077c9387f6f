// The reference of the evdev benchmark: a bare relay that reads one input device's events
// and writes each to a virtual device, nothing in between. Usage: evdev_relay_reference NODE
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (in < 0 || out < 0)
        return 1;
    libevdev *model = libevdev_new();
    libevdev_set_name(model, "relay");
    libevdev_enable_event_code(model, EV_REL, REL_X, nullptr);
    libevdev_enable_event_code(model, EV_REL, REL_Y, nullptr);
    libevdev_uinput *device = nullptr;
    if (libevdev_uinput_create_from_device(model, out, &device) < 0)
        return 1;
    input_event events[64];
    for (;;) {
        const ssize_t n = ::read(in, events, sizeof events);
        if (n <= 0)
            return 0;
        for (size_t i = 0; i < size_t(n) / sizeof(input_event); ++i)
            libevdev_uinput_write_event(device, events[i].type, events[i].code, events[i].value);
    }
}
