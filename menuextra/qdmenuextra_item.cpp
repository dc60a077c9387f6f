#include "qdmenuextra_item.h"

#include "qdmenuextra_api.h"
#include "qdmenuextra_controller.h"
#include "qdmenuextra_registration.h"

#include "qd_bundle.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>
#include <syslog.h>

namespace {

// The plug-in's own bundle (the host's would be Bundle::main()).
std::optional<qd::cf::Bundle> own_bundle() {
    // The address of a function in this library makes the lookup find the bundle this code was
    // loaded from.
    auto bundle = qd::cf::Bundle::containing_address(reinterpret_cast<const void *>(&own_bundle));
    if (!bundle)
        return std::nullopt;
    return std::move(*bundle);
}

// A picture of the bundle at 1x, with its "@2x" rendering beside it when there is one, so
// that the status bar can take the size it draws at. False when the 1x file does not load.
bool load_picture(const qd::cf::Bundle &bundle, const std::string &path, const char *name,
                  QIcon &out) {
    const QImage image(QString::fromStdString(path));
    if (image.isNull())
        return false;
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image));
    if (const auto large = bundle.resource_path(std::string(name) + "@2x", "tiff")) {
        QImage twice(QString::fromStdString(*large));
        // Qt reads "@2x" files as 2x images of the 1x size; the status bar is given pixels.
        twice.setDevicePixelRatio(1);
        if (!twice.isNull())
            icon.addPixmap(QPixmap::fromImage(twice));
    }
    // Assigned only on success, so a failed load leaves the caller's icon as it was.
    out = icon;
    return true;
}

} // namespace

void QDMenuExtraLog(const QString &line) {
    const QByteArray text = line.toUtf8();
    ::syslog(LOG_ERR, "%s", text.constData());
    std::fprintf(stderr, "%s\n", text.constData());
}

QDMenuExtra::QDMenuExtra(QDMenuExtraController *owner, std::unique_ptr<QMenu> menu)
    : QObject(owner), owner_(owner), menuExtraMenu_(std::move(menu)) {
    setObjectName(QStringLiteral("menuExtra"));
    for (QAction *item : menuExtraMenu_->actions())
        if (!item->isSeparator())
            connect(item, &QAction::triggered, this, [this, item] { onMenuItem(item); });
}

// Hiding happens while the menu and the tray icon both still exist: the members go after this
// body, and the child tray icon later still, in QObject's destructor.
QDMenuExtra::~QDMenuExtra() {
    setVisible(false);
}

void QDMenuExtra::awakeFromNib() {
    statusItem_ = nullptr;
    displayIcon_ = QIcon();
    const auto bundle = own_bundle();
    const auto icon = bundle ? bundle->resource_path("QDMenuExtraIcon", "tiff") : std::nullopt;
    if (!icon) {
        QDMenuExtraLog(QStringLiteral("Quilldeck Background - Cannot find QDMenuExtraIcon.tiff"));
    } else if (!load_picture(*bundle, *icon, "QDMenuExtraIcon", menuExtraIcon_)) {
        QDMenuExtraLog(
            QStringLiteral("Quilldeck Background - Unable to load menuExtraIcon from path: %1")
                .arg(QString::fromStdString(*icon)));
    }
    const auto horiz = bundle ? bundle->resource_path("QDMenuExtraHoriz", "tiff") : std::nullopt;
    if (!horiz)
        return;
    if (!load_picture(*bundle, *horiz, "QDMenuExtraHoriz", menuExtraIconHoriz_))
        QDMenuExtraLog(
            QStringLiteral("Quilldeck Background - Unable to load menuExtraIconHoriz from path: %1")
                .arg(QString::fromStdString(*horiz)));
}

QString QDMenuExtra::toolTip() const {
    return statusNote_.isEmpty() ? menuExtraMenu_->title()
                                 : menuExtraMenu_->title() + QLatin1Char('\n') + statusNote_;
}

void QDMenuExtra::setStatusNote(const QString &note) {
    statusNote_ = note;
    if (trayIcon_ != nullptr)
        trayIcon_->setToolTip(toolTip());
}

void QDMenuExtra::setVisible(bool show) {
    if (show && statusItem_ == nullptr) {
        if (trayIcon_ == nullptr) {
            trayIcon_ = new QSystemTrayIcon(this);
            trayIcon_->setObjectName(QStringLiteral("statusItem"));
            trayIcon_->setContextMenu(menuExtraMenu_.get());
            trayIcon_->setToolTip(toolTip());
            registration_ = new qd::menuextra::StatusItemRegistration(this);
        }
        statusItem_ = trayIcon_;
        // The picture goes on before the item appears, so that no host sees it empty.
        update();
        statusItem_->show();
        registration_->setActive(true);
    } else if (!show && statusItem_ != nullptr) {
        registration_->setActive(false);
        statusItem_->hide();
        statusItem_ = nullptr;
        displayIcon_ = QIcon();
    }
}

void QDMenuExtra::update() {
    if (statusItem_ == nullptr)
        return;
    const bool horizontal =
        owner_->callMenuExtraCallback(kQDMenuExtraQueryHorizontalScrolling) != 0;
    // setChecked() emits toggled, not triggered, so ticking the item here sends no command back to
    // the host.
    if (QAction *item = itemWithTag(kQDMenuExtraToggleHorizontalScrolling))
        item->setChecked(horizontal);
    const QIcon &wanted = horizontal ? menuExtraIconHoriz_ : menuExtraIcon_;
    // Copies of a QIcon share their cache key, so the icon is set only when the state flips or
    // after a new showing. A picture that did not load has key 0, like the empty displayIcon_, and
    // is then not set.
    if (wanted.cacheKey() != displayIcon_.cacheKey()) {
        displayIcon_ = wanted;
        statusItem_->setIcon(displayIcon_);
    }
}

void QDMenuExtra::onMenuItem(QAction *sender) {
    // The tag is the command itself; an item without one sends 0.
    owner_->callMenuExtraCallback(sender->property("tag").toInt());
}

QAction *QDMenuExtra::itemWithTag(int tag) const {
    for (QAction *item : menuExtraMenu_->actions())
        if (item->property("tag").toInt() == tag)
            return item;
    return nullptr;
}
