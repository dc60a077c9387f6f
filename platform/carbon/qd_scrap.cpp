#include "qd_scrap.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace qd::carbon {

ScrapService::~ScrapService() = default;
EventPostService::~EventPostService() = default;

namespace {

// The flavours live in one QMimeData that is handed to the clipboard after every change (the
// clipboard takes ownership of what it is given, so each put builds a new one).
class DesktopScrap : public ScrapService {
public:
    OSErr clear() override {
        if (!gui())
            return noScrapErr;
        // put() rebuilds the clipboard from this map, so it is emptied together with the
        // clipboard; otherwise the next put would bring the old flavours back.
        flavors_.clear();
        QGuiApplication::clipboard()->clear();
        return noErr;
    }
    OSErr put(OSType flavor, std::span<const std::uint8_t> bytes) override {
        if (!gui())
            return noScrapErr;
        // Putting a flavour twice keeps only the last bytes, since assign() replaces what the
        // entry held.
        flavors_[flavor].assign(bytes.begin(), bytes.end());
        auto *mime = new QMimeData; // the clipboard's
        for (const auto &[type, data] : flavors_) {
            // fromUtf16() counts 16-bit units, not bytes: 6 bytes give 3 units, and an odd last
            // byte is dropped.
            if (type == kScrapFlavorTypeUnicode)
                mime->setText(QString::fromUtf16(reinterpret_cast<const char16_t *>(data.data()),
                                                 qsizetype(data.size() / 2)));
            else if (type == kScrapFlavorTypeText)
                mime->setData(kMacRomanTextMime,
                              QByteArray(reinterpret_cast<const char *>(data.data()),
                                         qsizetype(data.size())));
            else
                mime->setData(
                    QString::fromStdString("application/x-qd-scrap-" + four_cc_string(type)),
                    QByteArray(reinterpret_cast<const char *>(data.data()),
                               qsizetype(data.size())));
        }
        QGuiApplication::clipboard()->setMimeData(mime);
        return noErr;
    }
    OSErr get(OSType flavor, std::vector<std::uint8_t> &bytes) override {
        if (!gui())
            return noScrapErr;
        // Reads the clipboard itself rather than flavors_, so text copied by another application
        // is found too. The clipboard keeps ownership of the returned object.
        const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
        if (mime == nullptr)
            return kScrapFlavorNotFoundErr;
        QByteArray data;
        if (flavor == kScrapFlavorTypeUnicode && mime->hasText()) {
            const QString text = mime->text();
            // The length is in bytes, two for each UTF-16 unit: "abc" gives 6, with no terminator.
            // QByteArray copies them, so they outlive text.
            data = QByteArray(reinterpret_cast<const char *>(text.utf16()),
                              text.size() * qsizetype(sizeof(char16_t)));
        } else if (flavor == kScrapFlavorTypeText && mime->hasFormat(kMacRomanTextMime)) {
            data = mime->data(kMacRomanTextMime);
        } else {
            return kScrapFlavorNotFoundErr;
        }
        bytes.assign(data.begin(), data.end());
        return noErr;
    }

private:
    // The cast gives null both without an application object and with a plain QCoreApplication,
    // neither of which has a clipboard to offer.
    static bool gui() { return qobject_cast<QGuiApplication *>(QCoreApplication::instance()); }
    std::map<OSType, std::vector<std::uint8_t>> flavors_;
};

ServiceSlot<ScrapService> &scrap_slot() {
    static ServiceSlot<ScrapService> s(make_desktop_scrap);
    return s;
}

// Key strokes through XTest reach the window that has the keyboard focus, as the user's own
// would.
class X11EventPoster : public EventPostService {
public:
    // Takes over an open connection; the destructor closes it, so the caller must not.
    explicit X11EventPoster(Display *display) : display_(display) {}
    ~X11EventPoster() override { XCloseDisplay(display_); }

    OSErr post_key(std::uint16_t, std::uint16_t key_code, bool key_down) override {
        const KeySym sym = keysym_for(key_code);
        if (sym == NoSymbol)
            return paramErr;
        const KeyCode code = keycode_for(sym);
        if (code == 0)
            return paramErr;
        XTestFakeKeyEvent(display_, code, key_down ? True : False, CurrentTime);
        XFlush(display_);
        return noErr;
    }
    OSErr mouse_location(Point &where) override {
        Window root_return, child;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child, &x, &y, &wx,
                           &wy, &mask))
            return paramErr;
        where = {std::int16_t(y), std::int16_t(x)};
        return noErr;
    }
    OSErr warp_cursor(Point where) override {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, where.h, where.v);
        XFlush(display_);
        return noErr;
    }

