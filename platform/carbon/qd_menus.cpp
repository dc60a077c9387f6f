#include "qd_menus.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>

#include <map>

namespace qd::carbon {

DialogWindow::~DialogWindow() = default;
UserInterfaceService::~UserInterfaceService() = default;

// Works in a single pass and does not scan inserted text again, so a parameter that itself
// contains ^1 is shown with those characters. With params[0] = "Mail", "^0 is open" becomes "Mail
// is open"; "^4" and a caret at the end of the text are copied unchanged.
std::string apply_param_text(const std::string &text, const std::array<std::string, 4> &params) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            out += params[std::size_t(text[i + 1] - '0')];
            // Steps onto the digit; the loop's own increment then passes it, so it is not copied
            // as text.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// The cast gives null both when there is no application object and when it is a plain
// QCoreApplication, with which no widget may be created.
bool have_widgets() {
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}
bool have_display() {
    return have_widgets() && QGuiApplication::platformName() != QLatin1String("offscreen");
}

// A dialog's icon: the document icon of the desktop with the number of the icon resource
// drawn on it, so that each preset button's dialog is told apart at a glance.
QPixmap icon_pixmap(std::int16_t icon_id, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QIcon base = QIcon::fromTheme(QStringLiteral("text-html"),
                                        QApplication::style()->standardIcon(QStyle::SP_FileIcon));
    p.drawPixmap(0, 0, base.pixmap(size, size));
    // Keeps the last two decimal digits so that the number fits the badge: 1128 shows 28, and 1205
    // shows 5 without a leading zero.
    const QString number = QString::number(icon_id % 100);
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(size / 3);
    p.setFont(font);
    // The badge fills the lower right quarter. For a size of 32 it is 16 by 16 pixels, with digits
    // 10 pixels high.
    const QRect badge(size / 2, size / 2, size / 2, size / 2);
    p.setBrush(QColor(0x2f, 0x6f, 0xd0));
    p.setPen(Qt::NoPen);
    p.drawEllipse(badge);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, number);
    return pixmap;
}

