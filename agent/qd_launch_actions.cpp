// Launch and paste actions: files through the Finder, URLs and the home page through Internet
// Config, text through the scrap and a posted Command-V, and the capture of the page shown in
// the front browser onto a preset button.
#include "qd_agent_actions.h"

#include "qd_alias.h"
#include "qd_apple_events.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_internet_config.h"
#include "qd_legacy_prefs.h"
#include "qd_menus.h"
#include "qd_pref_file.h"
#include "qd_preferences.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_scrap.h"
#include "qd_text.h"

#include <cstring>
#include <string>

using namespace qd::carbon;

namespace {

constexpr OSType kFinderType = four_cc("MACS");
constexpr OSType kFinderCreator = four_cc("FNDR");

// The length of event data without its optional final NUL.
uint32_t without_final_nul(const uint8_t *data, uint32_t length) {
    // Removes one NUL at most. Testing the length first keeps an empty block from being read
    // before its start.
    return length > 0 && data[length - 1] == 0 ? length - 1 : length;
}

// Brings the Finder forward, then sends it the alias as a list of one item. No reply is requested,
// so noErr says that the event was sent, not that the item opened.
OSErr send_open_document(const ProcessSerialNumber &finder, std::span<const uint8_t> alias) {
    SetFrontProcess(finder);
    AppleEvent event(kCoreEventClass, kAEOpenDocuments, AEDesc::from_psn(finder));
    AEDesc list = AEDesc::list();
    list.put_item(0, AEDesc(typeAlias, alias));
    event.put_param(keyDirectObject, std::move(list));
    return AESend(event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout);
}

void launch_url_text(OSType creator, std::string_view url) {
    ICInstance ic;
    if (ICStart(ic, creator) != noErr)
        return;
    // A refusal is reported with its code and the byte count; the URL itself does not go into the
    // report.
    if (const OSErr err = ICLaunchURL(ic, "", url, 0, url.size()); err != noErr)
        diag_printf("Launch URL refused (%d): %zu bytes, not a URL a helper may open\n", err,
                    url.size());
    ICStop(ic);
}

// ---------------------------------------------------------------------------------------
// Capture

constexpr OSType kGetDataEvent = four_cc("getd");
constexpr OSType kCoreSuite = four_cc("core");
// Counted in bytes, not characters; cut_utf8 may end a little below it to keep the last character
// whole.
constexpr std::size_t kCaptureTextMax = 250;
// The browsers answer at once or not at all: a query waits two seconds.
constexpr long kCaptureQueryTimeout = 120;
constexpr int16_t kCaptureDialogID = 128;
constexpr int16_t kPresetIconBase = 17500;

// "property `property` of element 1 of class `object_class`".
AEDesc property_of_first(OSType object_class, OSType property) {
    // The inner record names the element: class, container, "by index", index 1. Its null
    // container stands for the application itself. The outer record then names the property and
    // takes that element as its container.
    AEDesc element = AEDesc::record();
    element.put_key(four_cc("want"), AEDesc::from_type(object_class));
    element.put_key(four_cc("from"), AEDesc());
    element.put_key(four_cc("form"), AEDesc::from_type(four_cc("indx")));
    element.put_key(four_cc("seld"), AEDesc::from_long(1));
    AEDesc prop = AEDesc::record();
    prop.put_key(four_cc("want"), AEDesc::from_type(four_cc("prop")));
    prop.put_key(four_cc("from"), std::move(element));
    prop.put_key(four_cc("form"), AEDesc::from_type(four_cc("prop")));
    prop.put_key(four_cc("seld"), AEDesc::from_type(property));
    return prop;
}

// Sends a query and returns the reply, or the failure.
OSErr ask(const ProcessSerialNumber &target, OSType suite, OSType id, AEDesc direct,
          AppleEvent &reply) {
    AppleEvent event(suite, id, AEDesc::from_psn(target));
    if (!direct.is_null())
        event.put_param(keyDirectObject, std::move(direct));
    OSErr err = AESend(event, &reply, kAEWaitReply, kAEHighPriority, kCaptureQueryTimeout);
    // A query can fail in two ways: AESend cannot deliver it or times out, or the application
    // answers with an error number in the reply. Both end up in err; a reply without an error
    // number counts as success.
    int32_t errn = 0;
    if (err == noErr && reply.get_param_long(keyErrorNumber, errn) == noErr && errn != 0)
        err = static_cast<OSErr>(errn);
    return err;
}

std::string cut_utf8(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // Steps back over continuation bytes, so a character that straddles the limit is dropped
    // whole. With a limit of 250 and a three-byte character at bytes 249 to 251, end moves from
    // 250 to 249.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

OSErr query_property(const ProcessSerialNumber &target, OSType object_class, OSType property,
                     std::string &text) {
    AppleEvent reply;
    if (const OSErr err = ask(target, kCoreSuite, kGetDataEvent,
                              property_of_first(object_class, property), reply))
        return err;
    // The type is left open here; get_utf8 decides whether the value can be read as text.
    AEDesc value;
    if (const OSErr err = reply.get_param(keyDirectObject, typeWildCard, value))
        return err;
    if (const OSErr err = value.get_utf8(text))
        return err;
    text = cut_utf8(std::move(text), kCaptureTextMax);
    return noErr;
}

OSErr query_window_info(const ProcessSerialNumber &target, std::string &url, std::string &title) {
    constexpr OSType kBrowserSuite = four_cc("WWW!");
    // Two queries: the first returns the list of windows, the second asks about the first window
    // in it. That reply is again a list, with the URL as item 1 and the title as item 2.
    AppleEvent windows;
    if (const OSErr err = ask(target, kBrowserSuite, four_cc("LSTW"), AEDesc(), windows))
        return err;
    AEDesc list, first;
    if (windows.get_param(keyDirectObject, typeAEList, list) != noErr || !list.is_list() ||
        list.get_item(1, typeSInt32, first) != noErr)
        return errAEDescNotFound;
    AppleEvent info;
    if (const OSErr err = ask(target, kBrowserSuite, four_cc("WNFO"), first, info))
        return err;
    AEDesc texts, item;
    if (info.get_param(keyDirectObject, typeAEList, texts) != noErr || !texts.is_list())
        return errAEDescNotFound;
    // A missing item returns its own error; an item that is there but is not text returns
    // errAECoercionFail.
    if (const OSErr err = texts.get_item(1, typeWildCard, item); err || item.get_utf8(url))
        return err ? err : errAECoercionFail;
    if (const OSErr err = texts.get_item(2, typeWildCard, item); err || item.get_utf8(title))
        return err ? err : errAECoercionFail;
    url = cut_utf8(std::move(url), kCaptureTextMax);
    title = cut_utf8(std::move(title), kCaptureTextMax);
    return noErr;
}

// Counts every byte that does not continue a character, so a two-byte letter counts once.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}
// The first `count` characters.
std::string utf8_prefix(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the character after the last one wanted, so the
            // continuation bytes of the last one are included. Two characters of "aéb" are three
            // bytes. A count beyond the end returns the whole text.
            if (seen == count)
                break;
            ++seen;
        }
    }
    return std::string(s.substr(0, i));
}
// Removes the last `count` characters (all of them when there are fewer).
std::string drop_last(std::string_view s, std::size_t count) {
    const std::size_t n = utf8_length(s);
    // A count of 0 returns the text unchanged; 13 taken from a title of 40 characters leaves the
    // first 27.
    return n <= count ? std::string() : utf8_prefix(s, n - count);
}
std::string drop_first(std::string_view s, std::size_t count) {
    // The byte size of the prefix serves as the offset, so the cut falls between characters.
    return std::string(s.substr(utf8_prefix(s, count).size()));
}

