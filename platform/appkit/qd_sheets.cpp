/*
 * Runs dialogs as sheets and open panels without blocking: begin returns at once and the result
 * comes through a callback. Each of the two services sits in a replaceable slot, filled with the
 * Qt implementation on first use. The scripted versions show nothing; they record the calls, and
 * the caller ends the sheet or answers the panel itself. Both presenters keep a list of running
 * sheets, which allows one sheet per window.
 */
#include "qd_sheets.h"

#include <QFileDialog>

#include <algorithm>

namespace qd::appkit {

SheetPresenter::~SheetPresenter() = default;
OpenPanelService::~OpenPanelService() = default;

namespace {

// Window-modal QDialogs. The panel is made a window of its own on top of the sheet's window
// (a sheet), or a free dialog.
class QtSheetPresenter : public SheetPresenter {
public:
    bool begin_sheet(QDialog *panel, QWidget *window, SheetDidEnd did_end) override {
        // Entries whose panel was destroyed without end_sheet go first, and their callbacks are
        // dropped uncalled.
        prune();
        if (panel == nullptr || is_running(panel))
            return false;
        if (window != nullptr && attached_sheet(window) != nullptr)
            return false;
        running_.push_back(Running{panel, window, std::move(did_end)});
        if (window != nullptr) {
            if (panel->parentWidget() != window)
                panel->setParent(window, panel->windowFlags() | Qt::Sheet);
            panel->setWindowModality(Qt::WindowModal);
        } else {
            panel->setWindowModality(Qt::ApplicationModal);
        }
        panel->setWindowFlag(Qt::Dialog, true);
        // Comes after the parent and flag changes, because Qt hides a widget when either changes.
        panel->show();
        panel->raise();
        panel->activateWindow();
        return true;
    }

    void end_sheet(QDialog *panel, int code) override {
        const auto it = std::find_if(running_.begin(), running_.end(),
                                     [panel](const Running &r) { return r.panel == panel; });
        if (it == running_.end())
            return;
        // The callback is taken out and the entry erased before the call, so did_end may begin
        // another sheet on the same window, and a second end_sheet for this panel does nothing.
        SheetDidEnd did_end = std::move(it->did_end);
        running_.erase(it);
        panel->hide();
        if (did_end)
            did_end(code);
    }

    // Only hides: the sheet stays in running_ and its callback waits for end_sheet.
    void order_out(QDialog *panel) override {
        if (panel != nullptr)
            panel->hide();
    }

    QDialog *attached_sheet(const QWidget *window) const override {
        for (const Running &r : running_) {
            // Panels begun without a window are stored with a null one; the last test keeps a null
            // query from finding them.
            if (!r.panel.isNull() && r.window == window && window != nullptr)
                return r.panel.data();
        }
        return nullptr;
    }

private:
    struct Running {
        QPointer<QDialog> panel;
        // Only compared, never dereferenced, so a plain pointer is enough.
        const QWidget *window = nullptr;
        SheetDidEnd did_end;
    };
    bool is_running(const QDialog *panel) const {
        return std::any_of(running_.begin(), running_.end(),
                           [panel](const Running &r) { return r.panel == panel; });
    }
    void prune() {
        std::erase_if(running_, [](const Running &r) { return r.panel.isNull(); });
    }
    std::vector<Running> running_;
};

std::unique_ptr<SheetPresenter> &presenter_slot() {
    static std::unique_ptr<SheetPresenter> presenter;
    return presenter;
}

class QtOpenPanelService : public OpenPanelService {
public:
    void begin(QWidget *window, const QString &directory, const QString &file,
               const QStringList &types, OpenPanelDidEnd did_end) override {
        auto *dialog = new QFileDialog(window, QString(), directory);
        dialog->setObjectName("openPanel");
        // The dialog deletes itself once closed, so nothing here keeps a pointer to it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (!file.isEmpty())
            dialog->selectFile(file);
        if (!types.isEmpty()) {
            QStringList patterns;
            for (const QString &t : types)
                patterns << QStringLiteral("*.") + t;
            // Types png and jpg become "*.png *.jpg", a single filter that shows both.
            dialog->setNameFilter(patterns.join(' '));
        }
        dialog->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, did_end = std::move(did_end)](int result) {
                             const bool ok = result == QDialog::Accepted;
                             // Accepting gives 1 and the chosen files, anything else 0 and an
                             // empty list. The files are read here, while the dialog still exists.
                             if (did_end)
                                 did_end(ok ? 1 : 0, ok ? dialog->selectedFiles() : QStringList());
                         });
        dialog->open();
    }
};

