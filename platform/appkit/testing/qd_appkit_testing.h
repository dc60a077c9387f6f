// Test support for the GUI programs: the offscreen Qt application, waiting while the event
// loop runs, screenshots into the build tree, and a copy of the staged pane bundle whose device
// database a test can extend.
#pragma once

#include "qd_nib.h"

#include <QPalette>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

namespace qd::appkit::testing {

// The process's QApplication (made on first use, Fusion style, offscreen unless told).
void ensure_gui_application();

// A dark palette as a dark desktop theme gives Fusion (light text on dark grey).
QPalette dark_palette();
// How far two colours stand apart, as the accessibility guidelines measure it: 1 (the same
// luminance) to 21 (black on white); text wants 4.5, lines and pictures 3.
double contrast_ratio(const QColor &a, const QColor &b);

// Runs the event loop until pred holds or timeout_ms passed; whether it held.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 10000);
// Runs the event loop for about ms milliseconds.
void spin(int ms);

// Saves widget (a window, sheet or view) as build/screenshots/<test>/<state>.png; the path.
std::string save_screenshot(QWidget *widget, const std::string &test, const std::string &state);

// The staged "Quilldeck.prefPane".
std::string staged_pane_path();

// A pane bundle at dir/Quilldeck.prefPane that is the staged one (its parts linked) except
// for its device database, a copy to which the given files (name -> contents) are added.
std::string make_pane_bundle_with_devices(const std::string &dir,
                                          const std::map<std::string, std::string> &device_files);

// A button-layout nib with a buttons view and, when asked, a direct-launch view.
std::string device_layout_ui(bool with_direct_launch, const std::string &label);

// A nib's widget tree as lines of text: every object with its class, name, every readable and
// dynamic property, its widget attributes and flags, buddies, tab titles, combo box items and
// layout items, then the objects in the order they were made and the keyboard order. Two
// trees made alike describe alike.
QStringList describe_nib_tree(const qd::appkit::NibTree &tree);

// Makes the nib at path ("<name>.ui") once from the .ui through Qt's loader and once from its
// compiled nib, both into parent, and says how they differ: why either could not be made, that
// the compiled nib was not used, or the first line where their descriptions part. Empty when
// the two trees are the same.
std::string compiled_nib_difference(const std::string &path, QWidget *parent);

} // namespace qd::appkit::testing
