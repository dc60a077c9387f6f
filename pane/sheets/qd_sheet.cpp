/*
 * Runs a dialog as a sheet and reports its end once to a target and selector. sheetIsRunning_
 * covers the whole session from startSheetAndRespond() to finishSheet(), while sheetIsVisible_
 * tells only whether the sheet is up now. A running sheet that is hidden has stepped aside:
 * sheetDidEnd() then starts the waiting sub-sheet or open panel, and its end handler reports the
 * result and calls showSheet() again. Once the sheet is not running, the same sheetDidEnd()
 * delivers the final report.
 */
#include "qd_sheet.h"

#include "qd_application.h"
#include "qd_prefs_pane.h"
#include "qd_sheets.h"

using qd::appkit::sheet_presenter;

ComTavrenholmQDSheet::ComTavrenholmQDSheet(QWidget *parent) : QDialog(parent) {
    setModal(false); // the presenter decides: window-modal on a window, else application-modal
}

ComTavrenholmQDSheet::~ComTavrenholmQDSheet() {
    // A sheet going away while up must not leave its window carrying it.
    if (sheetIsVisible_) {
        // Both are cleared before the presenter is called, so a sheetDidEnd() that comes of it
        // starts no waiting sheet and reports to nobody.
        sheetIsRunning_ = false;
        end_.clear();
        sheet_presenter().end_sheet(this, returnValue_);
    }
}

void ComTavrenholmQDSheet::connectOutlets(const qd::appkit::Nib &nib) {
    helpButton_ = nib.outlet<QAbstractButton>("helpButton");
}

void ComTavrenholmQDSheet::awakeFromNib() {
    sheetIsRunning_ = sheetIsVisible_ = displayAsDialog_ = false;
    end_.clear();
    sub_.clear();
    returnValue_ = 0;
    returnObject_ = nullptr;
    if (helpButton_) {
        if (auto *pane = ComTavrenholmQDPrefsPane::sharedCTQPrefsPane()) {
            if (const QFont *font = pane->helpButtonFont())
                helpButton_->setFont(*font);
        }
    }
}

void ComTavrenholmQDSheet::startSheetAndRespond(QObject *target, const char *endSelector) {
    // The result of an earlier run is wiped first. The target and the running flag must be set
    // before showSheet(), which refuses a sheet that is not running.
    returnValue_ = 0;
    returnObject_ = nullptr;
    end_ = {target, endSelector};
    sheetIsRunning_ = true;
    showSheet();
}

void ComTavrenholmQDSheet::showSheet() {
    if (!sheetIsRunning_ || sheetIsVisible_)
        return;
    QWidget *window = displayAsDialog_ ? nullptr : qd::appkit::Application::shared().mainWindow();
    const bool shown =
        sheet_presenter().begin_sheet(this, window, [this](int code) { sheetDidEnd(code); });
    // Good for one showing only: the next is on the main window again unless the flag is set anew.
    displayAsDialog_ = false;
    sheetIsVisible_ = shown;
}

void ComTavrenholmQDSheet::hideSheet() {
    if (!sheetIsVisible_)
        return;
    sheet_presenter().order_out(this);
    // Cleared before end_sheet(), so whatever sheetDidEnd() sets off already finds this sheet down
    // and can show it again.
    sheetIsVisible_ = false;
    sheet_presenter().end_sheet(this, returnValue_);
}

void ComTavrenholmQDSheet::finishSheet() {
    if (!sheetIsRunning_)
        return;
    // Cleared first, because sheetDidEnd() takes a sheet that is still running for one that has
    // only stepped aside.
    sheetIsRunning_ = false;
    if (sheetIsVisible_) {
        hideSheet(); // the report comes through sheetDidEnd
        return;
    }
    if (end_.is_set()) {
        // Reached when the sheet is not up, so no sheetDidEnd() will follow. The target is copied
        // and cleared before the call: it may start this sheet again, and clearing afterwards
        // would wipe the new target.
        const qd::appkit::TargetAction end = end_;
        end_.clear();
        qd::appkit::dispatch_return(end, returnValue_, returnObject_);
    }
}

bool ComTavrenholmQDSheet::dispatchReturnValue(int value, QObject *object, QObject *target,
                                               const char *selector) {
    return qd::appkit::dispatch_return(target, selector, value, object);
}