std::unique_ptr<OpenPanelService> &open_panel_slot() {
    static std::unique_ptr<OpenPanelService> service;
    return service;
}

} // namespace

std::unique_ptr<SheetPresenter> make_qt_sheet_presenter() {
    return std::make_unique<QtSheetPresenter>();
}

SheetPresenter &sheet_presenter() {
    if (!presenter_slot())
        presenter_slot() = make_qt_sheet_presenter();
    return *presenter_slot();
}

// Hands the former presenter to the caller, who can put it back later; references to it last only
// as long as the caller keeps it. After a null argument the next sheet_presenter() makes a Qt one.
std::unique_ptr<SheetPresenter> set_sheet_presenter(std::unique_ptr<SheetPresenter> presenter) {
    std::unique_ptr<SheetPresenter> previous = std::move(presenter_slot());
    presenter_slot() = std::move(presenter);
    return previous;
}

bool ScriptedSheetPresenter::begin_sheet(QDialog *panel, QWidget *window, SheetDidEnd did_end) {
    if (panel == nullptr || (window != nullptr && attached_sheet(window) != nullptr))
        return false;
    running_.push_back(Running{panel, window, std::move(did_end)});
    events_.push_back(Event{Event::begin, panel, window != nullptr, 0});
    return true;
}

void ScriptedSheetPresenter::end_sheet(QDialog *panel, int code) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [panel](const Running &r) { return r.panel == panel; });
    if (it == running_.end())
        return;
    // Same order as in the Qt presenter. The end event is recorded before the callback, so
    // whatever did_end starts appears after it in events_.
    SheetDidEnd did_end = std::move(it->did_end);
    running_.erase(it);
    events_.push_back(Event{Event::end, panel, false, code});
    if (did_end)
        did_end(code);
}

void ScriptedSheetPresenter::order_out(QDialog *panel) {
    // Recorded for any panel, running or not, and running_ is left as it is.
    events_.push_back(Event{Event::order_out, panel, false, 0});
}

QDialog *ScriptedSheetPresenter::attached_sheet(const QWidget *window) const {
    for (const Running &r : running_) {
        if (!r.panel.isNull() && r.window == window && window != nullptr)
            return r.panel.data();
    }
    return nullptr;
}

std::unique_ptr<OpenPanelService> make_qt_open_panel_service() {
    return std::make_unique<QtOpenPanelService>();
}

OpenPanelService &open_panel_service() {
    if (!open_panel_slot())
        open_panel_slot() = make_qt_open_panel_service();
    return *open_panel_slot();
}

std::unique_ptr<OpenPanelService>
set_open_panel_service(std::unique_ptr<OpenPanelService> service) {
    std::unique_ptr<OpenPanelService> previous = std::move(open_panel_slot());
    open_panel_slot() = std::move(service);
    return previous;
}

void ScriptedOpenPanelService::begin(QWidget *window, const QString &directory, const QString &file,
                                     const QStringList &types, OpenPanelDidEnd did_end) {
    requests_.push_back(Request{window != nullptr, directory, file, types});
    // One callback is held at a time; a later begin replaces it.
    pending_ = std::move(did_end);
}

bool ScriptedOpenPanelService::answer(int return_code, const QStringList &files) {
    if (!pending_)
        return false;
    OpenPanelDidEnd did_end = std::move(pending_);
    // Cleared before the call, so a callback that begins another request keeps that request's new
    // callback pending.
    pending_ = nullptr;
    did_end(return_code, files);
    return true;
}

} // namespace qd::appkit