const char *const kEllipsis = "\xE2\x80\xA6"; // the Mac OS Roman 0xC9 in UTF-8

bool set_capture_bit() {
    uint8_t state[QD_GDATA_CAPTURE_STATE_LEN] = {};
    QDAccessGlobalData(QD_GDATA_CAPTURE_STATE, QD_DATA_READ, state, sizeof state);
    uint16_t word;
    std::memcpy(&word, state, 2);
    // Only bit 0 changes; the rest of the block goes back as it was read. The copy through word
    // avoids an unaligned access to the byte array.
    word |= 0x0001;
    std::memcpy(state, &word, 2);
    return QDAccessGlobalData(QD_GDATA_CAPTURE_STATE, QD_DATA_WRITE, state, sizeof state) > 0;
}
bool capture_bit_set() {
    // Starts as zeros, so if the read fills nothing in, the bit counts as clear and the wait in
    // get_cur_URL ends at its minimum.
    uint8_t state[QD_GDATA_CAPTURE_STATE_LEN] = {};
    QDAccessGlobalData(QD_GDATA_CAPTURE_STATE, QD_DATA_READ, state, sizeof state);
    uint16_t word;
    std::memcpy(&word, state, 2);
    return (word & 0x0001) != 0;
}

// Dialog 128, with the icon of this preset.
void register_capture_dialog(int preset) {
    DialogTemplate d;
    d.id = kCaptureDialogID;
    d.width = 440;
    d.height = 132;
    d.title = "Quilldeck";
    d.alert_background = true;
    using Kind = DialogItem::Kind;
    // Item 1 the heading (^3: whether the page was kept), 2 and 3 the ParamText strings in
    // the styles of 'FInf' 1002 and 1003, 4 the preset's icon.
    d.items = {
        {Kind::StaticText, 88, 16, 336, 20, "^3", 0, "", 0, 1},
        {Kind::StaticText, 88, 44, 336, 20, "^1", 0, "", 13, 1},
        {Kind::StaticText, 88, 68, 336, 40, "^2", 0, "", 10, 0},
        {Kind::Icon, 16, 16, 56, 56, "", int16_t(kPresetIconBase + preset), "", 0, 0},
    };
    RegisterDialogTemplate(std::move(d));
}

} // namespace

