#include "qdmenuextra_controller.h"

#include "qdmenuextra_item.h"

#include "qd_bundle.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QUiLoader>

#include <memory>

namespace {

QDMenuExtraController *g_shared = nullptr;

// The nib's texts are keys of the bundle's "QDMenuExtra" strings table.
void localize(QMenu &menu, const qd::cf::Bundle &bundle) {
    const auto text = [&bundle](const QString &key) {
        return QString::fromStdString(bundle.localized_string(key.toStdString(), "QDMenuExtra"));
    };
    menu.setTitle(text(menu.title()));
    for (QAction *item : menu.actions())
        if (!item->isSeparator())
            item->setText(text(item->text()));
}

// The nib "QDMenuExtra" of the plug-in's bundle: its menu, or null when it cannot be had.
// Widgets need the application object of a GUI program; a host that made a plain core
// application gets no menu extra.
std::unique_ptr<QMenu> load_nib() {
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return nullptr;
    auto bundle = qd::cf::Bundle::containing_address(reinterpret_cast<const void *>(&g_shared));
    if (!bundle)
        return nullptr;
    const auto path = bundle->resource_path("QDMenuExtra", "ui");
    if (!path)
        return nullptr;
    QFile file(QString::fromStdString(*path));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QUiLoader loader;
    std::unique_ptr<QWidget> top(loader.load(&file));
    auto *menu = qobject_cast<QMenu *>(top.get());
    if (menu == nullptr)
        return nullptr;
    top.release();
    std::unique_ptr<QMenu> owned(menu);
    localize(*owned, *bundle);
    return owned;
}

} // namespace

QDMenuExtraController *QDMenuExtraController::sharedMenuExtraController() {
    return g_shared;
}

QDMenuExtraController::QDMenuExtraController() : QObject(QCoreApplication::instance()) {
    setObjectName(QStringLiteral("QDMenuExtraController"));
    if (std::unique_ptr<QMenu> menu = load_nib()) {
        menuExtra_ = new QDMenuExtra(this, std::move(menu));
        menuExtra_->awakeFromNib();
    } else {
        QDMenuExtraLog(QStringLiteral("Quilldeck Background - Unable to load nib for menu extra"));
    }
    g_shared = this;
}

QDMenuExtraController::~QDMenuExtraController() {
    // The item goes while this object is still whole: it refers to its owner.
    delete menuExtra_;
    menuExtra_ = nullptr;
    if (g_shared == this)
        g_shared = nullptr;
}

void QDMenuExtraController::setMenuExtraCallback(QDMenuExtraCallback callback) {
    menuExtraCallback_ = callback;
}

int QDMenuExtraController::callMenuExtraCallback(int command) const {
    return menuExtraCallback_ != nullptr ? menuExtraCallback_(command) : 0;
}

void QDMenuExtraController::update() {
    if (menuExtra_ != nullptr)
        menuExtra_->update();
}

void QDMenuExtraController::setStatusNote(const QString &note) {
    if (menuExtra_ != nullptr)
        menuExtra_->setStatusNote(note);
}

void QDMenuExtraController::setVisible(bool show) {
    if (menuExtra_ != nullptr)
        menuExtra_->setVisible(show);
}
