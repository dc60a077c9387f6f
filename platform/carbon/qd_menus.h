// Menus and dialogs of the agent: pop-up menus at a global point, the standard note alert and
// dialogs made from templates with ParamText strings. Real ones are Qt widgets (the process
// makes a QApplication first); tests install scripted ones.
#pragma once

#include "qd_carbon_types.h"
#include "qd_scrap.h"
#include "qd_service_slot.h"

#include <QIcon>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd::carbon {

struct MenuItem {
    std::string text; // shown as it is: no metacharacters are interpreted
    bool separator = false;
    bool checked = false;
    QIcon icon;
};

struct Menu {
    std::int16_t id = 0;
    std::string title;
    std::vector<MenuItem> items;
};

// ---------------------------------------------------------------------------------------
// Dialogs

// One item of a dialog template; static text may hold ^0 ... ^3.
struct DialogItem {
    enum class Kind { StaticText, Icon, Button } kind = Kind::StaticText;
    int x = 0, y = 0, width = 0, height = 0; // top-left coordinates in the window
    std::string text;
    std::int16_t icon_id = 0;
    std::string font;       // empty: the dialog's font
    int font_size = 0;      // points; 0: the dialog's
    std::uint8_t style = 0; // bold 1, italic 2, underline 4
};

struct DialogTemplate {
    std::int16_t id = 0;
    int width = 0, height = 0;
    std::string title;
    bool alert_background = false;
    std::vector<DialogItem> items; // item n is items[n - 1]
};

// An open dialog; closes when destroyed.
class DialogWindow {
public:
    virtual ~DialogWindow();
    virtual void set_refcon(std::intptr_t refcon) = 0;
    virtual std::intptr_t refcon() const = 0;
    // The text item `number` shows (ParamText applied).
    virtual std::string item_text(int number) const = 0;
};

class UserInterfaceService {
public:
    virtual ~UserInterfaceService();
    // Shows `menu` with item `pop_up_item` at the global point; the chosen item (1-based) or 0.
    virtual int pop_up(const Menu &menu, Point where, int pop_up_item) = 0;
    // A modal note alert; returns when the user dismissed it.
    virtual void run_note_alert(const std::string &title, const std::string &text) = 0;
    virtual std::unique_ptr<DialogWindow> open_dialog(const DialogTemplate &dialog,
                                                      const std::array<std::string, 4> &params,
                                                      bool in_front) = 0;
    virtual void beep(int duration) = 0;
    // False where nobody could answer a menu or an alert (no display): they are not shown.
    virtual bool can_interact() const = 0;
};
UserInterfaceService &user_interface();
std::unique_ptr<UserInterfaceService>
set_user_interface(std::unique_ptr<UserInterfaceService> service);
using ScopedUserInterface = ScopedService<UserInterfaceService, set_user_interface>;
// Qt widgets: QMenu, QMessageBox, QDialog (object names "popupMenu<id>", "noteAlert",
// "dialog<id>"). Without a QApplication, or on Qt's offscreen platform (where a modal menu or
// alert would wait for ever), menus choose nothing and alerts return at once.
std::unique_ptr<UserInterfaceService> make_widget_user_interface();

// Scripted: records what was shown; pop-ups answer `choice`.
class ScriptedUserInterface : public UserInterfaceService {
public:
    struct Alert {
        std::string title, text;
    };
    std::vector<Menu> menus;
    std::vector<Point> menu_points;
    std::vector<Alert> alerts;
    std::vector<std::array<std::string, 4>> dialogs;
    int beeps = 0;
    int choice = 0;

    int pop_up(const Menu &menu, Point where, int pop_up_item) override;
    void run_note_alert(const std::string &title, const std::string &text) override;
    std::unique_ptr<DialogWindow> open_dialog(const DialogTemplate &dialog,
                                              const std::array<std::string, 4> &params,
                                              bool in_front) override;
    void beep(int duration) override;
    bool can_interact() const override { return true; }
};

// ^0 ... ^3 replaced by params.
std::string apply_param_text(const std::string &text, const std::array<std::string, 4> &params);

// The calls the system's code makes.
void ParamText(std::string p0, std::string p1, std::string p2, std::string p3);
// The dialog of a registered template with the current ParamText strings; null without one.
void RegisterDialogTemplate(DialogTemplate dialog);
std::unique_ptr<DialogWindow> GetNewDialog(std::int16_t id, bool in_front);
int PopUpMenuSelect(const Menu &menu, std::int16_t top, std::int16_t left, int pop_up_item);
void StandardNoteAlert(const std::string &title, const std::string &text);
void SysBeep(int duration);

} // namespace qd::carbon
