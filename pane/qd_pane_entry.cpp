// The bundle's entry point for its host, the class registry of its nibs, and the loading of
// the pane's nibs.
#include "qd_accel_tab.h"
#include "qd_alert_sheet.h"
#include "qd_app_sets_view.h"
#include "qd_device_response.h"
#include "qd_launch_sheets.h"
#include "qd_more_clicks_sheet.h"
#include "qd_pane_views.h"
#include "qd_popup_menu_sheet.h"
#include "qd_prefs_pane.h"
#include "qd_response_kinds.h"
#include "qd_scrolling_tab.h"
#include "qd_subview.h"
#include "qd_text_sheet.h"

#include <QLayout>
#include <QTabWidget>

#include <cstdio>
#include <cstring>
#include <memory>

// Binds the class names used in the nibs to C++ widget types. Each string has to match what the
// nib files say, whatever the C++ type is called: qd::appkit::PopUpButton, for one, goes in as
// "QDPopUpButton". The table must be filled before the first nib is loaded, so
// QDPreferencePaneCreate calls this ahead of making the pane. A new view class that a nib names
// needs a line here too.
void register_pane_classes() {
    using qd::appkit::register_widget_class;
    register_widget_class<ComTavrenholmQDPrefsPaneView>("ComTavrenholmQDPrefsPaneView");
    register_widget_class<ComTavrenholmQDWarningView>("ComTavrenholmQDWarningView");
    register_widget_class<ComTavrenholmQDSettingsView>("ComTavrenholmQDSettingsView");
    register_widget_class<ComTavrenholmQDTabView>("ComTavrenholmQDTabView");
    register_widget_class<ComTavrenholmQDButtonsTabView>("ComTavrenholmQDButtonsTabView");
    register_widget_class<ComTavrenholmQDDirectLaunchTabView>("ComTavrenholmQDDirectLaunchTabView");
    register_widget_class<ComTavrenholmQDTextViewWithLinks>("ComTavrenholmQDTextViewWithLinks");
    register_widget_class<ComTavrenholmQDSheet>("ComTavrenholmQDSheet");
    register_widget_class<ComTavrenholmQDAlertSheet>("ComTavrenholmQDAlertSheet");
    register_widget_class<ComTavrenholmQDAboutSheet>("ComTavrenholmQDAboutSheet");
    register_widget_class<ComTavrenholmQDAuthorSheet>("ComTavrenholmQDAuthorSheet");
    register_widget_class<ComTavrenholmQDDeviceSheet>("ComTavrenholmQDDeviceSheet");
    register_widget_class<ComTavrenholmQDScrollingTabView>("ComTavrenholmQDScrollingTabView");
    register_widget_class<ComTavrenholmQDClickSpeedTabView>("ComTavrenholmQDClickSpeedTabView");
    register_widget_class<ComTavrenholmQDChordIconImageView>("ComTavrenholmQDChordIconImageView");
    register_widget_class<ComTavrenholmQDAccelerationTabView>("ComTavrenholmQDAccelerationTabView");
    register_widget_class<ComTavrenholmQDAccelerationGraph>("ComTavrenholmQDAccelerationGraph");
    register_widget_class<ComTavrenholmQDRotatedLabel>("ComTavrenholmQDRotatedLabel");
    register_widget_class<ComTavrenholmQDAppsetsView>("ComTavrenholmQDAppsetsView");
    register_widget_class<qd::appkit::PopUpButton>("QDPopUpButton");
    register_widget_class<ComTavrenholmQDTextSheet>("ComTavrenholmQDTextSheet");
    register_widget_class<ComTavrenholmQDTextSubview>("ComTavrenholmQDTextSubview");
    register_widget_class<ComTavrenholmQDKeystrokesTextView>("ComTavrenholmQDKeystrokesTextView");
    register_widget_class<ComTavrenholmQDLaunchFileSheet>("ComTavrenholmQDLaunchFileSheet");
    register_widget_class<ComTavrenholmQDLaunchURLSheet>("ComTavrenholmQDLaunchURLSheet");
    register_widget_class<ComTavrenholmQDPasteTextSheet>("ComTavrenholmQDPasteTextSheet");
    register_widget_class<ComTavrenholmQDLaunchFileSubview>("ComTavrenholmQDLaunchFileSubview");
    register_widget_class<ComTavrenholmQDLaunchURLSubview>("ComTavrenholmQDLaunchURLSubview");
    register_widget_class<ComTavrenholmQDPasteTextSubview>("ComTavrenholmQDPasteTextSubview");
    register_widget_class<ComTavrenholmQDMoreClicksSheet>("ComTavrenholmQDMoreClicksSheet");
    register_widget_class<ComTavrenholmQDMoreClicksSubview>("ComTavrenholmQDMoreClicksSubview");
    register_widget_class<ComTavrenholmQDPopUpMenuSheet>("ComTavrenholmQDPopUpMenuSheet");
    register_widget_class<ComTavrenholmQDPopUpResponseMenu>("ComTavrenholmQDPopUpResponseMenu");
    register_device_view_classes();
}

