#include "qd_nib.h"

#include "qd_nib_format.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QPixmap>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolBox>
#include <QUiLoader>

#include <cerrno>
#include <climits>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::appkit {

NibObject::~NibObject() = default;
void NibObject::connectOutlets(const Nib &) {}
void NibObject::awakeFromNib() {}

QObject *Nib::object(const QString &name) const {
    for (const QPointer<QObject> &o : objects_) {
        if (!o.isNull() && o->objectName() == name)
            return o.data();
    }
    if (root_ && root_->objectName() == name)
        return root_.data();
    if (QObject *o = root_ ? root_->findChild<QObject *>(name) : nullptr)
        return o;
    for (const QPointer<QObject> &o : external_) {
        if (!o.isNull() && o->objectName() == name)
            return o.data();
    }
    if (enclosing_ && enclosing_->objectName() == name)
        return enclosing_.data();
    return enclosing_ ? enclosing_->findChild<QObject *>(name) : nullptr;
}

QObject *outlet_property(const Nib &nib, const QObject *object, const char *property) {
    const QString name = object->property(property).toString();
    return name.isEmpty() ? nullptr : nib.object(name);
}

namespace {

std::map<QString, WidgetFactory> &widget_classes() {
    static std::map<QString, WidgetFactory> classes;
    return classes;
}

// QUiLoader that makes our classes and remembers what it made, in order.
class Loader : public QUiLoader {
public:
    std::vector<QPointer<QObject>> made;

    QWidget *createWidget(const QString &class_name, QWidget *parent,
                          const QString &name) override {
        QWidget *widget = nullptr;
        const auto it = widget_classes().find(class_name);
        if (it != widget_classes().end()) {
            widget = it->second(parent);
            if (widget != nullptr)
                widget->setObjectName(name);
        } else {
            widget = QUiLoader::createWidget(class_name, parent, name);
        }
        // A class of the file that nobody registered comes back here as the class it extends:
        // the widget is made once, and listed once.
        if (widget != nullptr && (made.empty() || made.back() != widget))
            made.emplace_back(widget);
        return widget;
    }
};

// The one loader of the program. QUiLoader loads every plug-in of Designer's folders when it is
// made; our interface files use none of them (the one Qt ships pulls in all of Qt Quick), so it
// is made while the library paths are empty.
Loader &shared_loader() {
    static Loader *loader = [] {
        const QStringList paths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        auto *made = new Loader;
        QCoreApplication::setLibraryPaths(paths);
        return made;
    }();
    return *loader;
}

} // namespace

void register_widget_class(const QString &class_name, WidgetFactory factory) {
    widget_classes()[class_name] = std::move(factory);
}

bool is_widget_class_registered(const QString &class_name) {
    return widget_classes().count(class_name) != 0;
}

namespace {

using qd::cf::Error;
using qd::cf::ErrorCode;
using qd::cf::Result;

// ---------------------------------------------------------------------------------------
// The widgets of a compiled nib, made and set up in the order and the way Qt's loader makes
// those of the .ui: the same calls on the same objects, so that the two trees are the same.

class TreeBuilder {
public:
    TreeBuilder(Loader &loader, const nib::Interface &interface, const QDir &folder,
                QWidget *parent)
        : loader_(loader), interface_(interface), folder_(folder), parent_(parent) {}

    // The root, or null with why().
    QWidget *build() {
        QWidget *root = widget(interface_.root, parent_);
        if (root == nullptr) {
            delete root_.data();
            return nullptr;
        }
        // The file's keyboard order, then the labels' buddies, once every view exists.
        QWidgetList order;
        for (const QString &name : interface_.tab_stops) {
            if (QWidget *view = root->findChild<QWidget *>(name))
                order.append(view);
        }
        for (qsizetype i = 1; i < order.size(); ++i)
            QWidget::setTabOrder(order[i - 1], order[i]);
        for (const auto &[label, name] : buddies_) {
            if (label.isNull())
                continue;
            const QWidgetList found = label->window()->findChildren<QWidget *>(name);
            label->setBuddy(found.isEmpty() ? nullptr : found.first());
        }
        return root;
    }
    const std::string &why() const { return why_; }

private:
    std::nullptr_t fail(const std::string &why) {
        if (why_.empty())
            why_ = why;
        return nullptr;
    }

    const nib::CustomClass *custom_class(const QString &name) const {
        for (const nib::CustomClass &c : interface_.custom_classes) {
            if (c.name == name)
                return &c;
        }
        return nullptr;
    }

