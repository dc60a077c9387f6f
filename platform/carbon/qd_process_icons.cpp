/*
 * Finds an icon for a process, first through the desktop entries and then through its X11 windows.
 * GetProcessIcon reads the command name from /proc, and desktop_entry_icon compares it and the
 * process's own name with the entries. Only when that yields nothing does window_icon open a
 * display connection of its own and look for a window with the same pid. No result is kept between
 * calls, so each one reads the entries again.
 */
#include "qd_process_icons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QSettings>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>

namespace qd::carbon {

namespace {

// Linux cuts this name to 15 characters, so gnome-system-monitor reads as gnome-system-mo. A
// process that is gone gives an empty string.
std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Reads only the main group, because other groups, such as those of actions, have an Exec and an
// Icon of their own. As the prefix includes the equals sign, "Icon" does not match a line
// "Icon[de]=".
QString desktop_value(const QString &path, const char *key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool in_entry = false;
    const QByteArray prefix = QByteArray(key) + '=';
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('['))
            in_entry = line == "[Desktop Entry]";
        else if (in_entry && line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size()));
    }
    return {};
}

QIcon icon_named(const QString &name) {
    if (name.isEmpty())
        return {};
    // An entry may name a file or an icon of the theme. A missing file gives a null icon, which
    // lets the search go on.
    if (QFileInfo(name).isAbsolute())
        return QFileInfo::exists(name) ? QIcon(name) : QIcon();
    return QIcon::fromTheme(name);
}

QIcon desktop_entry_icon(const std::string &command, const std::string &name) {
    const QString cmd = QString::fromStdString(command);
    const QString proc = QString::fromStdString(name);
    for (const QString &dir :
         QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        for (const QFileInfo &entry : QDir(dir).entryInfoList({"*.desktop"}, QDir::Files)) {
            const QString exec = desktop_value(entry.filePath(), "Exec");
            // Takes the first word without its directory: "/usr/bin/foo --new %U" gives "foo".
            const QString program = QFileInfo(exec.section(' ', 0, 0)).fileName();
            const QString wm_class = desktop_value(entry.filePath(), "StartupWMClass");
            // Many entries have no StartupWMClass, which reads as an empty string; without the
            // tests for empty, an unknown command or name would match all of them.
            if ((!cmd.isEmpty() && (program == cmd || wm_class == cmd)) ||
                (!proc.isEmpty() && wm_class == proc)) {
                QIcon icon = icon_named(desktop_value(entry.filePath(), "Icon"));
                // A matching entry without a usable icon does not end the search, as a later entry
                // may match too.
                if (!icon.isNull())
                    return icon;
            }
        }
    }
    return {};
}

// _NET_WM_ICON holds width, height and ARGB pixels, one per long, for each size.
QIcon window_icon(pid_t pid) {
    const char *display_name = std::getenv("DISPLAY");
    if (pid <= 0 || display_name == nullptr || *display_name == '\0')
        return {};
    Display *display = XOpenDisplay(display_name);
    if (display == nullptr)
        return {};
    QIcon icon;
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom wm_icon = XInternAtom(display, "_NET_WM_ICON", False);
    // Returns an array that the caller frees with XFree, or null with a count of 0. Xlib delivers
    // items of format 32 as longs, 64 bits wide on 64-bit systems, hence the pointer type. A
    // property that is not set reports format 0 and ends up as null.
    auto property = [display](Window w, Atom a, Atom type, unsigned long &count) {
        Atom actual = None;
        int format = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        count = 0;
        if (XGetWindowProperty(display, w, a, 0, 1 << 20, False, type, &actual, &format, &count,
                               &after, &data) != Success ||
            format != 32) {
            if (data)
                XFree(data);
            count = 0;
            return static_cast<unsigned long *>(nullptr);
        }
        return reinterpret_cast<unsigned long *>(data);
    };
    unsigned long n = 0;
    unsigned long *windows = property(DefaultRootWindow(display), client_list, XA_WINDOW, n);
    for (unsigned long i = 0; windows && i < n && icon.isNull(); ++i) {
        unsigned long k = 0;
        unsigned long *owner = property(windows[i], wm_pid, XA_CARDINAL, k);
        const bool mine = owner && k == 1 && pid_t(owner[0]) == pid;
        if (owner)
            XFree(owner);
        if (!mine)
            continue;
        unsigned long *pixels = property(windows[i], wm_icon, XA_CARDINAL, k);
        for (unsigned long at = 0; pixels && at + 2 <= k;) {
            const unsigned long w = pixels[at], h = pixels[at + 1];
            // Checks the header before any pixel is read: a 48 by 48 image needs 2 + 2304 values
            // from at onwards. Limiting the sides first keeps w * h small enough not to overflow.
            // Sizes read before a bad one are kept.
            if (w == 0 || h == 0 || w > 1024 || h > 1024 || at + 2 + w * h > k)
                break;
            QImage image(int(w), int(h), QImage::Format_ARGB32);
            for (unsigned long p = 0; p < w * h; ++p)
                image.setPixel(int(p % w), int(p / w), uint32_t(pixels[at + 2 + p]));
            // Each size becomes a pixmap of the same icon, so that Qt can pick the best fit. The
            // pixels are copied, and the property can be freed afterwards.
            icon.addPixmap(QPixmap::fromImage(image));
            at += 2 + w * h;
        }
        if (pixels)
            XFree(pixels);
    }
    if (windows)
        XFree(windows);
    XCloseDisplay(display);
    return icon;
}

} // namespace

QIcon GetProcessIcon(const ProcessInfo &process) {
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return {}; // pixmaps need the GUI
    // Without a pid only the process's name can match an entry, and window_icon gives up as well.
    const std::string command = process.pid > 0 ? command_name(process.pid) : std::string();
    QIcon icon = desktop_entry_icon(command, process.name);
    if (icon.isNull())
        icon = window_icon(process.pid);
    return icon;
}

} // namespace qd::carbon
