#include "qd_device_response.h"

#include "qd_prefs_pane.h"
#include "qd_response.h"
#include "qd_target_action.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QPainter>

using qd::appkit::Frame;
using qd::appkit::Nib;
using qd::appkit::NotificationCenter;

namespace {

// Null when the outlet is missing or is not a callout; the callers treat null as "no line on this
// side".
ComTavrenholmQDDeviceCallout *calloutOutlet(const Nib &nib, const QObject *popup,
                                            const char *name) {
    return qobject_cast<ComTavrenholmQDDeviceCallout *>(
        qd::appkit::outlet_property(nib, popup, name));
}

// A widget's frame in the coordinates of view, origin bottom left.
Frame frameIn(const QWidget *widget, const QWidget *view) {
    // mapTo needs view to be an ancestor of widget, so the pop-ups and callouts must sit somewhere
    // inside the device view.
    const QPoint topLeft = widget->mapTo(view, QPoint(0, 0));
    return qd::appkit::from_qt(QRectF(topLeft, QSizeF(widget->size())), view->height());
}

std::optional<Frame> frameIn(const ComTavrenholmQDDeviceCallout *callout, const QWidget *view) {
    if (callout == nullptr)
        return std::nullopt;
    // The cast picks the QWidget overload above; without it this function would call itself
    // without end.
    return frameIn(static_cast<const QWidget *>(callout), view);
}

QPointF anchor(const Frame &f) {
    return QPointF(f.x, f.y + f.height);
}

} // namespace

// --- Menu items ---

void qd_set_menu_item_info(QAction *item, const QDMenuItemInfo &info) {
    item->setProperty("qdTarget", QVariant::fromValue<QObject *>(info.target));
    item->setProperty("qdAction", info.action);
    item->setProperty("qdTag", info.tag);
    item->setProperty("qdRepresentedObject",
                      QVariant::fromValue<QObject *>(info.representedObject));
    item->setCheckable(true);
    if (info.representedObject != nullptr)
        info.representedObject->addChoice(item);
    QObject::connect(item, &QAction::triggered, item, [item] {
        const QDMenuItemInfo chosen = qd_menu_item_info(item);
        // Choosing an item selects it, as in any pop-up; the kind's claim moves it after.
        if (chosen.representedObject != nullptr)
            chosen.representedObject->selectItem(item);
        if (chosen.target != nullptr)
            qd::appkit::perform_action(chosen.target, chosen.action.constData(), item);
    });
}

QDMenuItemInfo qd_menu_item_info(const QAction *item) {
    QDMenuItemInfo info;
    // A null item gives the defaults: no target, an empty action, tag 0 and no pop-up.
    if (item == nullptr)
        return info;
    info.target = item->property("qdTarget").value<QObject *>();
    info.action = item->property("qdAction").toByteArray();
    info.tag = item->property("qdTag").toInt();
    info.representedObject = qobject_cast<ComTavrenholmQDDeviceResponse *>(
        item->property("qdRepresentedObject").value<QObject *>());
    return info;
}

// --- Callouts ---

ComTavrenholmQDDeviceCallout::ComTavrenholmQDDeviceCallout(QWidget *parent) : QWidget(parent) {
    // Clicks go through the marker to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

ComTavrenholmQDDeviceCalloutDisplayView::ComTavrenholmQDDeviceCalloutDisplayView(QWidget *parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("calloutDisplay"));
}

void ComTavrenholmQDDeviceCalloutDisplayView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(lineColor(), 1));
    painter.drawPath(calloutLines_);
    painter.restore();
}

QColor ComTavrenholmQDDeviceCalloutDisplayView::lineColor() const {
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    return dark ? QColor(0xff, 0x70, 0x70) : QColor(Qt::red);
}

