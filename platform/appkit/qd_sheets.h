// Sheets and open panels. A sheet is a window-modal dialog on a window (a window carries one
// sheet at a time); with no window the dialog is a free one. Ending a sheet reports its return
// code at once, from within end_sheet, to the callback given when it began. Tests swap the
// presenter for ScriptedSheetPresenter (nothing on screen) or keep the Qt one offscreen.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace qd::appkit {

using SheetDidEnd = std::function<void(int return_code)>;

class SheetPresenter {
public:
    virtual ~SheetPresenter();
    // False, and nothing shown, when window already carries a sheet.
    virtual bool begin_sheet(QDialog *panel, QWidget *window, SheetDidEnd did_end) = 0;
    // Takes the panel down (if it is up) and reports code to its callback; nothing when the
    // panel is not a running sheet.
    virtual void end_sheet(QDialog *panel, int code) = 0;
    // Hides the panel without ending it.
    virtual void order_out(QDialog *panel) = 0;
    // The sheet a window carries now, or null.
    virtual QDialog *attached_sheet(const QWidget *window) const = 0;
};

SheetPresenter &sheet_presenter();
std::unique_ptr<SheetPresenter> set_sheet_presenter(std::unique_ptr<SheetPresenter> presenter);
std::unique_ptr<SheetPresenter> make_qt_sheet_presenter();

// Records what a test's sheets do; nothing is shown.
class ScriptedSheetPresenter : public SheetPresenter {
public:
    struct Event {
        enum Kind { begin, end, order_out } kind;
        QPointer<QDialog> panel;
        bool on_window = false;
        int code = 0;
    };
    bool begin_sheet(QDialog *panel, QWidget *window, SheetDidEnd did_end) override;
    void end_sheet(QDialog *panel, int code) override;
    void order_out(QDialog *panel) override;
    QDialog *attached_sheet(const QWidget *window) const override;
    const std::vector<Event> &events() const { return events_; }

private:
    struct Running {
        QPointer<QDialog> panel;
        const QWidget *window = nullptr;
        SheetDidEnd did_end;
    };
    std::vector<Running> running_;
    std::vector<Event> events_;
};

// The open panel: choose files of some types, starting at a folder and file.
using OpenPanelDidEnd = std::function<void(int return_code, const QStringList &files)>;

class OpenPanelService {
public:
    virtual ~OpenPanelService();
    // window null: a free dialog. Reports once: 1 (OK) with the chosen absolute paths, or 0.
    virtual void begin(QWidget *window, const QString &directory, const QString &file,
                       const QStringList &types, OpenPanelDidEnd did_end) = 0;
};

OpenPanelService &open_panel_service();
std::unique_ptr<OpenPanelService> set_open_panel_service(std::unique_ptr<OpenPanelService> service);
std::unique_ptr<OpenPanelService> make_qt_open_panel_service();

// Holds each panel begun until the test answers it.
class ScriptedOpenPanelService : public OpenPanelService {
public:
    struct Request {
        bool on_window = false;
        QString directory, file;
        QStringList types;
    };
    void begin(QWidget *window, const QString &directory, const QString &file,
               const QStringList &types, OpenPanelDidEnd did_end) override;
    const std::vector<Request> &requests() const { return requests_; }
    bool pending() const { return static_cast<bool>(pending_); }
    // Ends the pending panel; false when there is none.
    bool answer(int return_code, const QStringList &files);

private:
    std::vector<Request> requests_;
    OpenPanelDidEnd pending_;
};

template <class Service> class ScopedService {
public:
    using Setter = std::unique_ptr<Service> (*)(std::unique_ptr<Service>);
    ScopedService(Setter setter, std::unique_ptr<Service> service) : setter_(setter) {
        previous_ = setter_(std::move(service));
    }
    ~ScopedService() { setter_(std::move(previous_)); }
    ScopedService(const ScopedService &) = delete;
    ScopedService &operator=(const ScopedService &) = delete;

private:
    Setter setter_;
    std::unique_ptr<Service> previous_;
};

} // namespace qd::appkit
