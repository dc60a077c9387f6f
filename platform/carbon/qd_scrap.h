// The scrap (clipboard) and the events the agent posts: key strokes for the front window and
// the mouse cursor. On X11 the scrap is the CLIPBOARD selection (through Qt), key strokes go
// to the focused window through XTest and the cursor is the X pointer; without X11 the
// posted events are kept in an event log (posted_event_log()) and the cursor position there.
#pragma once

#include "qd_carbon_types.h"
#include "qd_service_slot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::carbon {

inline constexpr OSType kScrapFlavorTypeText = four_cc("TEXT");    // Mac OS Roman
inline constexpr OSType kScrapFlavorTypeUnicode = four_cc("utxt"); // UTF-16, host order
inline constexpr OSErr noScrapErr = -100;                          // no scrap to put to
inline constexpr OSErr kScrapFlavorNotFoundErr = -102;

// The MIME type that carries the 'TEXT' flavour beside the desktop's own text/plain.
inline constexpr const char *kMacRomanTextMime = "text/plain;charset=macintosh";

class ScrapService {
public:
    virtual ~ScrapService();
    virtual OSErr clear() = 0;
    // Adds one flavour to the current contents (after clear(), the only ones).
    virtual OSErr put(OSType flavor, std::span<const std::uint8_t> bytes) = 0;
    virtual OSErr get(OSType flavor, std::vector<std::uint8_t> &bytes) = 0;
};
ScrapService &scrap();
std::unique_ptr<ScrapService> set_scrap(std::unique_ptr<ScrapService> service);
using ScopedScrap = ScopedService<ScrapService, set_scrap>;
// The desktop clipboard (needs a Qt GUI application: noScrapErr without one).
std::unique_ptr<ScrapService> make_desktop_scrap();

class ScriptedScrap : public ScrapService {
public:
    std::map<OSType, std::vector<std::uint8_t>> flavors;
    int clears = 0;
    OSErr clear() override;
    OSErr put(OSType flavor, std::span<const std::uint8_t> bytes) override;
    OSErr get(OSType flavor, std::vector<std::uint8_t> &bytes) override;
};

// The calls the system's code makes.
struct ScrapRef {
    bool valid = false;
};
OSErr ClearCurrentScrap();
OSErr GetCurrentScrap(ScrapRef &scrap);
OSErr PutScrapFlavor(ScrapRef scrap, OSType flavor, std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------
// Posted events and the cursor

struct Point {
    std::int16_t v = 0;
    std::int16_t h = 0;
    friend bool operator==(const Point &, const Point &) = default;
};

// Virtual key codes of the keys the system posts.
inline constexpr std::uint16_t kVK_ANSI_V = 9;
inline constexpr std::uint16_t kVK_Command = 55;

struct PostedEvent {
    enum class Kind { Key, Warp } kind = Kind::Key;
    std::uint16_t char_code = 0;
    std::uint16_t key_code = 0;
    bool key_down = false;
    Point where{};
    friend bool operator==(const PostedEvent &, const PostedEvent &) = default;
};

class EventPostService {
public:
    virtual ~EventPostService();
    virtual OSErr post_key(std::uint16_t char_code, std::uint16_t key_code, bool key_down) = 0;
    virtual OSErr mouse_location(Point &where) = 0;
    virtual OSErr warp_cursor(Point where) = 0;
};
EventPostService &event_poster();
std::unique_ptr<EventPostService> set_event_poster(std::unique_ptr<EventPostService> service);
using ScopedEventPoster = ScopedService<EventPostService, set_event_poster>;
// XTest on the display DISPLAY names when it opens, else the event log.
std::unique_ptr<EventPostService> make_session_event_poster();

// Keeps what was posted; the cursor stays where it was last warped.
class EventLogPoster : public EventPostService {
public:
    std::vector<PostedEvent> events;
    Point cursor{};
    OSErr post_key(std::uint16_t char_code, std::uint16_t key_code, bool key_down) override;
    OSErr mouse_location(Point &where) override;
    OSErr warp_cursor(Point where) override;
};
// The log of the session's poster when it has no display; null when it posts to X11.
const EventLogPoster *posted_event_log();

// Command is the paste modifier of this system; on an X11 desktop it is Control.
OSErr CGPostKeyboardEvent(std::uint16_t char_code, std::uint16_t key_code, bool key_down);
OSErr CGWarpMouseCursorPosition(Point where);
// Global coordinates of the mouse.
void GetGlobalMouse(Point &where);

} // namespace qd::carbon