// Chord callouts come first: once chord1 is set, the four side callouts are ignored. Chord lines
// bend at a jog 10 units off the pop-up, so the lines of both anchors meet there and share the
// last stretch. The side callouts give one straight line, and with no usable callout the result is
// empty.
std::vector<std::vector<QPointF>> qd_callout_lines(const Frame &p, const QDCalloutFrames &c) {
    const double x0 = p.x, y0 = p.y, x1 = p.max_x(), y1 = p.max_y();
    std::vector<std::vector<QPointF>> lines;
    if (c.chord1) {
        const QPointF a1 = anchor(*c.chord1);
        const std::optional<QPointF> a2 =
            c.chord2 ? std::optional<QPointF>(anchor(*c.chord2)) : std::nullopt;
        const auto within = [&](double y) { return y >= y0 && y <= y1; };
        // With chord1 alone this is false, so a single chord callout is joined through the top or
        // bottom edge.
        const bool sameSide = c.chord2 && ((c.chord1->x < x0 && c.chord2->x < x0) ||
                                           (c.chord1->x > x1 && c.chord2->x > x1));
        const bool sideways = sameSide && (within(c.chord2->y) || within(a1.y()));
        std::vector<QPointF> anchors{a1};
        if (a2)
            anchors.push_back(*a2);
        // Example: a pop-up at x 100, y 100, 100 wide and 20 high, with the first anchor at (50,
        // 115) and the second callout also to the left. The edge is 100, the jog 90 and the middle
        // 110, so the first line runs (50, 115), (90, 115), (90, 110), (100, 110).
        if (sideways) {
            const double edge = a1.x() > x0 ? x1 : x0;
            const double jog = a1.x() > edge ? edge + 10 : edge - 10;
            const double mid = y0 + p.height / 2;
            for (const QPointF &a : anchors)
                lines.push_back({a, {jog, a.y()}, {jog, mid}, {edge, mid}});
        } else {
            // For the same pop-up and a first anchor at (150, 300), the edge is the top one at 120
            // and the jog lies at 130. Edge and jog come from the first anchor alone, and the
            // second line uses them too.
            const double edge = a1.y() > y0 ? y1 : y0;
            const double jog = a1.y() > edge ? edge + 10 : edge - 10;
            const double mid = x0 + p.width / 2;
            for (const QPointF &a : anchors)
                lines.push_back({a, {a.x(), jog}, {mid, jog}, {mid, edge}});
        }
        return lines;
    }
    // Only the first callout found counts, in the order bottom, top, left, right; its line ends at
    // the middle of the edge it is named after.
    if (c.bottom)
        lines.push_back({anchor(*c.bottom), {x0 + p.width / 2, y0}});
    else if (c.top)
        lines.push_back({anchor(*c.top), {x0 + p.width / 2, y1}});
    else if (c.left)
        lines.push_back({anchor(*c.left), {x0, y0 + p.height / 2}});
    else if (c.right)
        lines.push_back({anchor(*c.right), {x1, y0 + p.height / 2}});
    return lines;
}

// --- The pop-up ---

ComTavrenholmQDDeviceResponse::ComTavrenholmQDDeviceResponse(QWidget *parent)
    : QPushButton(parent), menu_(new QMenu(this)), choices_(new QActionGroup(this)) {
    choices_->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    // The title is ours (setResponseTitle), never the chosen item's.
    setText(QString());
    setMenu(menu_);
}

ComTavrenholmQDDeviceResponse::~ComTavrenholmQDDeviceResponse() {
    // Ends the registration made in awakeFromNib, so that no reload is delivered to a destroyed
    // pop-up.
    NotificationCenter::default_center().remove_observer(this);
}

void ComTavrenholmQDDeviceResponse::connectOutlets(const Nib &nib) {
    bottomcallout_ = calloutOutlet(nib, this, "bottomcallout");
    chord1callout_ = calloutOutlet(nib, this, "chord1callout");
    chord2callout_ = calloutOutlet(nib, this, "chord2callout");
    leftcallout_ = calloutOutlet(nib, this, "leftcallout");
    rightcallout_ = calloutOutlet(nib, this, "rightcallout");
    topcallout_ = calloutOutlet(nib, this, "topcallout");
}

void ComTavrenholmQDDeviceResponse::awakeFromNib() {
    // Its device view may have built the menu and set the title already (it awakes first).
    NotificationCenter::default_center().add_observer(this, "onReload", kQDReloadNotification,
                                                      pane());
}

// The lock is kept apart from the enabled state, because isEnabled() is also false when a parent
// widget is disabled.
void ComTavrenholmQDDeviceResponse::setLocked(bool flag) {
    setEnabled(!flag);
    locked_ = flag;
}

void ComTavrenholmQDDeviceResponse::removeAllItems() {
    selected_ = nullptr;
    // The item being chosen may be the one that asks for the rebuild: items go once it returns.
    for (QAction *item : menu_->actions()) {
        menu_->removeAction(item);
        choices_->removeAction(item);
        if (QMenu *sub = item->menu(); sub != nullptr && sub->parent() == menu_) {
            for (QAction *subItem : sub->actions())
                choices_->removeAction(subItem);
            sub->deleteLater();
        }
        if (item->parent() == menu_)
            item->deleteLater();
    }
}

void ComTavrenholmQDDeviceResponse::clearCheckMarks() {
    selected_ = nullptr;
    // setChecked does not emit triggered, so clearing marks never performs an item's action. Only
    // the menu and its direct submenus are visited.
    for (QAction *top : menu_->actions()) {
        top->setChecked(false);
        if (top->menu() != nullptr) {
            for (QAction *sub : top->menu()->actions())
                sub->setChecked(false);
        }
    }
}