    // A registered class by its factory, a Qt class by Qt's loader; a class of the file's own
    // that nobody registered as the Qt class it extends, as Qt's loader does.
    QWidget *create_widget(const QString &class_name, QWidget *parent, const QString &name) {
        static const QStringList qt_classes = loader_.availableWidgets();
        QString made_as = class_name;
        for (std::size_t hops = 0; hops <= interface_.custom_classes.size(); ++hops) {
            if (is_widget_class_registered(made_as) || qt_classes.contains(made_as)) {
                if (QWidget *made = loader_.createWidget(made_as, parent, name))
                    return made;
                return fail("class " + made_as.toStdString() + " could not be made");
            }
            const nib::CustomClass *custom = custom_class(made_as);
            if (custom == nullptr)
                break;
            made_as = custom->extends;
        }
        return fail("class " + class_name.toStdString() + " is not known");
    }

    QString text(const nib::Text &t) const {
        if (!t.translatable)
            return QString::fromUtf8(t.utf8);
        return QCoreApplication::translate(interface_.context.constData(), t.utf8.constData(),
                                           t.comment.constData());
    }

    QVariant value(const nib::Value &v) const {
        const auto &n = v.numbers;
        switch (v.kind) {
        case nib::ValueKind::string:
            return text(v.texts.front());
        case nib::ValueKind::cstring:
            return v.bytes;
        case nib::ValueKind::boolean:
            return n[0] != 0;
        case nib::ValueKind::number:
        case nib::ValueKind::enumeration:
        case nib::ValueKind::set:
            return n[0];
        case nib::ValueKind::rect:
            return QRect(n[0], n[1], n[2], n[3]);
        case nib::ValueKind::size:
            return QSize(n[0], n[1]);
        case nib::ValueKind::font: {
            // Only what the file names, so that the rest still comes from the parent.
            QFont font;
            if (n[0] & nib::kFontPointSize)
                font.setPointSize(n[1]);
            if (n[0] & nib::kFontBold)
                font.setBold(n[2] != 0);
            return font;
        }
        case nib::ValueKind::size_policy: {
            QSizePolicy policy;
            policy.setHorizontalStretch(n[2]);
            policy.setVerticalStretch(n[3]);
            policy.setHorizontalPolicy(static_cast<QSizePolicy::Policy>(n[0]));
            policy.setVerticalPolicy(static_cast<QSizePolicy::Policy>(n[1]));
            return policy;
        }
        case nib::ValueKind::string_list: {
            QStringList list;
            for (const nib::Text &t : v.texts)
                list.append(text(t));
            return list;
        }
        case nib::ValueKind::pixmap:
            return QPixmap(QFileInfo(folder_, QString::fromUtf8(v.bytes)).absoluteFilePath());
        }
        return {};
    }

    void apply(QObject *object, const std::vector<nib::Property> &properties) {
        for (const nib::Property &p : properties) {
            const bool enumerated =
                p.value.kind == nib::ValueKind::enumeration || p.value.kind == nib::ValueKind::set;
            // Qt's loader gives an enumeration only to an object that has the property.
            if (enumerated && object->metaObject()->indexOfProperty(p.name.constData()) < 0)
                continue;
            const QVariant v = value(p.value);
            if (object->isWidgetType() && object->parent() == parent_ && p.name == "geometry") {
                // The root keeps its place; it takes the size.
                static_cast<QWidget *>(object)->resize(v.toRect().size());
            } else if (auto *label = qobject_cast<QLabel *>(object); label && p.name == "buddy") {
                buddies_.emplace_back(label, v.toString());
            } else {
                object->setProperty(p.name.constData(), v);
            }
        }
    }

    // A plain QWidget holding a layout in a view that is not a container: Qt's loader takes
    // it for one of Designer's layout widgets and leaves its layout without margins.
    bool is_layout_widget(const nib::Widget &w, QWidget *parent) const {
        if (w.class_name != QLatin1String("QWidget") || parent == nullptr ||
            qobject_cast<QMainWindow *>(parent) || qobject_cast<QToolBox *>(parent) ||
            qobject_cast<QStackedWidget *>(parent) || qobject_cast<QTabWidget *>(parent) ||
            qobject_cast<QScrollArea *>(parent) || qobject_cast<QMdiArea *>(parent) ||
            qobject_cast<QDockWidget *>(parent))
            return false;
        const nib::CustomClass *custom =
            custom_class(QString::fromLatin1(parent->metaObject()->className()));
        return custom == nullptr || !custom->container;
    }