namespace {

// One of the pane's own nibs, by name, from its Resources.
qd::cf::Result<qd::appkit::Nib> load_nib(ComTavrenholmQDPrefsPane &pane, const char *name,
                                         const qd::appkit::NibContext &context) {
    // A name the bundle cannot resolve still gives a path, so "TextSheet" becomes TextSheet.ui
    // directly under the resources folder. The loader then runs in both cases, and its Result is
    // the one place where callers look for a failure.
    const auto path = pane.bundle().resource_path(name, "ui");
    auto nib = qd::appkit::NibLoader::load(
        path ? *path : pane.bundle().resources_path() + "/" + name + ".ui", context);
    // A warning does not fail the load: it goes to stderr and the nib is returned as usable. An
    // error is not printed here, because the callers treat it differently: load_pane_nibs hands it
    // up as text, the others print it and return null or false.
    if (nib && !nib->warning().empty())
        std::fprintf(stderr, "Quilldeck Preferences: %s\n", nib->warning().c_str());
    return nib;
}

} // namespace

// Loads the main nib under parent and returns its root view, or returns null with the loader's
// message in error. On success error is left as it was, so callers must test the returned pointer.
QWidget *load_pane_nibs(ComTavrenholmQDPrefsPane &pane, QWidget *parent, std::string &error) {
    // The prototypes of the response kinds: objects of the main nib that its file cannot hold.
    std::vector<std::unique_ptr<ComTavrenholmQDResponse>> prototypes = make_response_prototypes();
    qd::appkit::NibContext context;
    context.owner = &pane;
    context.parent = parent;
    // The nib gets plain pointers only. The vector goes on owning the prototypes while the load
    // can still fail, so the early return below deletes them.
    for (const auto &prototype : prototypes)
        context.made.push_back(prototype.get());
    auto main = load_nib(pane, "Quilldeck", context);
    if (!main) {
        error = main.error().message;
        return nullptr;
    }
    // Once the load has succeeded the root view takes over the prototypes, and they live exactly
    // as long as the main view's tree.
    for (auto &prototype : prototypes)
        prototype.release()->setParent(main->root());
    return main->root();
}

// Loads a tab's page from its own nib and moves the contents straight into the tab. The page's top
// view is only a carrier and is deleted on return. Gives false, with a line on stderr, when the
// nib does not load or its top view has a layout. keyboardBefore is the widget after which the
// page's views come in the Tab key order; it may be null.
bool load_pane_tab_page(ComTavrenholmQDPrefsPane &pane, ComTavrenholmQDTabView &tab,
                        const QString &name, QWidget *keyboardBefore) {
    qd::appkit::NibContext context;
    // The tab is the nib's owner, which is how ComTavrenholmQDTabView::connectOutlets and
    // holdsPage tell this nib from the pane's main one.
    context.owner = &tab;
    context.parent = &tab;
    // The page's objects may name the pane's (the response kinds' prototypes, the tab itself).
    context.enclosing = pane.mainView();
    auto nib = load_nib(pane, name.toUtf8().constData(), context);
    if (!nib) {
        std::fprintf(stderr, "Quilldeck Preferences: %s\n", nib.error().message.c_str());
        return false;
    }
    // Deletes the top view on every way out. On success its children have left it by then; on a
    // refusal they go with it.
    std::unique_ptr<QWidget> page(nib->root());
    if (page->layout() != nullptr) {
        // Its views move into the tab, away from the layout that would place them.
        std::fprintf(stderr,
                     "Quilldeck Preferences: %s.ui: a page's top view places its views by their "
                     "geometry, with no layout\n",
                     name.toUtf8().constData());
        return false;
    }
    // The page's keyboard order (its file's tab stops), taken before its views move.
    std::vector<QWidget *> keyboardOrder;
    // The focus chain is a ring, so the walk ends when it comes back to the page. As the page was
    // made inside the tab, the ring can also run through widgets of the surrounding window, and
    // those are filtered out along with views that take no focus.
    for (QWidget *view = page->nextInFocusChain(); view != page.get();
         view = view->nextInFocusChain()) {
        if (page->isAncestorOf(view) && view->focusPolicy() != Qt::NoFocus)
            keyboardOrder.push_back(view);
    }
    // The page's views (and other objects) become the tab's own, in the file's order, as the
    // pane's nib had them.
    const QObjectList objects = page->children(); // a copy: moving them changes the list
    for (QObject *object : objects) {
        auto *view = qobject_cast<QWidget *>(object);
        if (view == nullptr) {
            // Objects that are not widgets must move as well, or they would be deleted with the
            // page at the end of this function.
            object->setParent(&tab);
            continue;
        }
        // Read before setParent, which hides a widget by itself. A view not yet shown also counts
        // as hidden, so the explicit flag is needed to pick out those the nib hid on purpose. A
        // view with visible=false in its file stays hidden; one that was merely never shown
        // becomes visible.
        const bool hidden = view->isHidden() && view->testAttribute(Qt::WA_WState_ExplicitShowHide);
        view->setParent(&tab);
        view->setVisible(!hidden);
    }
    // Made later than the rest of the window, the page would come last in its keyboard order.
    QWidget *previous = keyboardBefore;
    // Links the views pairwise: with T before the page and A, B in it, the calls are T to A, then
    // A to B. When keyboardBefore is null the first view gets no predecessor and only the page's
    // inner order is set.
    for (QWidget *view : keyboardOrder) {
        if (previous != nullptr)
            QWidget::setTabOrder(previous, view);
        previous = view;
    }
    return true;
}