void ComTavrenholmQDDeviceResponse::addChoice(QAction *item) {
    choices_->addAction(item);
}

// Looks at the top level only: a selected item inside a submenu gives -1, just as no selection
// does.
int ComTavrenholmQDDeviceResponse::indexOfSelectedItem() const {
    return selected_ ? static_cast<int>(menu_->actions().indexOf(selected_.data())) : -1;
}

void ComTavrenholmQDDeviceResponse::setResponseTitle(const QString &title) {
    respTitle_ = title;
    // A direct-launch key's pop-up says which key it is: the picture shows six alike.
    if (qd_is_preset_button(buttonID_)) {
        setToolTip(
            qdString("keyPresetKeyToolTip")
                .replace(QStringLiteral("%d"), QString::number(buttonID_ - QD_BUTTON_PRESET1 + 1))
                .replace(QStringLiteral("%@"), title));
    } else {
        setToolTip(title);
    }
    setAccessibleDescription(title);
    update();
}

void ComTavrenholmQDDeviceResponse::onReload(const qd::appkit::Notification &) {
    // setupResponseMenu sets this flag: true for the direct-launch presets, false for the pop-ups
    // of the buttons view.
    if (rebuildOnReload_)
        ComTavrenholmQDResponse::initResponseMenu(this);
    else
        ComTavrenholmQDResponse::checkResponseMenu(this);
}

void ComTavrenholmQDDeviceResponse::paintEvent(QPaintEvent *event) {
    // The base class draws the button first, and the title goes on top of it.
    QPushButton::paintEvent(event);
    if (respTitle_.isEmpty())
        return;
    QPainter painter(this);
    const QRect r = rect();
    // A pop-up 200 wide and 26 high gets a title area 164 wide and 20 high, with 10 pixels free on
    // the left and 26 on the right.
    const QRect titleRect(r.x() + 10, r.y() + 3, r.width() - 36, r.height() - 6);
    painter.setFont(font());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    // A title too long for the pop-up ends in an ellipsis; its tool tip has all of it.
    const QString shown =
        painter.fontMetrics().elidedText(respTitle_, Qt::ElideRight, titleRect.width());
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// --- Device views ---

ComTavrenholmQDDeviceView::ComTavrenholmQDDeviceView(QWidget *parent) : QWidget(parent) {}

void ComTavrenholmQDDeviceView::connectOutlets(const Nib &nib) {
    deviceimage_ = qobject_cast<QLabel *>(qd::appkit::outlet_property(nib, this, "deviceimage"));
}

// Subclasses call this before setupResponseMenu, which adds no lines while the display does not
// exist. The display takes the view's size at this moment and is not resized here afterwards.
void ComTavrenholmQDDeviceView::awakeFromNib() {
    calloutDisplay_ = new ComTavrenholmQDDeviceCalloutDisplayView(this);
    calloutDisplay_->setGeometry(0, 0, width(), height());
    // Lowered before the picture is, so the final order from the back is picture, lines, then the
    // other child widgets.
    calloutDisplay_->lower();
    if (deviceimage_) {
        deviceimage_->lower();
        if (auto *p = pane())
            deviceimage_->setToolTip(p->getDirtDeviceName());
    }
    // A child created after its parent became visible stays hidden until it is shown.
    calloutDisplay_->show();
}

void ComTavrenholmQDDeviceView::setupResponseMenu(ComTavrenholmQDDeviceResponse *popup,
                                                  std::uint8_t buttonID, std::uint8_t modifiers,
                                                  bool autoReload) {
    if (popup == nullptr)
        return;
    // The button and modifiers are set before initResponseMenu, which receives nothing but the
    // pop-up.
    popup->setButtonID(buttonID);
    popup->setButtonModifiers(modifiers);
    popup->setRebuildOnReload(autoReload);
    ComTavrenholmQDResponse::initResponseMenu(popup);
    if (!calloutDisplay_)
        return;
    QDCalloutFrames callouts;
    callouts.bottom = frameIn(popup->bottomcallout(), this);
    callouts.chord1 = frameIn(popup->chord1callout(), this);
    callouts.chord2 = frameIn(popup->chord2callout(), this);
    callouts.left = frameIn(popup->leftcallout(), this);
    callouts.right = frameIn(popup->rightcallout(), this);
    callouts.top = frameIn(popup->topcallout(), this);
    // Lines are appended and the path is never cleared here, so a second call for the same pop-up
    // would add its lines again.
    QPainterPath &path = calloutDisplay_->calloutLines();
    for (const std::vector<QPointF> &line : qd_callout_lines(frameIn(popup, this), callouts)) {
        // moveTo starts a new subpath, which keeps separate lines from being joined.
        path.moveTo(qd::appkit::to_qt(line.front(), height()));
        for (std::size_t i = 1; i < line.size(); ++i)
            path.lineTo(qd::appkit::to_qt(line[i], height()));
    }
    calloutDisplay_->update();
}

const std::vector<ComTavrenholmQDDeviceButtonsView::Outlet> &
ComTavrenholmQDDeviceButtonsView::outlets() {
    static const std::vector<Outlet> table = [] {
        std::vector<Outlet> t{{"left", QD_BUTTON_LEFT},   {"right", QD_BUTTON_RIGHT},
                              {"chord", QD_BUTTON_CHORD}, {"topleft", QD_BUTTON_B3},
                              {"topright", QD_BUTTON_B4}, {"topchord", QD_BUTTON_BACK_CHORD},
                              {"wheel", QD_BUTTON_WHEEL}};
        static const char *const numbered[] = {"button_6",  "button_7",  "button_8",  "button_9",
                                               "button_10", "button_11", "button_12", "button_13",
                                               "button_14", "button_15", "button_16"};
        // The names are picked by distance from QD_BUTTON_ID_6, so the eleven ids must be
        // consecutive and in the order of the names.
        for (int id = QD_BUTTON_ID_6; id <= QD_BUTTON_ID_16; ++id)
            t.push_back({numbered[id - QD_BUTTON_ID_6], static_cast<std::uint8_t>(id)});
        return t;
    }();
    return table;
}

ComTavrenholmQDDeviceButtonsView::ComTavrenholmQDDeviceButtonsView(QWidget *parent)
    : ComTavrenholmQDDeviceView(parent) {}

void ComTavrenholmQDDeviceButtonsView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDDeviceView::connectOutlets(nib);
    // An outlet missing from the nib still gets a null entry, because popups_ and outlets() are
    // matched by index.
    popups_.clear();
    for (const Outlet &o : outlets())
        popups_.emplace_back(nib.outlet<ComTavrenholmQDDeviceResponse>(o.name));
}