// Matches a part of the process name, and the first matching row wins. A name without a row gets
// the empty method, whose zero title_class sends get_cur_URL to query_window_info instead.
capture_method capture_method_for(std::string_view process_name) {
    struct Row {
        const char *name;
        capture_method method;
    };
    static const Row rows[] = {
        {"OmniWeb", {four_cc("cwin"), four_cc("pnam"), 0, four_cc("Owbc"), four_cc("Owas")}},
        {"Mozilla", {four_cc("cwin"), four_cc("pnam"), 33, four_cc("cwin"), four_cc("curl")}},
        {"Netscape 6", {four_cc("cwin"), four_cc("pnam"), 13, four_cc("cwin"), four_cc("curl")}},
        {"Safari", {four_cc("cwin"), four_cc("pnam"), 0, four_cc("docu"), four_cc("pURL")}},
    };
    for (const Row &row : rows)
        if (process_name.find(row.name) != std::string_view::npos)
            return row.method;
    return {};
}

capture_dialog_texts capture_dialog_strings(uint16_t button, std::string_view title,
                                            std::string_view url) {
    capture_dialog_texts t;
    // Button 18 is shown as preset 1.
    t.preset = std::to_string(int(button) - 17);
    // Up to 31 characters stay whole; 32 become 28 and an ellipsis. The URL below stays whole up
    // to 48, and 49 become 47 and an ellipsis. These are display texts only; the stored title and
    // URL are not shortened here.
    t.title = utf8_length(title) > 31 ? utf8_prefix(title, 28) + kEllipsis : std::string(title);
    t.url =
        "(" + (utf8_length(url) > 48 ? utf8_prefix(url, 47) + kEllipsis : std::string(url)) + ")";
    return t;
}

bool launch_application(std::span<const uint8_t> alias) {
    bool sent = false;
    // The zero serial number makes GetNextProcess start at the head of the process list.
    ProcessSerialNumber psn{};
    while (GetNextProcess(psn) == noErr) {
        ProcessInfo info;
        if (GetProcessInformation(psn, info) != noErr || info.type != kFinderType ||
            info.signature != kFinderCreator)
            continue;
        // The call stands on the right of |=, so each matching process gets the event even after
        // one has accepted it; the result is true if at least one did.
        sent |= send_open_document(psn, alias) == noErr;
    }
    return sent;
}

void launch_file(const uint8_t *data, uint32_t length) {
    const std::vector<uint8_t> alias(data, data + length);
    // The alias is resolved only to find out whether it leads to an item. The path is not used
    // further: the Finder receives the alias itself.
    std::string path;
    if (const OSErr err = ResolveAlias(alias, path); err != noErr) {
        diag_printf("Launch File: the alias does not lead to an item (%d)\n", err);
        return;
    }
    ProcessSerialNumber finder;
    if (FindProcessBySignature(kFinderCreator, kFinderType, finder) != noErr) {
        diag_line("Launch File: no Finder in this session", kDiagProgress);
        return;
    }
    if (const OSErr err = send_open_document(finder, alias); err != noErr)
        diag_printf("Launch File: the Finder was not reached (%d)\n", err);
}

void launch_URL(const uint8_t *data, uint32_t length) {
    // handle_driver_event calls this only with a pointer that is not null and a length above zero.
    const std::string url(reinterpret_cast<const char *>(data), without_final_nul(data, length));
    launch_url_text(four_cc("TQms"), url);
}

void launch_home_page_URL() {
    ICInstance ic;
    if (ICStart(ic, four_cc("ETMC")) != noErr)
        return;
    // The preference arrives as a length byte followed by the text, at most 256 bytes in all.
    uint8_t buffer[512];
    std::size_t size = sizeof buffer;
    OSErr err = ICBegin(ic, true);
    // ICEnd belongs to a successful ICBegin only, while ICStop follows in both cases. This session
    // is closed before launch_url_text opens its own under another creator.
    if (err == noErr) {
        err = ICGetPref(ic, "WWWHomePage", buffer, size);
        ICEnd(ic);
    }
    ICStop(ic);
    if (err != noErr) {
        diag_printf("Home Page: no home page set (%d)\n", err);
        return;
    }
    launch_url_text(four_cc("TQms"),
                    std::string_view(reinterpret_cast<char *>(buffer + 1), buffer[0]));
}