    QWidget *widget(const nib::Widget &w, QWidget *parent) {
        layout_widget_ = is_layout_widget(w, parent);
        QWidget *made = create_widget(w.class_name, parent, w.name);
        if (made == nullptr)
            return nullptr;
        if (root_.isNull())
            root_ = made;
        apply(made, w.properties);
        for (const nib::Widget &child : w.children) {
            if (widget(child, made) == nullptr)
                return nullptr;
        }
        if (w.layout && layout(*w.layout, nullptr, made) == nullptr)
            return nullptr;
        if (auto *tabs = qobject_cast<QTabWidget *>(made))
            title_pages(*tabs);
        if (auto *combo = qobject_cast<QComboBox *>(made)) {
            for (const nib::Text &item : w.items)
                combo->addItem(text(item));
        }
        if (auto *tabs = qobject_cast<QTabWidget *>(parent)) {
            tabs->addTab(made, QString());
            untitled_pages_.push_back({tabs, made, &w});
        }
        // A dialog made inside a window is centred on it when shown.
        if (qobject_cast<QDialog *>(made) && parent != nullptr)
            made->setAttribute(Qt::WA_Moved, false);
        return made;
    }

    // The titles of a tab view's pages, once the last page is in: its bar lays out every tab
    // again at each insertion, and with the titles already there it shaped them all each time.
    void title_pages(QTabWidget &tabs) {
        for (const UntitledPage &page : untitled_pages_) {
            if (page.tabs != &tabs)
                continue;
            for (const nib::Property &a : page.widget->attributes) {
                if (a.name == "title" && a.value.kind == nib::ValueKind::string)
                    tabs.setTabText(tabs.indexOf(page.view), text(a.value.texts.front()));
            }
        }
        std::erase_if(untitled_pages_, [&](const UntitledPage &p) { return p.tabs == &tabs; });
    }

    QSpacerItem *spacer(const std::vector<nib::Property> &properties) const {
        QSize size(0, 0);
        auto type = QSizePolicy::Expanding;
        bool vertical = false;
        for (const nib::Property &p : properties) {
            if (p.name == "sizeHint" && p.value.kind == nib::ValueKind::size)
                size = QSize(p.value.numbers[0], p.value.numbers[1]);
            else if (p.name == "sizeType" && p.value.kind == nib::ValueKind::enumeration)
                type = static_cast<QSizePolicy::Policy>(p.value.numbers[0]);
            else if (p.name == "orientation" && p.value.kind == nib::ValueKind::enumeration)
                vertical = p.value.numbers[0] == Qt::Vertical;
        }
        return vertical ? new QSpacerItem(size.width(), size.height(), QSizePolicy::Minimum, type)
                        : new QSpacerItem(size.width(), size.height(), type, QSizePolicy::Minimum);
    }

    static int number(const std::vector<nib::Property> &properties, const char *name,
                      int otherwise) {
        for (const nib::Property &p : properties) {
            if (p.name == name && p.value.kind == nib::ValueKind::number)
                otherwise = p.value.numbers[0];
        }
        return otherwise;
    }

