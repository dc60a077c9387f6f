// The user's pop-up menu (names from the driver, the choice played back by it) and the
// application menu (the running applications, the chosen one brought to the front).
#include "qd_agent_actions.h"

#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_menus.h"
#include "qd_process_icons.h"
#include "qd_scrap.h"
#include "qd_text.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace qd::carbon;

namespace {

constexpr int16_t kUserMenuID = 206;
constexpr int16_t kTasklistMenuID = 205;
constexpr std::size_t kProcessNameChars = 31;

// Reads a 16-bit word of a global data item, changes one bit and writes the item back.
void change_item_bit(uint8_t index, std::size_t length, std::size_t offset, uint16_t bit,
                     bool set) {
    // The whole item is read and written back so that its other bytes survive. The caller must
    // keep offset + 2 within length. The word is copied with memcpy because the offset need not be
    // aligned for a 16-bit access.
    std::vector<uint8_t> item(length);
    QDAccessGlobalData(index, QD_DATA_READ, item.data(), uint32_t(length));
    uint16_t word;
    std::memcpy(&word, item.data() + offset, 2);
    word = set ? uint16_t(word | bit) : uint16_t(word & ~bit);
    std::memcpy(item.data() + offset, &word, 2);
    QDAccessGlobalData(index, QD_DATA_WRITE, item.data(), uint32_t(length));
}

// Both pop-up functions end here, also when nothing was shown or chosen; otherwise the driver's
// request bit would stay set.
void menu_action_finished() {
    change_item_bit(QD_GDATA_MENU_REQUEST, QD_GDATA_MENU_REQUEST_LEN, 0, QD_MENU_REQUEST_OPEN,
                    false);
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx) and stops at the first byte of
// the character after the last one wanted, so none is split. For "aéb" and a count of 2 it stops
// at "b", byte 3, and returns "aé".
std::string first_chars(const std::string &s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == count)
            break;
    return s.substr(0, i);
}

// Keeps the serial number beside the name, so that sorting by name cannot part the two.
struct tasklist_entry {
    ProcessSerialNumber psn;
    std::string name;
    bool front = false;
    QIcon icon;
};

} // namespace

// A missing display is only reported; the menu is still attempted. The driver's menu-shown bit is
// set just around the selection, and the result is the item number counted from 1, or 0 for no
// choice.
int handle_popup(const Menu &menu, int16_t h, int16_t v) {
    if (!user_interface().can_interact())
        diag_printf("%s: no display to show it on\n", menu.title.c_str());
    change_item_bit(QD_GDATA_DRIVER_STATE, QD_GDATA_DRIVER_STATE_LEN, 4, QD_DRIVER_STATE_MENU_SHOWN,
                    true);
    // The vertical coordinate comes first here, the other way round from this function's own
    // parameters.
    const int chosen = PopUpMenuSelect(menu, v, h, 1);
    change_item_bit(QD_GDATA_DRIVER_STATE, QD_GDATA_DRIVER_STATE_LEN, 4, QD_DRIVER_STATE_MENU_SHOWN,
                    false);
    return chosen;
}

void popup_user_menu() {
    Point where;
    GetGlobalMouse(where);
    uint16_t count = 0, second = 0;
    if (CheckMenuSize(&count, &second) == 1 && count > 0) {
        std::vector<std::array<char, QD_MENU_NAME_SIZE>> names(count);
        uint16_t first_extra = 0, second_extra = 0;
        if (GetMenuNames(int16_t(count), reinterpret_cast<char(*)[QD_MENU_NAME_SIZE]>(names.data()),
                         &first_extra, &second_extra) == count) {
            Menu menu{kUserMenuID, "Popup Menu", {}};
            for (uint16_t i = 0; i + 1 < count; ++i) {
                // The driver's names are in the system encoding.
                const std::string name = qd::cf::decode_field(names[i]);
                if (!name.empty() && name[0] == '-')
                    menu.items.push_back({"(-", true, false, {}});
                else
                    menu.items.push_back({name, false, false, {}});
            }
            const int chosen = handle_popup(menu, where.h, where.v);
            if (chosen > 0) {
                // A click-type item acts where the menu was opened.
                CGWarpMouseCursorPosition(where);
                ExecuteMenuItems(int16_t(chosen));
            }
        }
    }
    ClearAllMenuLists();
    menu_action_finished();
}

bool fill_tasklist(int16_t menuID, Menu &menu,
                   std::array<ProcessSerialNumber, kTasklistMax + 1> &serials) {
    menu = Menu{menuID, "Application Menu", {}};
    ProcessSerialNumber front{};
    const bool have_front = GetFrontProcess(front) == noErr;
    std::vector<tasklist_entry> entries;
    ProcessSerialNumber psn{};
    // The size is tested first, so no further process is fetched once the list is full. The limit
    // applies in process order, before sorting, and skipped processes do not count towards it.
    while (entries.size() < kTasklistMax && GetNextProcess(psn) == noErr) {
        ProcessInfo info;
        if (GetProcessInformation(psn, info) != noErr || info.background_only)
            continue;
        tasklist_entry e;
        e.psn = psn;
        e.name = info.name;
        // One leading NUL is dropped before the cut, so it does not use up one of the 31
        // characters.
        if (!e.name.empty() && e.name[0] == '\0')
            e.name.erase(0, 1);
        e.name = first_chars(e.name, kProcessNameChars);
        bool same = false;
        // Without a known front process nothing is checked, and a failed comparison counts as "not
        // the front one".
        e.front = have_front && SameProcess(psn, front, same) == noErr && same;
        e.icon = GetProcessIcon(info);
        entries.push_back(std::move(e));
    }
    if (entries.empty()) {
        SysBeep(30);
        return false;
    }
    // The way people read names: case and accents count only after the letters.
    QCollator collator(QLocale::system().language() == QLocale::C ? QLocale(QLocale::English)
                                                                  : QLocale::system());
    // The collator falls back to English rules when the system language is the plain C locale.
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, so applications whose names compare equal stay in process order.
    std::stable_sort(entries.begin(), entries.end(), [&collator](const auto &a, const auto &b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    serials = {};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        menu.items.push_back({entries[i].name, false, entries[i].front, entries[i].icon});
        // Slot i belongs to menu item i + 1; popup_tasklist relies on this when it turns the
        // choice back into a process.
        serials[i] = entries[i].psn;
    }
    return true;
}

void popup_tasklist() {
    Point where;
    GetGlobalMouse(where);
    Menu menu;
    std::array<ProcessSerialNumber, kTasklistMax + 1> serials{};
    if (fill_tasklist(kTasklistMenuID, menu, serials)) {
        const int chosen = handle_popup(menu, where.h, where.v);
        // Item numbers start at 1, so choice 1 takes slot 0. The upper bound keeps a number beyond
        // the menu from picking an unused slot.
        if (chosen > 0 && std::size_t(chosen) <= menu.items.size())
            SetFrontProcess(serials[std::size_t(chosen - 1)]);
    }
    menu_action_finished();
}