// A menu style draws an item's icon in the place of its check mark; the check of an item with
// an icon is therefore drawn onto the icon.
QIcon with_check_mark(const QIcon &icon) {
    const int size = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPixmap(0, 0, icon.pixmap(size, size));
    QPainterPath check;
    check.moveTo(size * 0.15, size * 0.55);
    check.lineTo(size * 0.42, size * 0.82);
    check.lineTo(size * 0.88, size * 0.2);
    // The same path is drawn twice, a wide white stroke under a narrow black one. At 16 pixels
    // these are 4 and 2 wide, which leaves a white rim of 1 pixel so the check stands out on dark
    // icons too.
    p.setPen(QPen(Qt::white, size / 4.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check);
    p.setPen(QPen(Qt::black, size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check);
    return QIcon(pixmap);
}

// A dialog that is shown without a nested event loop: the constructor returns while the window is
// open. The item widgets are children of window_, which deletes them, hence the plain new.
// Clicking a button only hides the window; the object and its texts last until the owner destroys
// it.
class WidgetDialog : public DialogWindow {
public:
    WidgetDialog(const DialogTemplate &dialog, const std::array<std::string, 4> &params,
                 bool in_front) {
        window_.setObjectName(QStringLiteral("dialog%1").arg(dialog.id));
        window_.setWindowTitle(QString::fromStdString(dialog.title));
        window_.setFixedSize(dialog.width, dialog.height);
        if (dialog.alert_background)
            window_.setBackgroundRole(QPalette::AlternateBase);
        window_.setAutoFillBackground(true);
        // Numbers run from 1 over items of every kind. If an icon and a button come first, the
        // text after them is item 3, both in the object name and for item_text.
        int number = 0;
        for (const DialogItem &item : dialog.items) {
            ++number;
            QWidget *widget = nullptr;
            if (item.kind == DialogItem::Kind::Icon) {
                auto *label = new QLabel(&window_);
                // The icon is square, so the shorter side decides: an item of 32 by 48 gets a
                // pixmap of 32.
                label->setPixmap(icon_pixmap(item.icon_id, std::min(item.width, item.height)));
                widget = label;
            } else if (item.kind == DialogItem::Kind::Button) {
                auto *button = new QPushButton(QString::fromStdString(item.text), &window_);
                QObject::connect(button, &QPushButton::clicked, &window_, &QDialog::accept);
                widget = button;
            } else {
                const std::string text = apply_param_text(item.text, params);
                texts_[number] = text;
                auto *label = new QLabel(QString::fromStdString(text), &window_);
                // Substituted strings may hold characters such as < or &; plain text keeps Qt from
                // reading them as markup.
                label->setTextFormat(Qt::PlainText);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                label->setWordWrap(true);
                QFont font = label->font();
                if (!item.font.empty())
                    font.setFamily(QString::fromStdString(item.font));
                if (item.font_size > 0)
                    font.setPointSize(item.font_size);
                // The style is a bit set: 5 gives bold and underlined.
                font.setBold(item.style & 1);
                font.setItalic(item.style & 2);
                font.setUnderline(item.style & 4);
                label->setFont(font);
                widget = label;
            }
            widget->setObjectName(QStringLiteral("item%1").arg(number));
            widget->setGeometry(item.x, item.y, item.width, item.height);
        }
        window_.show();
        if (in_front) {
            window_.raise();
            window_.activateWindow();
        }
    }
    void set_refcon(std::intptr_t refcon) override { refcon_ = refcon; }
    std::intptr_t refcon() const override { return refcon_; }
    // Only text items are recorded, so an icon, a button or a number outside the template gives an
    // empty string.
    std::string item_text(int number) const override {
        const auto it = texts_.find(number);
        return it == texts_.end() ? std::string() : it->second;
    }

private:
    QDialog window_;
    std::intptr_t refcon_ = 0;
    std::map<int, std::string> texts_;
};

class WidgetUserInterface : public UserInterfaceService {
public:
    int pop_up(const Menu &menu, Point where, int pop_up_item) override {
        if (!have_display())
            return 0;
        QMenu popup;
        popup.setObjectName(QStringLiteral("popupMenu%1").arg(menu.id));
        popup.setTitle(QString::fromStdString(menu.title));
        std::vector<QAction *> actions;
        for (const MenuItem &item : menu.items) {
            QAction *action = item.separator ? popup.addSeparator()
                                             : popup.addAction(item.checked && !item.icon.isNull()
                                                                   ? with_check_mark(item.icon)
                                                                   : item.icon,
                                                               {});
            if (!item.separator) {
                // Set afterwards, with '&' doubled and tabs made spaces, so that no character
                // of a name is read as a mnemonic or starts a shortcut column.
                action->setText(
                    QString::fromStdString(item.text).replace('&', "&&").replace('\t', ' '));
                action->setCheckable(item.checked);
                action->setChecked(item.checked);
            }
            actions.push_back(action);
        }
        QAction *at = pop_up_item >= 1 && std::size_t(pop_up_item) <= actions.size()
                          ? actions[std::size_t(pop_up_item - 1)]
                          : nullptr;
        QAction *chosen = popup.exec(QPoint(where.h, where.v), at);
        for (std::size_t i = 0; i < actions.size(); ++i)
            if (chosen != nullptr && actions[i] == chosen)
                return int(i + 1);
        return 0;
    }
    void run_note_alert(const std::string &title, const std::string &text) override {
        if (!have_display())
            return;
        QMessageBox box(QMessageBox::Information, QString::fromStdString(title),
                        QString::fromStdString(title), QMessageBox::Ok);
        box.setObjectName(QStringLiteral("noteAlert"));
        box.setTextFormat(Qt::PlainText);
        box.setInformativeText(QString::fromStdString(text));
        box.exec();
    }
    std::unique_ptr<DialogWindow> open_dialog(const DialogTemplate &dialog,
                                              const std::array<std::string, 4> &params,
                                              bool in_front) override {
        if (!have_widgets())
            return nullptr;
        return std::make_unique<WidgetDialog>(dialog, params, in_front);
    }
    void beep(int) override {
        if (have_widgets())
            QApplication::beep();
    }
    bool can_interact() const override { return have_display(); }
};

// Knows nothing of the template: items 1 to 4 stand for the parameters ^0 to ^3, whatever the
// template's own numbering. item_text(1) is therefore the first ParamText string.
class ScriptedDialog : public DialogWindow {
public:
    explicit ScriptedDialog(std::array<std::string, 4> params) : params_(std::move(params)) {}
    void set_refcon(std::intptr_t refcon) override { refcon_ = refcon; }
    std::intptr_t refcon() const override { return refcon_; }
    std::string item_text(int number) const override {
        return number >= 1 && number <= 4 ? params_[std::size_t(number - 1)] : std::string();
    }

private:
    std::array<std::string, 4> params_;
    std::intptr_t refcon_ = 0;
};

ServiceSlot<UserInterfaceService> &slot() {
    static ServiceSlot<UserInterfaceService> s(make_widget_user_interface);
    return s;
}

// Four empty strings until the first ParamText; after that they hold for each dialog opened until
// the next one.
std::array<std::string, 4> &param_texts() {
    static std::array<std::string, 4> p;
    return p;
}
std::map<std::int16_t, DialogTemplate> &templates() {
    static std::map<std::int16_t, DialogTemplate> t;
    return t;
}

} // namespace

std::unique_ptr<UserInterfaceService> make_widget_user_interface() {
    return std::make_unique<WidgetUserInterface>();
}
UserInterfaceService &user_interface() {
    return slot().get();
}
std::unique_ptr<UserInterfaceService>
set_user_interface(std::unique_ptr<UserInterfaceService> service) {
    return slot().set(std::move(service));
}

// The answer is not checked against the menu, so a test sets choice to an item the menu has, or
// leaves 0 for a dismissed menu.
int ScriptedUserInterface::pop_up(const Menu &menu, Point where, int) {
    menus.push_back(menu);
    menu_points.push_back(where);
    return choice;
}
void ScriptedUserInterface::run_note_alert(const std::string &title, const std::string &text) {
    alerts.push_back({title, text});
}
std::unique_ptr<DialogWindow>
ScriptedUserInterface::open_dialog(const DialogTemplate &, const std::array<std::string, 4> &params,
                                   bool) {
    dialogs.push_back(params);
    return std::make_unique<ScriptedDialog>(params);
}
void ScriptedUserInterface::beep(int) {
    ++beeps;
}

// Replaces all four strings at once; an empty argument clears what an earlier call had set.
void ParamText(std::string p0, std::string p1, std::string p2, std::string p3) {
    param_texts() = {std::move(p0), std::move(p1), std::move(p2), std::move(p3)};
}
// A template with an id already in use replaces the earlier one.
void RegisterDialogTemplate(DialogTemplate dialog) {
    const std::int16_t id = dialog.id;
    templates()[id] = std::move(dialog);
}
// Null can also mean that the service could not make a dialog, as the Qt one without a
// QApplication, so callers check the result even for a registered id.
std::unique_ptr<DialogWindow> GetNewDialog(std::int16_t id, bool in_front) {
    const auto it = templates().find(id);
    if (it == templates().end())
        return nullptr;
    return user_interface().open_dialog(it->second, param_texts(), in_front);
}
// Takes the vertical coordinate before the horizontal one, unlike Qt's points.
int PopUpMenuSelect(const Menu &menu, std::int16_t top, std::int16_t left, int pop_up_item) {
    return user_interface().pop_up(menu, Point{top, left}, pop_up_item);
}
void StandardNoteAlert(const std::string &title, const std::string &text) {
    user_interface().run_note_alert(title, text);
}
void SysBeep(int duration) {
    user_interface().beep(duration);
}

} // namespace qd::carbon