void ComTavrenholmQDSheet::sheetDidEnd(int returnCode) {
    hide();
    if (sheetIsRunning_) {
        // Taken down only to make room for a sub-sheet or an open panel.
        if (subSheet_) {
            // The request is taken out before it is started, so the next end of this sheet does
            // not start it a second time.
            QPointer<ComTavrenholmQDSheet> sub = subSheet_;
            subSheet_ = nullptr;
            sub->startSheetAndRespond(this, "subSheetDidEnd");
        } else if (openSheet_) {
            const PendingOpen open = *openSheet_;
            openSheet_.reset();
            // The panel may outlast this sheet; the guarded pointer turns its answer into nothing
            // then.
            QPointer<ComTavrenholmQDSheet> self = this;
            qd::appkit::open_panel_service().begin(qd::appkit::Application::shared().mainWindow(),
                                                   open.directory, open.file, open.types,
                                                   [self](int code, const QStringList &files) {
                                                       if (self)
                                                           self->openSheetDidEnd(code, files);
                                                   });
        }
        return;
    }
    if (end_.is_set()) {
        const qd::appkit::TargetAction end = end_;
        end_.clear();
        qd::appkit::dispatch_return(end, returnCode, returnObject_);
    }
}

void ComTavrenholmQDSheet::deferToSubSheet(ComTavrenholmQDSheet *sheet, QObject *target,
                                           const char *endSelector) {
    if (!sheetIsRunning_ || sheet == nullptr)
        return;
    sub_ = {target, endSelector};
    // Only a sheet on the main window has to make way, and only for another that wants the same
    // window. Otherwise the sub-sheet starts at once and this one stays as it is.
    const bool onWindow = sheetIsVisible_ && parentWindowCarriesThis();
    if (onWindow && !sheet->displayAsDialog()) {
        subSheet_ = sheet;
        hideSheet();
    } else {
        sheet->startSheetAndRespond(this, "subSheetDidEnd");
    }
}

void ComTavrenholmQDSheet::subSheetDidEnd(int returnValue, QObject *object) {
    if (!sheetIsRunning_)
        return;
    if (sub_.is_set())
        qd::appkit::dispatch_return(sub_, returnValue, object);
    // Asked again because the target just called may have finished this sheet, which must not come
    // back then.
    if (sheetIsRunning_)
        showSheet();
}

void ComTavrenholmQDSheet::deferToOpenSheet(const QString &directory, const QString &file,
                                            const QStringList &types, QObject *target,
                                            const char *endSelector, bool asDialog) {
    if (!sheetIsRunning_)
        return;
    open_ = {target, endSelector};
    // The request waits in openSheet_ until sheetDidEnd() finds the window free. A free dialog
    // needs no window and opens at once.
    if (sheetIsVisible_ && !asDialog) {
        openSheet_ = PendingOpen{directory, file, types};
        hideSheet();
        return;
    }
    QPointer<ComTavrenholmQDSheet> self = this;
    qd::appkit::open_panel_service().begin(
        asDialog ? nullptr : qd::appkit::Application::shared().mainWindow(), directory, file, types,
        [self](int code, const QStringList &files) {
            if (self)
                self->openSheetDidEnd(code, files);
        });
}

void ComTavrenholmQDSheet::openSheetDidEnd(int returnCode, const QStringList &files) {
    if (sheetIsRunning_ && open_.is_set()) {
        // Lives only to the end of this block: the target has to take the file names during the
        // call and not keep the object.
        qd::appkit::StringListObject chosen(files);
        qd::appkit::dispatch_return(open_, returnCode, &chosen);
    }
    if (sheetIsRunning_)
        showSheet();
}

bool ComTavrenholmQDSheet::parentWindowCarriesThis() const {
    return qd::appkit::sheet_presenter().attached_sheet(
               qd::appkit::Application::shared().mainWindow()) == this;
}

void ComTavrenholmQDSheet::reject() {
    setReturnValue(0);
    finishSheet();
}

void ComTavrenholmQDSheet::accept() {
    setReturnValue(1);
    finishSheet();
}

// The position itself records the state: a view at x = 20 goes to -14980, and anything below -1000
// counts as hidden. A second call therefore returns false and does not shift the view twice, so
// one show brings it back to 20.
bool comTavrenholmQDHideView(QWidget *view) {
    if (view == nullptr || view->x() < -1000)
        return false;
    view->move(view->x() - 15000, view->y());
    view->setVisible(false);
    return true;
}

bool comTavrenholmQDShowView(QWidget *view) {
    // A view that was not moved away is left untouched, even if it is invisible for another
    // reason.
    if (view == nullptr || view->x() >= -1000)
        return false;
    view->move(view->x() + 15000, view->y());
    view->setVisible(true);
    return true;
}
