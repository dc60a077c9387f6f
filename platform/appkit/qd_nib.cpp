#include "qd_nib.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUiLoader>

#include <map>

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
        if (widget != nullptr)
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

qd::cf::Result<Nib> NibLoader::load(const std::string &path, const NibContext &context) {
    using qd::cf::Error;
    using qd::cf::ErrorCode;
    const QString file_name = QString::fromStdString(path);
    QFile file(file_name);
    if (!QFileInfo(file_name).isFile())
        return Error{ErrorCode::not_found, path + ": no such interface file"};
    if (!file.open(QIODevice::ReadOnly))
        return Error{ErrorCode::access_denied,
                     path + ": cannot be read: " + file.errorString().toStdString()};

    Loader &loader = shared_loader();
    loader.made.clear();
    // Pictures named in the file are found beside it.
    loader.setWorkingDirectory(QFileInfo(file_name).absoluteDir());
    QWidget *root = loader.load(&file, context.parent);
    if (root == nullptr) {
        for (QPointer<QObject> &o : loader.made)
            delete o.data();
        loader.made.clear();
        QString why = loader.errorString();
        return Error{ErrorCode::corrupt,
                     path + ": not a valid interface file" +
                         (why.isEmpty() ? std::string() : ": " + why.toStdString())};
    }

    Nib nib;
    nib.root_ = root;
    nib.owner_ = context.owner;
    nib.objects_ = std::move(loader.made);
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