// Loads a sheet's nib and makes its root a dialog window belonging to the main view. The objects
// in external are ready-made ones that the nib may refer to. They are given to the main view only
// when the load succeeds; after a null result they are untouched and still the caller's to delete.
// Needs the main view to exist.
QWidget *load_pane_sheet(ComTavrenholmQDPrefsPane &pane, const char *name,
                         const std::vector<QObject *> &external) {
    QWidget *view = pane.mainView();
    if (view == nullptr)
        return nullptr;
    qd::appkit::NibContext context;
    context.external = external;
    auto nib = load_nib(pane, name, context);
    if (!nib) {
        std::fprintf(stderr, "Quilldeck Preferences: %s\n", nib.error().message.c_str());
        return nullptr;
    }
    // A window of its own that goes with the main view.
    QWidget *sheet = nib->root();
    // With the Dialog flag the sheet stays a separate window although it has a parent. A plain
    // setParent would embed it in the main view instead.
    sheet->setParent(view, sheet->windowFlags() | Qt::Dialog);
    for (QObject *o : external) {
        if (auto *w = qobject_cast<QWidget *>(o))
            w->setParent(view, w->windowFlags() | Qt::Dialog);
    }
    return sheet;
}

// Loads an editor subview directly into holder and ties it to the response sheet that sheet
// belongs to. Returns null without loading anything if there is no such sheet or no holder. The
// subview belongs to holder from the start.
ComTavrenholmQDSubview *load_pane_subview(ComTavrenholmQDPrefsPane &pane, const char *name,
                                          QWidget *sheet, QWidget *holder) {
    ComTavrenholmQDResponseSheet *owner = response_sheet_of(sheet);
    if (owner == nullptr || holder == nullptr)
        return nullptr;
    qd::appkit::NibContext context;
    context.parent = holder;
    auto nib = load_nib(pane, name, context);
    if (!nib) {
        std::fprintf(stderr, "Quilldeck Preferences: %s\n", nib.error().message.c_str());
        return nullptr;
    }
    auto *subview = qobject_cast<ComTavrenholmQDSubview *>(nib->root());
    if (subview == nullptr) {
        std::fprintf(stderr,
                     "Quilldeck Preferences: %s.ui: its top view is not an editor subview\n", name);
        // The rejected view was made as a child of holder, so without this delete it would stay
        // inside the sheet.
        delete nib->root();
        return nullptr;
    }
    subview->setResponseSheet(owner);
    // Without a layout the subview keeps the place its own nib gave it.
    if (holder->layout() != nullptr)
        holder->layout()->addWidget(subview);
    return subview;
}

namespace {

// One row per response editor: the outlet name that callers ask for, then the names of the nibs to
// load, without the ".ui" ending.
struct EditorNibs {
    const char *outlet;
    const char *sheet;
    const char *subview; // null: the sheet has no single subview
};
// Every response editor of the pane. A kind names its sheet by outlet.
constexpr EditorNibs kEditorNibs[] = {
    {"textSheet", "TextSheet", "TextSubview"},
    {"launchFileSheet", "LaunchFileSheet", "LaunchFileSubview"},
    {"launchURLSheet", "LaunchURLSheet", "LaunchURLSubview"},
    {"pasteTextSheet", "PasteTextSheet", "PasteTextSubview"},
    {"moreClicksSheet", "MoreClicksSheet", "MoreClicksSubview"},
    {"popUpMenuSheet", "PopUpMenuSheet", nullptr},
};

} // namespace

