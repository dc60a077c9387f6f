/*
 * Lets the user pick, add and remove the per-application settings set being edited. The driver
 * holds the sets: entry 0 is the default, the others are read from 1 up until a lookup fails. A
 * choice changes the current set through the pane and then announces a reload, and it is onReload
 * that rebuilds the list and the remove button, not the handlers. Additions come from the running
 * processes or from a file panel and meet in editSetForApplication. Removal waits for the answer
 * to an alert sheet.
 */
#include "qd_app_sets_view.h"

#include "qd_alert_sheet.h"
#include "qd_paths.h"
#include "qd_prefs_pane.h"
#include "qd_process_manager.h"
#include "qd_sheets.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTextDocument>

#include <algorithm>

using qd::appkit::Nib;
using qd::appkit::NotificationCenter;
using qd::appkit::PopUpButton;

namespace {

const QString kDefaultSet = QStringLiteral("Default");
constexpr char kNewItemTitle[] = "___New Menu Item___";
constexpr int kAlertOK = 1;

// Adds an item under a placeholder title and names it afterwards, so that items of the same
// title stay apart.
QAction *addRetitledItem(PopUpButton &popUp, const QString &title, int tag) {
    // The placeholder is renamed at once, so the next call never meets an item still carrying it.
    QAction *item = popUp.addItem(QString::fromLatin1(kNewItemTitle));
    item->setText(title);
    PopUpButton::setTag(item, tag);
    return item;
}

} // namespace

ComTavrenholmQDAppsetsView::ComTavrenholmQDAppsetsView(QWidget *parent) : QWidget(parent) {}

ComTavrenholmQDAppsetsView::~ComTavrenholmQDAppsetsView() {
    NotificationCenter::default_center().remove_observer(this);
}

void ComTavrenholmQDAppsetsView::connectOutlets(const Nib &nib) {
    const auto outlet = [&](const char *name) {
        return qd::appkit::outlet_property(nib, this, name);
    };
    addButton_ = qobject_cast<PopUpButton *>(outlet("addButton"));
    appsetsList_ = qobject_cast<PopUpButton *>(outlet("appsetsList"));
    removeButton_ = qobject_cast<QPushButton *>(outlet("removeButton"));
    if (addButton_) {
        // In a pull-down the first item serves as the button's title; buildAddAppsetMenu and onAdd
        // count on it being at index 0.
        addButton_->setPullsDown(true);
        addButton_->addTaggedItems(addButton_->property("items").toStringList());
        connect(addButton_, &PopUpButton::itemChosen, this, [this] { onAdd(addButton_); });
    }
    if (appsetsList_)
        connect(appsetsList_, &PopUpButton::itemChosen, this,
                [this] { onAppsetsList(appsetsList_); });
    if (removeButton_)
        connect(removeButton_, &QPushButton::clicked, this, [this] { onRemove(removeButton_); });
}

void ComTavrenholmQDAppsetsView::awakeFromNib() {
    NotificationCenter::default_center().add_observer(this, "onReload", kQDReloadNotification,
                                                      pane());
    // The menu is rebuilt each time it is about to open, so it lists the processes running at that
    // moment.
    if (addButton_)
        connect(addButton_, &PopUpButton::willPopUp, this,
                &ComTavrenholmQDAppsetsView::buildAddAppsetMenu);
    // Fills the list at once, without waiting for a first reload.
    buildAppsetsMenu();
    updateRemoveButtonState();
}

void ComTavrenholmQDAppsetsView::onReload(const qd::appkit::Notification &) {
    buildAppsetsMenu();
    updateRemoveButtonState();
}