void ComTavrenholmQDDeviceButtonsView::awakeFromNib() {
    ComTavrenholmQDDeviceView::awakeFromNib();
    for (std::size_t i = 0; i < popups_.size(); ++i)
        setupResponseMenu(popups_[i], outlets()[i].buttonID, 0, false);
}

// Null means an unknown name, an outlet the nib lacks, or a pop-up already destroyed.
ComTavrenholmQDDeviceResponse *ComTavrenholmQDDeviceButtonsView::outlet(const char *name) const {
    for (std::size_t i = 0; i < popups_.size(); ++i) {
        if (qstrcmp(outlets()[i].name, name) == 0)
            return popups_[i];
    }
    return nullptr;
}

ComTavrenholmQDDeviceDirectLaunchView::ComTavrenholmQDDeviceDirectLaunchView(QWidget *parent)
    : ComTavrenholmQDDeviceView(parent) {}

void ComTavrenholmQDDeviceDirectLaunchView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDDeviceView::connectOutlets(nib);
    // Outlet names count from 1 and the array from 0: index 0 holds preset1, index 5 preset6.
    for (int i = 0; i < 6; ++i)
        presets_[i] = nib.outlet<ComTavrenholmQDDeviceResponse>(
            QByteArray("preset" + QByteArray::number(i + 1)).constData());
}

void ComTavrenholmQDDeviceDirectLaunchView::awakeFromNib() {
    ComTavrenholmQDDeviceView::awakeFromNib();
    // The preset ids must follow QD_BUTTON_PRESET1 without gaps, as the index is simply added to
    // it.
    for (int i = 0; i < 6; ++i)
        setupResponseMenu(presets_[i], static_cast<std::uint8_t>(QD_BUTTON_PRESET1 + i), 0, true);
}

ComTavrenholmQDDeviceResponse *ComTavrenholmQDDeviceDirectLaunchView::preset(int index) const {
    return index >= 0 && index < 6 ? presets_[index].data() : nullptr;
}

// Has to run before a nib naming these classes is loaded. The line display is not registered,
// since awakeFromNib creates it in code.
void register_device_view_classes() {
    using qd::appkit::register_widget_class;
    register_widget_class<ComTavrenholmQDDeviceResponse>("ComTavrenholmQDDeviceResponse");
    register_widget_class<ComTavrenholmQDDeviceCallout>("ComTavrenholmQDDeviceCallout");
    register_widget_class<ComTavrenholmQDDeviceView>("ComTavrenholmQDDeviceView");
    register_widget_class<ComTavrenholmQDDeviceButtonsView>("ComTavrenholmQDDeviceButtonsView");
    register_widget_class<ComTavrenholmQDDeviceDirectLaunchView>(
        "ComTavrenholmQDDeviceDirectLaunchView");
}
