// The pane's keyboard focus: Tab moves through the controls as a user reads the window (the tab
// bar, the shown tab's controls in rows top to bottom, each row left to right, then the bar
// under the tabs), the first control has focus when the window opens, and a ring in the
// palette's highlight colour shows where focus is, whatever the style draws itself.
#pragma once

#include <QPointer>
#include <QWidget>

#include <vector>

class QTabWidget;

namespace qd::pane {

// The widgets under root that Tab reaches, in reading order; those under leaveOut are not.
std::vector<QWidget *> in_reading_order(QWidget *root, const QWidget *leaveOut = nullptr);

// Chains root's controls: the tab bar and its shown page first, then the rest of root. Gives
// the first control focus when asked to (the window opening) or when what had it is gone.
// Returns the chain.
std::vector<QWidget *> order_focus(QWidget *root, QTabWidget *tabs, bool focusFirst);

// Draws a ring around whichever widget under its scope has focus.
class FocusRing : public QWidget {
    Q_OBJECT
public:
    // Follows focus among scope's descendants; a child of the focused widget's parent while
    // it shows, so it goes with the view it rings.
    static void follow_focus_in(QWidget *scope);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit FocusRing(QWidget *scope);
    void ring(QWidget *focused);
    void place();

    QPointer<QWidget> scope_;
    QPointer<QWidget> ringed_;
};

} // namespace qd::pane