// Builds a whole editor sheet from its outlet name: "textSheet", for example, loads TextSubview,
// then TextSheet, and puts the first inside the second's "subviewHolder". An unknown outlet gives
// null. Nothing is cached, so each call makes a new sheet.
QWidget *load_pane_editor_sheet(ComTavrenholmQDPrefsPane &pane, const QString &outlet) {
    const EditorNibs *nibs = nullptr;
    for (const EditorNibs &e : kEditorNibs)
        if (outlet == QLatin1String(e.outlet))
            nibs = &e;
    if (nibs == nullptr || pane.mainView() == nullptr)
        return nullptr;
    if (nibs->subview == nullptr)
        return load_pane_sheet(pane, nibs->sheet);
    // The subview first, out of any window: the sheet's nib names it as its outlet "subview".
    std::unique_ptr<QWidget> subview;
    {
        auto nib = load_nib(pane, nibs->subview, {});
        if (!nib) {
            std::fprintf(stderr, "Quilldeck Preferences: %s\n", nib.error().message.c_str());
            return nullptr;
        }
        subview.reset(nib->root());
    }
    auto *editor = qobject_cast<ComTavrenholmQDSubview *>(subview.get());
    if (editor == nullptr) {
        std::fprintf(stderr,
                     "Quilldeck Preferences: %s.ui: its top view is not an editor subview\n",
                     nibs->subview);
        return nullptr;
    }
    // Must be set before the sheet loads, as the sheet's nib refers to the view by this name.
    editor->setObjectName(QStringLiteral("subview"));
    QWidget *sheet = load_pane_sheet(pane, nibs->sheet, {editor});
    ComTavrenholmQDResponseSheet *owner = response_sheet_of(sheet);
    auto *holder = sheet ? sheet->findChild<QWidget *>(QStringLiteral("subviewHolder")) : nullptr;
    if (owner == nullptr || holder == nullptr) {
        // When there is no sheet at all, load_pane_sheet has already reported why, so this message
        // is only for one that loaded with the wrong contents.
        if (sheet != nullptr)
            std::fprintf(stderr,
                         "Quilldeck Preferences: %s.ui: not an editor sheet with a "
                         "\"subviewHolder\" view\n",
                         nibs->sheet);
        delete sheet;
        return nullptr;
    }
    // load_pane_sheet turned the editor into a dialog window, as it does with all external
    // widgets. Setting the holder as plain parent drops that window flag, so the editor becomes an
    // embedded child, and ownership passes to the holder.
    subview.release()->setParent(holder);
    editor->setResponseSheet(owner);
    if (holder->layout() != nullptr)
        holder->layout()->addWidget(editor);
    return sheet;
}

// Called by the host through its C name. Checks everything that can be checked before a pane
// exists, in order: no pane open, bundle found, strings table present, table readable. Only then
// are the classes registered and the pane made. Returns null on failure, with the reason in the
// host's buffer.
extern "C" __attribute__((visibility("default"))) qd::prefhost::PreferencePane *
QDPreferencePaneCreate(const char *bundle_path, char *error, unsigned long error_size) {
    // The buffer is optional. A message that is too long is cut but still terminated: a size of 16
    // leaves room for 15 characters.
    const auto fail = [&](const std::string &message) -> qd::prefhost::PreferencePane * {
        if (error != nullptr && error_size > 0)
            std::snprintf(error, error_size, "%s", message.c_str());
        return nullptr;
    };
    // The views reach their pane through one shared pointer, so a second pane cannot exist beside
    // the first.
    if (ComTavrenholmQDPrefsPane::sharedCTQPrefsPane() != nullptr)
        return fail(std::string(bundle_path) + ": the pane is open already");
    auto bundle = qd::cf::Bundle::open(bundle_path);
    if (!bundle)
        return fail(std::string(bundle_path) + ": no such pane bundle");
    // Every text of the pane comes from this table: without it there is nothing to show.
    const auto table = bundle->resource_path("Quilldeck", "strings");
    if (!table)
        return fail(bundle->resources_path() +
                    "/English.lproj/Quilldeck.strings: the pane's strings table is missing");
    // Read once, here: the pane's lookups use what the bundle keeps.
    if (const auto broken = bundle->load_strings_table("Quilldeck"))
        return fail(broken->message);
    register_pane_classes();
    // The pane takes the bundle over, together with the strings table just loaded into it.
    return new ComTavrenholmQDPrefsPane(std::move(*bundle));
}
