#include "qd_pane_host.h"

#include "qd_application.h"
#include "qd_paths.h"

#include <QVBoxLayout>

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>

namespace qd::prefhost {

std::string default_pane_path() {
    constexpr char kPane[] = "/Library/PreferencePanes/Quilldeck.prefPane";
    const std::string below_root = qd::cf::system_path(kPane);
    std::error_code ec;
    // A root of a test or of another installation may carry no panes: the installed one then.
    if (std::filesystem::is_directory(below_root, ec))
        return below_root;
    return qd::cf::installation_root() + kPane;
}

PaneHost::PaneHost(QWidget *parent) : QMainWindow(parent) {
    setObjectName("preferencesWindow");
    setWindowTitle("System Preferences");
    // A pane is laid out for one size, so the window has that size: no resizing, no maximise.
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    stack_ = new QStackedWidget(this);
    stack_->setObjectName("paneArea");

    error_page_ = new QWidget(stack_);
    error_page_->setObjectName("paneErrorPage");
    auto *layout = new QVBoxLayout(error_page_);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    error_label_ = new QLabel(error_page_);
    error_label_->setObjectName("paneError");
    error_label_->setWordWrap(true);
    error_label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(error_label_);
    details_ = new qd::appkit::DetailsDisclosure("paneErrorDetails", Qt::AlignHCenter, error_page_);
    layout->addWidget(details_);
    layout->addStretch(1);
    stack_->addWidget(error_page_);
    setCentralWidget(stack_);
    setFixedSize(668, 520);
}

PaneHost::~PaneHost() {
    // The views go with the window; the panes after them, while their libraries stay loaded.
    for (auto &[path, loaded] : panes_)
        delete loaded.view.data();
    panes_.clear();
}

QString PaneHost::errorText() const {
    if (stack_->currentWidget() != error_page_ || error_label_->text().isEmpty())
        return QString();
    return error_label_->text() + "\n" + details_->details();
}

void PaneHost::showError(const std::string &error) {
    std::fprintf(stderr, "System Preferences: %s\n", error.c_str());
    error_label_->setText("The preference pane could not be opened. Its installation may be "
                          "damaged: installing the suite again should mend it.");
    details_->setDetails(QString::fromStdString(error));
    stack_->setCurrentWidget(error_page_);
    setWindowTitle("System Preferences");
}

PreferencePane *PaneHost::load(const std::string &bundle_path, std::string &error) {
    auto bundle = qd::cf::Bundle::open(bundle_path);
    if (!bundle) {
        error = bundle_path + ": no such pane bundle";
        return nullptr;
    }
    // Panes are keyed by the path the bundle reports, not by the argument. Only a fully loaded
    // pane is stored, so a failed one is tried afresh on the next call.
    const std::string key = bundle->path();
    if (const auto it = panes_.find(key); it != panes_.end())
        return it->second.pane.get();

    const auto exe = bundle->info_dictionary().find_as<std::string>("CFBundleExecutable");
    // A slash is refused so that the name cannot lead out of the bundle's executable folder.
    if (!exe || exe->empty() || exe->find('/') != std::string::npos) {
        error = bundle->contents_path() + "/Info.plist: names no library (CFBundleExecutable)";
        return nullptr;
    }
    const std::string library = bundle->executable_folder() + "/" + *exe;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(library, ec)) {
        error = library + ": the pane's library is missing";
        return nullptr;
    }
    // Never unloaded: the pane's classes stay registered with the nib loader.
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char *why = ::dlerror();
        error = library + ": cannot be loaded: " + (why ? why : "unknown error");
        return nullptr;
    }
    auto create = reinterpret_cast<PaneEntryPoint>(::dlsym(handle, kPaneEntryPoint));
    if (create == nullptr) {
        error = library + ": not a preference pane (no entry point " + kPaneEntryPoint + ")";
        return nullptr;
    }
    char message[1024] = {};
    std::unique_ptr<PreferencePane> pane(create(key.c_str(), message, sizeof message));
    if (!pane) {
        // The buffer starts zeroed, so an empty first byte means the entry point gave no reason
        // and the general text is used.
        error = message[0] != '\0' ? std::string(message) : library + ": the pane did not start";
        return nullptr;
    }
    QWidget *view = pane->loadMainView(stack_);
    if (view == nullptr) {
        // The text is copied out before the return destroys the pane.
        error = pane->error();
        return nullptr;
    }
    stack_->addWidget(view);
    // Taken before the move empties the pointer. The pane itself stays at its address when the map
    // grows, so selected_ remains valid across later loads.
    PreferencePane *raw = pane.get();
    panes_[key] = Loaded{std::move(pane), view};
    return raw;
}

bool PaneHost::showPane(const std::string &bundle_path, std::string *error) {
    std::string why;
    PreferencePane *pane = load(bundle_path, why);
    if (pane == nullptr) {
        unselectPane();
        showError(why);
        if (error != nullptr)
            *error = why;
        return false;
    }
    if (pane != selected_) {
        unselectPane();
        pane->willSelect();
        stack_->setCurrentWidget(pane->mainView());
        // The window takes the pane's size, as panes are laid out for a fixed one.
        const QSize wanted = pane->mainView()->minimumSize();
        if (!wanted.isEmpty())
            setFixedSize(wanted);
        selected_ = pane;
        const auto name = pane->bundle().info_dictionary().find_as<std::string>("CFBundleName");
        setWindowTitle(name ? QString::fromStdString(*name) : QStringLiteral("System Preferences"));
        pane->didSelect();
    }
    return true;
}

void PaneHost::unselectPane() {
    PreferencePane *pane = selected_;
    if (pane == nullptr)
        return;
    pane->willUnselect();
    selected_ = nullptr;
    stack_->setCurrentWidget(error_page_);
    error_label_->clear();
    details_->setDetails(QString());
    pane->didUnselect();
}

void PaneHost::terminate() {
    unselectPane();
    qd::appkit::Application::shared().willTerminate();
    for (auto &[path, loaded] : panes_)
        delete loaded.view.data();
    panes_.clear();
}

} // namespace qd::prefhost
