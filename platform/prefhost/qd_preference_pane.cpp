/*
 * Makes a pane's main view once and keeps it for as long as it lives; a failure gives null with a
 * reason that is not empty.
 */
#include "qd_preference_pane.h"

namespace qd::prefhost {

PreferencePane::PreferencePane(qd::cf::Bundle bundle) : bundle_(std::move(bundle)) {}

PreferencePane::~PreferencePane() = default;

QWidget *PreferencePane::loadMainView(QWidget *parent) {
    if (main_view_)
        return main_view_;
    error_.clear();
    main_view_ = makeMainView(parent);
    if (!main_view_) {
        if (error_.empty())
            error_ = bundle_.path() + ": the pane made no main view";
        return nullptr;
    }
    mainViewDidLoad();
    return main_view_;
}

} // namespace qd::prefhost