    // A widget's layout (parent_layout null) or one inside another layout, whose caller adds
    // it there.
    QLayout *layout(const nib::Layout &l, QLayout *parent_layout, QWidget *parent_widget) {
        const bool layout_widget = layout_widget_;
        QObject *owner =
            parent_layout != nullptr ? static_cast<QObject *>(parent_layout) : parent_widget;
        QLayout *made = loader_.createLayout(l.class_name, owner, l.name);
        if (made == nullptr)
            return fail("layout class " + l.class_name.toStdString() + " is not known");
        // Until the enclosing layout takes it.
        std::unique_ptr<QLayout> orphan(parent_layout != nullptr ? made : nullptr);
        auto *grid = qobject_cast<QGridLayout *>(made);
        auto *box = qobject_cast<QBoxLayout *>(made);
        if (grid == nullptr && box == nullptr)
            return fail("layout class " + l.class_name.toStdString() + " is not handled");

        int left = 0, top = 0, right = 0, bottom = 0;
        made->getContentsMargins(&left, &top, &right, &bottom);
        made->setContentsMargins(number(l.properties, "leftMargin", left),
                                 number(l.properties, "topMargin", top),
                                 number(l.properties, "rightMargin", right),
                                 number(l.properties, "bottomMargin", bottom));
        if (const int spacing = number(l.properties, "spacing", INT_MIN); spacing != INT_MIN) {
            made->setSpacing(spacing);
        } else if (grid != nullptr) {
            if (const int h = number(l.properties, "horizontalSpacing", INT_MIN); h != INT_MIN)
                grid->setHorizontalSpacing(h);
            if (const int v = number(l.properties, "verticalSpacing", INT_MIN); v != INT_MIN)
                grid->setVerticalSpacing(v);
        }
        apply(made, l.properties);

        for (const nib::LayoutItem &item : l.items) {
            if ((grid != nullptr) != (item.row >= 0 && item.column >= 0))
                return fail("an item of layout " + l.name.toStdString() +
                            (grid ? " without its cell" : " with a cell"));
            const auto alignment = Qt::Alignment(item.alignment);
            switch (item.kind) {
            case nib::LayoutItem::Kind::widget: {
                QWidget *child = widget(*item.widget, parent_widget);
                if (child == nullptr)
                    return nullptr;
                if (grid != nullptr)
                    grid->addWidget(child, item.row, item.column, item.row_span, item.column_span,
                                    alignment);
                else
                    box->addWidget(child, 0, alignment);
                break;
            }
            case nib::LayoutItem::Kind::layout: {
                QLayout *child = layout(*item.layout, made, parent_widget);
                if (child == nullptr)
                    return nullptr;
                if (grid != nullptr)
                    grid->addLayout(child, item.row, item.column, item.row_span, item.column_span);
                else
                    box->addLayout(child);
                break;
            }
            case nib::LayoutItem::Kind::spacer:
                if (grid != nullptr)
                    grid->addItem(spacer(item.spacer), item.row, item.column, item.row_span,
                                  item.column_span);
                else
                    box->addItem(spacer(item.spacer));
                break;
            }
        }
        if (layout_widget) {
            made->setContentsMargins(
                number(l.properties, "leftMargin", 0), number(l.properties, "topMargin", 0),
                number(l.properties, "rightMargin", 0), number(l.properties, "bottomMargin", 0));
            layout_widget_ = false;
        }
        orphan.release();
        return made;
    }

    Loader &loader_;
    const nib::Interface &interface_;
    const QDir folder_;
    QWidget *const parent_;
    QPointer<QWidget> root_;
    bool layout_widget_ = false;
    std::vector<std::pair<QPointer<QLabel>, QString>> buddies_;
    struct UntitledPage {
        QTabWidget *tabs;
        QWidget *view;
        const nib::Widget *widget;
    };
    std::vector<UntitledPage> untitled_pages_;
    std::string why_;
};

void delete_made(Loader &loader) {
    for (QPointer<QObject> &o : loader.made)
        delete o.data();
    loader.made.clear();
}

// The widgets of the .ui through Qt's loader.
Result<QWidget *> tree_from_interface_file(Loader &loader, const std::string &path,
                                           QWidget *parent) {
    const QString file_name = QString::fromStdString(path);
    QFile file(file_name);
    if (!QFileInfo(file_name).isFile())
        return Error{ErrorCode::not_found, path + ": no such interface file"};
    if (!file.open(QIODevice::ReadOnly))
        return Error{ErrorCode::access_denied,
                     path + ": cannot be read: " + file.errorString().toStdString()};
    // Pictures named in the file are found beside it.
    loader.setWorkingDirectory(QFileInfo(file_name).absoluteDir());
    QWidget *root = loader.load(&file, parent);
    if (root == nullptr) {
        delete_made(loader);
        QString why = loader.errorString();
        return Error{ErrorCode::corrupt,
                     path + ": not a valid interface file" +
                         (why.isEmpty() ? std::string() : ": " + why.toStdString())};
    }
    return root;
}

// A file's bytes by open, fstat and read (this runs for every nib the pane loads; QFile
// and QFileInfo took eight calls for it). Anything but a regular file is no file: a folder or
// a pipe of that name is not a nib.
struct FileRead {
    enum class Status { read, none, unreadable } status = Status::none;
    QByteArray bytes;
};

FileRead read_regular_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {errno == ENOENT || errno == ENOTDIR ? FileRead::Status::none
                                                    : FileRead::Status::unreadable};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {FileRead::Status::unreadable};
    if (!S_ISREG(st.st_mode))
        return {FileRead::Status::none};
    FileRead file{FileRead::Status::read};
    // One byte more than its size, so that a file still growing is read to its end.
    qsizetype capacity = qsizetype(st.st_size) + 1;
    file.bytes.resize(capacity);
    qsizetype used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, file.bytes.data() + used, std::size_t(capacity - used));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {FileRead::Status::unreadable};
        }
        if (n == 0)
            break;
        used += n;
        if (used == capacity) {
            capacity *= 2;
            file.bytes.resize(capacity);
        }
    }
    file.bytes.truncate(used);
    return file;
}

