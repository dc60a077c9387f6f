// The preferences window: loads pane bundles (their library with dlopen), shows the selected
// pane's main view and tells panes select / unselect as the user moves between them. Libraries
// stay loaded for the life of the program, as their classes stay registered.
#pragma once

#include "qd_details_disclosure.h"
#include "qd_preference_pane.h"

#include <QLabel>
#include <QMainWindow>
#include <QStackedWidget>

#include <map>
#include <memory>
#include <string>

namespace qd::prefhost {

class PaneHost : public QMainWindow {
    Q_OBJECT
public:
    explicit PaneHost(QWidget *parent = nullptr);
    ~PaneHost() override;

    // Selects the pane of that bundle, loading it the first time. On failure the window says
    // why (naming the file), the previous pane stays unselected, and error gets the message.
    bool showPane(const std::string &bundle_path, std::string *error = nullptr);
    // Unselects the shown pane (willUnselect, didUnselect); the window shows nothing.
    void unselectPane();
    PreferencePane *selectedPane() const { return selected_; }
    // What the window says when a pane could not be opened: the sentence for the user and,
    // after a line break, the details; empty while a pane is shown.
    QString errorText() const;

    // Ends the panes as quitting does: the shown pane is unselected (a pane saves its settings
    // then), will-terminate is posted, then every pane is destroyed.
    void terminate();

private:
    struct Loaded {
        std::unique_ptr<PreferencePane> pane;
        QPointer<QWidget> view;
    };
    PreferencePane *load(const std::string &bundle_path, std::string &error);
    void showError(const std::string &error);

    std::map<std::string, Loaded> panes_;
    PreferencePane *selected_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    QWidget *error_page_ = nullptr;
    QLabel *error_label_ = nullptr;                    // a sentence for the user
    qd::appkit::DetailsDisclosure *details_ = nullptr; // which file, and what is wrong with it
};

// The path "Quilldeck.prefPane" of the staged tree (below the system root).
std::string default_pane_path();

// The host program's main.
int run_preferences_host(int argc, char **argv);

} // namespace qd::prefhost
