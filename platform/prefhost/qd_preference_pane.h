// What a preference pane bundle provides to its host: a library in Contents/MacOS (named by
// the bundle's CFBundleExecutable) exporting kPaneEntryPoint, which makes the pane's
// PreferencePane. The host then loads its main view and tells it when it is selected and
// unselected. The pane runs in the host's process and uses the host's platform libraries (the
// host exports them), so the pane shares its notification centre, Apple Event handlers and
// session registration.
#pragma once

#include "qd_bundle.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <string>

namespace qd::prefhost {

class PreferencePane : public QObject {
    Q_OBJECT
public:
    explicit PreferencePane(qd::cf::Bundle bundle);
    ~PreferencePane() override;

    const qd::cf::Bundle &bundle() const { return bundle_; }

    // Makes the main view (parent: parent) and then calls mainViewDidLoad(); null when it
    // cannot, with the reason in error().
    QWidget *loadMainView(QWidget *parent);
    QWidget *mainView() const { return main_view_; }
    const std::string &error() const { return error_; }

    virtual void mainViewDidLoad() {}
    virtual void willSelect() {}
    virtual void didSelect() {}
    virtual void willUnselect() {}
    virtual void didUnselect() {}

protected:
    // The subclass's view, usually from its main nib; null (with set_error) when it fails.
    virtual QWidget *makeMainView(QWidget *parent) = 0;
    void set_error(std::string error) { error_ = std::move(error); }

private:
    qd::cf::Bundle bundle_;
    QPointer<QWidget> main_view_;
    std::string error_;
};

// extern "C" PreferencePane *QDPreferencePaneCreate(const char *bundle_path, char *error,
// unsigned long error_size): the new pane, owned by the host, or null with a message.
using PaneEntryPoint = PreferencePane *(*)(const char *bundle_path, char *error,
                                           unsigned long error_size);
inline constexpr char kPaneEntryPoint[] = "QDPreferencePaneCreate";

} // namespace qd::prefhost