// "<name>.nib" for "<name>.ui".
std::string compiled_path(const std::string &path) {
    constexpr std::string_view ui = ".ui";
    if (path.size() > ui.size() && path.compare(path.size() - ui.size(), ui.size(), ui) == 0)
        return path.substr(0, path.size() - ui.size()) + ".nib";
    return {};
}

// The widgets of the compiled nib beside path: null when there is none or it was not made from
// the .ui there (the .ui is then read); an error when it is there and cannot be used.
Result<QWidget *> tree_from_compiled_nib(Loader &loader, const std::string &path, QWidget *parent) {
    const std::string nib_path = compiled_path(path);
    if (nib_path.empty())
        return nullptr;
    const FileRead nib_file = read_regular_file(nib_path);
    if (nib_file.status == FileRead::Status::none)
        return nullptr;
    if (nib_file.status == FileRead::Status::unreadable)
        return Error{ErrorCode::access_denied, nib_path + ": cannot be read"};
    auto interface = nib::decode(nib_file.bytes);
    if (!interface)
        return Error{ErrorCode::corrupt,
                     nib_path + ": not a valid compiled nib: " + interface.error().message};
    // A .ui edited after the build is newer than its nib.
    const FileRead source = read_regular_file(path);
    if (source.status == FileRead::Status::unreadable ||
        (source.status == FileRead::Status::read &&
         (std::uint32_t(source.bytes.size()) != interface->source_size ||
          nib::source_hash(source.bytes) != interface->source_hash)))
        return nullptr;
    TreeBuilder builder(loader, *interface,
                        QFileInfo(QString::fromStdString(nib_path)).absoluteDir(), parent);
    QWidget *root = builder.build();
    if (root == nullptr) {
        delete_made(loader);
        return Error{ErrorCode::corrupt, nib_path + ": not a valid compiled nib: " + builder.why()};
    }
    return root;
}

} // namespace

Result<NibTree> NibLoader::make_tree(const std::string &path, QWidget *parent, NibForm form) {
    Loader &loader = shared_loader();
    loader.made.clear();
    NibTree tree;
    if (form == NibForm::compiled_when_current) {
        auto compiled = tree_from_compiled_nib(loader, path, parent);
        if (compiled && *compiled != nullptr) {
            tree.root = *compiled;
            tree.compiled = true;
            tree.made = std::move(loader.made);
            loader.made.clear();
            return tree;
        }
        if (!compiled) {
            // Without the .ui there is nothing else to load.
            if (!QFileInfo(QString::fromStdString(path)).isFile())
                return compiled.error();
            tree.warning = compiled.error().message + "; loading " +
                           QFileInfo(QString::fromStdString(path)).fileName().toStdString() +
                           " instead";
        }
    }
    auto root = tree_from_interface_file(loader, path, parent);
    if (!root)
        return root.error();
    tree.root = *root;
    tree.made = std::move(loader.made);
    loader.made.clear();
    return tree;
}

Result<Nib> NibLoader::load(const std::string &path, const NibContext &context, NibForm form) {
    auto tree = make_tree(path, context.parent, form);
    if (!tree)
        return tree.error();

    Nib nib;
    nib.root_ = tree->root;
    nib.owner_ = context.owner;
    nib.objects_ = std::move(tree->made);
    nib.warning_ = std::move(tree->warning);
    for (QObject *made : context.made)
        nib.objects_.emplace_back(made);
    for (QObject *external : context.external)
        nib.external_.emplace_back(external);
    nib.enclosing_ = context.enclosing;

    std::vector<NibObject *> participants;
    if (auto *o = dynamic_cast<NibObject *>(context.owner))
        participants.push_back(o);
    for (const QPointer<QObject> &o : nib.objects_) {
        if (auto *p = dynamic_cast<NibObject *>(o.data()))
            participants.push_back(p);
    }
    for (NibObject *p : participants)
        p->connectOutlets(nib);
    // The owner is not one of the file's objects: it does not awake.
    for (const QPointer<QObject> &o : nib.objects_) {
        if (auto *p = dynamic_cast<NibObject *>(o.data()))
            p->awakeFromNib();
    }
    return nib;
}

} // namespace qd::appkit