namespace {

// Whether a label's text surely fits in that width, told cheaply: its size hint lays the text
// out three times, while its advance alone is within a few pixels of the hint's width. Labels
// this cannot tell about (a picture, a frame, an indent, rich text, a mnemonic, wrapping) are
// not sure.
bool fitsWithin(const QLabel &label, int width) {
    const QString text = label.text();
    if (text.isEmpty() || label.frameWidth() != 0 || label.indent() > 0 || label.wordWrap() ||
        text.contains(QLatin1Char('&')) || label.textFormat() == Qt::RichText ||
        (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
        return false;
    // Slack for the few pixels between the advance and the hint. With no margins, an advance of 90
    // counts as 93 and fits a width of 93 but not 92.
    constexpr int kRounding = 3;
    const QMargins margins = label.contentsMargins();
    const int needed = label.fontMetrics().horizontalAdvance(text) + kRounding +
                       2 * label.margin() + margins.left() + margins.right();
    // A minimum width larger than the text is what the label would really take.
    return std::max(needed, label.minimumWidth()) <= width;
}

} // namespace

void ComTavrenholmQDAppsetsView::fitLabel() {
    // The first call records the frames as the nib laid them out. Later calls start from these and
    // not from the present ones, so repeated fitting does not add up.
    if (nibFrames_.empty()) {
        label_ = findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget *view : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            nibFrames_.emplace_back(view, view->geometry());
        nibWidth_ = width();
    }
    if (!label_)
        return;
    const auto labelFrame = std::find_if(nibFrames_.begin(), nibFrames_.end(),
                                         [this](const auto &f) { return f.first == label_; });
    if (labelFrame == nibFrames_.end())
        return;
    const QRect labelNib = labelFrame->second;
    // Never negative, so a short text leaves the nib's layout. A label 100 wide in the nib with a
    // hint of 130 gives a growth of 30.
    const int growth = fitsWithin(*label_, labelNib.width())
                           ? 0
                           : std::max(0, label_->sizeHint().width() - labelNib.width());
    // The label is widened by the growth, views starting to the right of its left edge move by as
    // much, and the rest return to their nib frames. A later, shorter text therefore undoes an
    // earlier widening.
    for (const auto &[view, nibFrame] : nibFrames_) {
        if (!view)
            continue;
        if (view == label_)
            view->setGeometry(nibFrame.adjusted(0, 0, growth, 0));
        else
            view->setGeometry(nibFrame.x() > labelNib.x() ? nibFrame.translated(growth, 0)
                                                          : nibFrame);
    }
    resize(nibWidth_ + growth, height());
}

void ComTavrenholmQDAppsetsView::buildAppsetsMenu() {
    auto *p = pane();
    if (!appsetsList_ || p == nullptr)
        return;
    appsetsList_->removeAllItems();
    const auto withSwitch = [this](QAction *item) {
        connect(item, &QAction::triggered, this, [this, item] { handleSwitchAppset(item); });
        return item;
    };
    // This item gets no represented object, and that is how handleSwitchAppset recognizes the
    // default set.
    QAction *defaultItem = withSwitch(appsetsList_->addItem(p->loadQDString("keyDefaultSetName")));
    PopUpButton::setTag(defaultItem, 0);
    appsetsList_->addSeparator();

    QString editedLabel, editedName;
    // When the driver names no edited set, the list ends here with the default item alone.
    if (p->driverQueryEditApp(&editedLabel, &editedName) != 1) {
        appsetsList_->selectItem(defaultItem);
        return;
    }
    QAction *edited = nullptr;
    QString label, name;
    // Starts at 1 because the default set, entry 0, already has its item above.
    for (std::int16_t i = 1; p->driverGetAppName(i, &label, &name) == 1; ++i) {
        QAction *item = withSwitch(addRetitledItem(*appsetsList_, label, i));
        // The name travels with the item because the visible label may differ from it and may
        // occur twice.
        PopUpButton::setRepresentedObject(item, name);
        if (edited == nullptr && name == editedName)
            edited = item;
    }
    // An edited name found in no entry, the default set's included, selects the default item.
    appsetsList_->selectItem(edited ? edited : defaultItem);
}

void ComTavrenholmQDAppsetsView::buildAddAppsetMenu() {
    auto *p = pane();
    if (!addButton_ || p == nullptr)
        return;
    // The title has to be read before the items are removed, and is put back as the first item.
    QAction *title = addButton_->itemAtIndex(0);
    const QString titleText = title ? title->text() : QString();
    addButton_->removeAllItems();
    PopUpButton::setTag(addButton_->addItem(titleText), 0);

    using namespace qd::carbon;
    ProcessSerialNumber psn{0, kNoProcess};
    // Applications are numbered from 1, since onAdd takes tag 0 to mean the title or the browse
    // item. Skipped processes use up no number.
    int tag = 1;
    while (GetNextProcess(psn) == noErr) {
        ProcessInfo info;
        // A process that cannot be queried is passed over like a background one, and the walk goes
        // on.
        if (GetProcessInformation(psn, info) != noErr || info.background_only)
            continue;
        addRetitledItem(*addButton_, QString::fromStdString(info.name), tag++);
    }
    addButton_->addSeparator();
    PopUpButton::setTag(addButton_->addItem(p->loadQDString("keyAddAppsetBrowseName")), 0);
}

void ComTavrenholmQDAppsetsView::onAdd(QObject *) {
    auto *p = pane();
    QAction *chosen = addButton_ ? addButton_->lastChosenItem() : nullptr;
    if (p == nullptr || chosen == nullptr)
        return;
    // An application's item carries the process name as its text, which becomes the name of the
    // set.
    if (PopUpButton::tag(chosen) != 0) {
        editSetForApplication(chosen->text());
        return;
    }
    // The title and the browse item share tag 0, so only the position tells them apart.
    if (chosen == addButton_->itemAtIndex(0))
        return; // the title is never an application
    const QString applications = QString::fromStdString(qd::cf::system_path("/Applications"));
    const QString start = QFileInfo(applications).isDir()
                              ? applications
                              : QString::fromStdString(qd::cf::home_directory());
    // The panel answers later, when this view may be gone; the guarded pointer is null by then and
    // the answer is dropped.
    QPointer<ComTavrenholmQDAppsetsView> self = this;
    qd::appkit::open_panel_service().begin(window(), start, QString(), QStringList(),
                                           [self](int code, const QStringList &files) {
                                               if (self)
                                                   self->openSheetDidEnd(code, files);
                                           });
}

bool ComTavrenholmQDAppsetsView::isApplicationPath(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // A directory counts only as a bundle: it needs the app suffix and a Contents directory
    // inside.
    if (info.isDir())
        return info.suffix() == QLatin1String("app") &&
               QFileInfo(path + QStringLiteral("/Contents")).isDir();
    if (!info.isFile())
        return false;
    // A plain file passes as a desktop entry or when it may be executed, whatever its suffix.
    return info.suffix() == QLatin1String("desktop") || info.isExecutable();
}

void ComTavrenholmQDAppsetsView::openSheetDidEnd(int returnCode, const QStringList &files) {
    auto *p = pane();
    // Goes on only for return code 1 with a file chosen, and looks at the first file alone.
    if (returnCode != 1 || files.isEmpty() || p == nullptr)
        return;
    const QString &path = files.first();
    const QFileInfo info(path);
    // A refused file changes no set. The alert names it, and without an alert sheet the refusal is
    // silent.
    if (!isApplicationPath(path)) {
        if (ComTavrenholmQDAlertSheet *alert = p->alertSheet()) {
            alert->setAlertText(p->loadQDString("keyAddAppsetNotApplicationText"),
                                p->loadQDString("keyAddAppsetNotApplicationSecondaryText")
                                    .replace(QStringLiteral("%@"), info.fileName()),
                                QString(), QString(), QString());
            alert->startSheetAndRespond(this, "refusedSheetDidEnd");
        }
        return;
    }
    // Drops the directory and the last suffix only: "Text Edit.app" gives "Text Edit", and
    // "org.example.Foo.desktop" gives "org.example.Foo".
    editSetForApplication(info.completeBaseName());
}

void ComTavrenholmQDAppsetsView::editSetForApplication(const QString &name) {
    auto *p = pane();
    if (p == nullptr || name.isEmpty())
        return;
    // A new set is labelled with its name. If the driver already has one of that name, its stored
    // label is taken over, so choosing the application again does not rename it.
    QString label = name;
    QString setLabel, setName;
    for (std::int16_t i = 1; p->driverGetAppName(i, &setLabel, &setName) == 1; ++i)
        if (setName == name) {
            label = setLabel;
            break;
        }
    p->changeCurrentEditApp(label, name);
    p->notifyReload();
}

void ComTavrenholmQDAppsetsView::handleSwitchAppset(QAction *item) {
    auto *p = pane();
    if (p == nullptr || item == nullptr)
        return;
    const QVariant name = PopUpButton::representedObject(item);
    // Sets are switched by name; the item's text is passed along merely as the label.
    if (name.isValid())
        p->changeCurrentEditApp(item->text(), name.toString());
    else
        p->changeCurrentEditApp(kDefaultSet, kDefaultSet);
    p->notifyReload();
}

void ComTavrenholmQDAppsetsView::updateRemoveButtonState() {
    auto *p = pane();
    if (!removeButton_)
        return;
    QString defaultLabel, defaultName, editedLabel, editedName;
    // The button is on only when both lookups succeed and the edited set is not entry 0, so the
    // default set cannot be picked for removal. The pane is tested first, as the calls after it
    // need one.
    removeButton_->setEnabled(
        p != nullptr && p->driverGetAppName(0, &defaultLabel, &defaultName) == 1 &&
        p->driverQueryEditApp(&editedLabel, &editedName) == 1 && defaultName != editedName);
}

void ComTavrenholmQDAppsetsView::onRemove(QObject *) {
    auto *p = pane();
    ComTavrenholmQDAlertSheet *alert = p ? p->alertSheet() : nullptr;
    QString label, name;
    if (alert == nullptr || p->driverQueryEditApp(&label, &name) != 1)
        return;
    // The label goes into the text for the user; the name is not kept, since alertSheetDidEnd asks
    // for it again.
    alert->setAlertText(
        p->loadQDString("keyRemoveAlertText"),
        p->loadQDString("keyRemoveAlertSecondaryText").replace(QStringLiteral("%@"), label),
        p->loadQDString("keyRemoveAlertOK"), alert->defaultCancelText(), QString());
    alert->startSheetAndRespond(this, "alertSheetDidEnd");
}

void ComTavrenholmQDAppsetsView::alertSheetDidEnd(int returnValue, QObject *) {
    auto *p = pane();
    QString label, name;
    // The edited set is queried anew, so what goes is the set being edited when the answer
    // arrives. Its name must be had before the switch below, after which the driver would report
    // another.
    if (returnValue != kAlertOK || p == nullptr || p->driverQueryEditApp(&label, &name) != 1)
        return;
    // Editing moves to the default set before the deletion, so the set being deleted is no longer
    // the current one. The reload comes last, when the driver's list is already without it.
    p->changeCurrentEditApp(kDefaultSet, kDefaultSet);
    p->driverDeleteAppName(name);
    p->notifyReload();
}