void paste_text(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0)
        return;
    length = without_final_nul(data, length);
    if (length == 0) {
        diag_line("Paste Text: nothing to paste", kDiagProgress);
        return;
    }
    const std::string_view utf8(reinterpret_cast<const char *>(data), length);
    auto strict = qd::cf::decode_text(utf8, qd::cf::Encoding::UTF8);
    if (!strict.ok()) {
        diag_line("Paste Text: the text is not UTF-8", kDiagProgress);
        return;
    }
    const std::u16string chars = qd::cf::utf8_to_utf16(utf8);
    const std::string roman = qd::cf::encode_text_lossy(utf8, qd::cf::Encoding::MacRoman, '?');

    ClearCurrentScrap();
    ScrapRef ref;
    if (GetCurrentScrap(ref) != noErr)
        return;
    PutScrapFlavor(ref, kScrapFlavorTypeText,
                   std::span(reinterpret_cast<const uint8_t *>(roman.data()), roman.size()));
    const OSErr stored = PutScrapFlavor(
        ref, kScrapFlavorTypeUnicode,
        std::span(reinterpret_cast<const uint8_t *>(chars.data()), chars.size() * 2));
    if (stored != noErr) {
        diag_printf("Paste Text: the scrap took no text (%d)\n", stored);
        return;
    }
    // All four go out even when one fails, so that no key is left held down.
    OSErr posted = CGPostKeyboardEvent(0, kVK_Command, true);
    for (const OSErr err :
         {CGPostKeyboardEvent('V', kVK_ANSI_V, true), CGPostKeyboardEvent('V', kVK_ANSI_V, false),
          CGPostKeyboardEvent(0, kVK_Command, false)})
        posted = posted != noErr ? posted : err;
    if (posted != noErr)
        diag_printf("Paste Text: the paste keys could not be posted (%d); the text is on the "
                    "clipboard\n",
                    posted);
}

void get_cur_URL(const uint8_t *data, uint32_t length) {
    uint16_t button = 0;
    if (length == 2)
        std::memcpy(&button, data, 2);
    // What the diagnostics name: the preset button, or the size of data that names none.
    const std::string subject =
        length == 2 ? "button " + std::to_string(button) : std::to_string(length) + " bytes";
    if (length == 2 && (button > 0xFF || !qd_is_preset_button(static_cast<uint8_t>(button)))) {
        diag_printf("Capture URL for %s: not a preset button\n", subject.c_str());
        return;
    }
    ProcessSerialNumber front;
    ProcessInfo info;
    if (GetFrontProcess(front) != noErr || GetProcessInformation(front, info) != noErr) {
        diag_printf("Capture URL for %s: no front process\n", subject.c_str());
        return;
    }
    const capture_method method = capture_method_for(info.name);
    std::string url, title;
    OSErr err;
    if (method.title_class != 0) {
        err = query_property(front, method.title_class, method.title_property, title);
        if (err == noErr)
            err = query_property(front, method.url_class, method.url_property, url);
        if (err == noErr)
            title = drop_last(title, method.title_cut);
    } else {
        err = query_window_info(front, url, title);
        if (err == noErr && info.signature == four_cc("MOSS"))
            title = drop_first(title, 10);
    }
    if (err != noErr) {
        diag_printf("Capture URL for %s: \"%s\" did not answer (%d)\n", subject.c_str(),
                    info.name.c_str(), err);
        return;
    }
    if (length != 2)
        return;

    const bool stored = insert_easy_launch(0, static_cast<uint8_t>(button), url, title, false);
    const bool bit_set = stored && set_capture_bit();
    if (!stored)
        diag_printf("Capture URL for %s: the page could not be stored\n", subject.c_str());

    const int preset = int(button) - 17;
    register_capture_dialog(preset);
    const capture_dialog_texts texts = capture_dialog_strings(button, title, url);
    ParamText(texts.preset, texts.title, texts.url,
              stored ? "Preset button " + texts.preset + " now opens this page:"
                     : "Preset button " + texts.preset + " could not keep this page:");
    auto dialog = GetNewDialog(kCaptureDialogID, true);
    if (dialog)
        dialog->set_refcon(preset);
    ModalLoop draw;
    draw.run(2.0 / 60);
    ProcessSerialNumber previous;
    const bool had_front = GetFrontProcess(previous) == noErr;
    ProcessSerialNumber me{0, kCurrentProcess};
    SetFrontProcess(me);
    const uint32_t start = TickCount();
    bool set = bit_set;
    while ((set || TickCount() - start < 180) && TickCount() - start < 600) {
        ModalLoop pause;
        pause.run(10.0 / 60);
        set = capture_bit_set();
    }
    dialog.reset();
    if (had_front)
        SetFrontProcess(previous);
    if (pref_node *tree = current_pref_tree())
        write_plist_prefs(tree);
}
