#include "qd_keyboard_focus.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

namespace qd::pane {

namespace {

constexpr int kRingWidth = 2;
constexpr int kRingGap = 1; // between the control and the ring

bool takes_tab_focus(const QWidget *widget, const QWidget *root) {
    // Menus and sheets are windows of their own, with their own order.
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           widget->focusProxy() == nullptr && widget->window() == root->window() &&
           widget->isVisibleTo(root);
}

QRect frame_in_window(const QWidget *widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

} // namespace

std::vector<QWidget *> in_reading_order(QWidget *root, const QWidget *leaveOut) {
    std::vector<QWidget *> widgets;
    if (root == nullptr)
        return widgets;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (leaveOut != nullptr && (widget == leaveOut || leaveOut->isAncestorOf(widget)))
            continue;
        if (takes_tab_focus(widget, root))
            widgets.push_back(widget);
    }
    std::stable_sort(widgets.begin(), widgets.end(), [](const QWidget *a, const QWidget *b) {
        return frame_in_window(a).top() < frame_in_window(b).top();
    });
    // A row: what starts above the middle of its first control. Each row reads left to right.
    for (auto row = widgets.begin(); row != widgets.end();) {
        const int middle = frame_in_window(*row).center().y();
        const auto end = std::find_if(row + 1, widgets.end(), [middle](const QWidget *w) {
            return frame_in_window(w).top() > middle;
        });
        std::stable_sort(row, end, [](const QWidget *a, const QWidget *b) {
            return frame_in_window(a).left() < frame_in_window(b).left();
        });
        row = end;
    }
    return widgets;
}

std::vector<QWidget *> order_focus(QWidget *root, QTabWidget *tabs, bool focusFirst) {
    std::vector<QWidget *> chain;
    if (root == nullptr)
        return chain;
    if (tabs != nullptr && tabs->isVisibleTo(root)) {
        chain.push_back(tabs->tabBar());
        const std::vector<QWidget *> page = in_reading_order(tabs->currentWidget());
        chain.insert(chain.end(), page.begin(), page.end());
    }
    const std::vector<QWidget *> rest = in_reading_order(root, tabs);
    chain.insert(chain.end(), rest.begin(), rest.end());
    for (std::size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    QWidget *focused = root->window()->focusWidget();
    if (!chain.empty() &&
        (focusFirst || focused == nullptr || !focused->isVisibleTo(root->window())))
        chain.front()->setFocus(Qt::TabFocusReason);
    return chain;
}

// ---------------------------------------------------------------------------------------
// The ring

FocusRing::FocusRing(QWidget *scope) : QWidget(scope), scope_(scope) {
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget *, QWidget *now) { ring(now); });
}

void FocusRing::follow_focus_in(QWidget *scope) {
    // One ring per scope; it goes with a view it was ringing in, and then comes back here.
    if (scope == nullptr || scope->findChild<FocusRing *>() != nullptr)
        return;
    auto *ring = new FocusRing(scope); // a child of the scope or of a view in it
    ring->ring(scope->window()->focusWidget());
}

void FocusRing::ring(QWidget *focused) {
    if (ringed_ != nullptr)
        ringed_->removeEventFilter(this);
    ringed_ = nullptr;
    const bool mine = focused != nullptr && scope_ != nullptr && focused != scope_ &&
                      scope_->isAncestorOf(focused) && focused->parentWidget() != nullptr;
    if (!mine) {
        hide();
        return;
    }
    ringed_ = focused;
    focused->installEventFilter(this);
    if (parentWidget() != focused->parentWidget())
        setParent(focused->parentWidget());
    place();
}

void FocusRing::place() {
    if (ringed_ == nullptr || !ringed_->isVisible()) {
        hide();
        return;
    }
    const int margin = kRingWidth + kRingGap;
    setGeometry(ringed_->geometry().adjusted(-margin, -margin, margin, margin));
    show();
    raise();
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ringed_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            place();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Active, QPalette::Highlight), kRingWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal inset = kRingWidth / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 4, 4);
}

} // namespace qd::pane