private:
    // The key that gives the symbol in the current layout. A layout without it (a Cyrillic
    // one has no Latin "v") gets it on a key that has no symbol at all, so that the shortcut
    // still reaches the application as the user's own Control-V would.
    KeyCode keycode_for(KeySym sym) {
        // The user may have switched layouts since the last paste: Xlib's copy of the map is
        // brought up to date by the notices the server sent meanwhile.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify)
                XRefreshKeyboardMapping(&event.xmapping);
        }
        if (const KeyCode code = XKeysymToKeycode(display_, sym))
            return code;
        int first = 0, last = 0;
        XDisplayKeycodes(display_, &first, &last);
        int per_key = 0;
        KeySym *map = XGetKeyboardMapping(display_, KeyCode(first), last - first + 1, &per_key);
        if (map == nullptr)
            return 0;
        KeyCode spare = 0;
        for (int code = last; code >= first && spare == 0; --code) {
            bool unused = true;
            for (int i = 0; i < per_key && unused; ++i)
                unused = map[(code - first) * per_key + i] == NoSymbol;
            if (unused)
                spare = KeyCode(code);
        }
        XFree(map);
        if (spare == 0)
            return 0;
        XChangeKeyboardMapping(display_, spare, 1, &sym, 1);
        XSync(display_, False);
        return spare;
    }

    // The virtual key codes of a US keyboard that the system posts; Command is the desktop's
    // shortcut modifier, Control.
    static KeySym keysym_for(std::uint16_t key_code) {
        switch (key_code) {
        case kVK_ANSI_V:
            return XK_v;
        case kVK_Command:
            return XK_Control_L;
        default:
            return NoSymbol;
        }
    }
    Display *display_;
};

std::unique_ptr<EventPostService> make_poster() {
    return make_session_event_poster();
}
ServiceSlot<EventPostService> &poster_slot() {
    static ServiceSlot<EventPostService> s(make_poster);
    return s;
}

} // namespace

std::unique_ptr<ScrapService> make_desktop_scrap() {
    return std::make_unique<DesktopScrap>();
}
ScrapService &scrap() {
    return scrap_slot().get();
}
std::unique_ptr<ScrapService> set_scrap(std::unique_ptr<ScrapService> service) {
    return scrap_slot().set(std::move(service));
}

OSErr ScriptedScrap::clear() {
    flavors.clear();
    ++clears;
    return noErr;
}
OSErr ScriptedScrap::put(OSType flavor, std::span<const std::uint8_t> bytes) {
    flavors[flavor].assign(bytes.begin(), bytes.end());
    return noErr;
}
OSErr ScriptedScrap::get(OSType flavor, std::vector<std::uint8_t> &bytes) {
    const auto it = flavors.find(flavor);
    if (it == flavors.end())
        return kScrapFlavorNotFoundErr;
    bytes = it->second;
    return noErr;
}

OSErr ClearCurrentScrap() {
    return scrap().clear();
}
OSErr GetCurrentScrap(ScrapRef &ref) {
    ref.valid = true;
    return noErr;
}
// A default ScrapRef is invalid, so a put without GetCurrentScrap() first ends in paramErr and
// does not reach the service.
OSErr PutScrapFlavor(ScrapRef ref, OSType flavor, std::span<const std::uint8_t> bytes) {
    if (!ref.valid)
        return paramErr;
    return scrap().put(flavor, bytes);
}

std::unique_ptr<EventPostService> make_session_event_poster() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (const char *name = std::getenv("DISPLAY"); name != nullptr && *name != '\0')
        if (Display *display = XOpenDisplay(name)) {
            // A server without XTest cannot take the key strokes, so its connection is closed and
            // the log is used instead. On success the poster owns the display.
            if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
                return std::make_unique<X11EventPoster>(display);
            XCloseDisplay(display);
        }
    return std::make_unique<EventLogPoster>();
}
EventPostService &event_poster() {
    return poster_slot().get();
}
std::unique_ptr<EventPostService> set_event_poster(std::unique_ptr<EventPostService> service) {
    return poster_slot().set(std::move(service));
}

OSErr EventLogPoster::post_key(std::uint16_t char_code, std::uint16_t key_code, bool key_down) {
    events.push_back({PostedEvent::Kind::Key, char_code, key_code, key_down, {}});
    return noErr;
}
OSErr EventLogPoster::mouse_location(Point &where) {
    where = cursor;
    return noErr;
}
OSErr EventLogPoster::warp_cursor(Point where) {
    // Set along with the log entry, so that mouse_location() reports the new place afterwards.
    cursor = where;
    events.push_back({PostedEvent::Kind::Warp, 0, 0, false, where});
    return noErr;
}
const EventLogPoster *posted_event_log() {
    // Makes the poster if there is none yet. The slot owns the result, which is good only until
    // another poster is installed.
    return dynamic_cast<const EventLogPoster *>(&event_poster());
}

OSErr CGPostKeyboardEvent(std::uint16_t char_code, std::uint16_t key_code, bool key_down) {
    return event_poster().post_key(char_code, key_code, key_down);
}
OSErr CGWarpMouseCursorPosition(Point where) {
    return event_poster().warp_cursor(where);
}
// There is no error to return, so a failed query reads as the point 0, 0.
void GetGlobalMouse(Point &where) {
    if (event_poster().mouse_location(where) != noErr)
        where = {};
}

} // namespace qd::carbon
