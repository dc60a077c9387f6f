// Nibs: Qt Designer interface files (.ui), compiled at build time into "<name>.nib" beside
// them (qd_nib_format.h) and loaded from that when it matches the .ui; otherwise the .ui is
// read at run time by Qt's loader. Either way the same widgets come out. Our widget classes
// are made by name (register_widget_class), outlets are found by object name, and once every
// object of the file exists and has its outlets, each one's awakeFromNib runs, in the order the
// file made them. Objects that are not views (a nib's owner, prototypes the loader code makes)
// take part through the same NibObject interface.
#pragma once

#include "qd_result.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace qd::appkit {

class Nib;

// What a class made from a nib, or taking part in one, implements.
class NibObject {
public:
    virtual ~NibObject();
    // Takes the outlets from the nib; runs before any awakeFromNib.
    virtual void connectOutlets(const Nib &nib);
    // Runs once all objects of the nib have their outlets.
    virtual void awakeFromNib();
};

// A loaded nib: its objects by name.
class Nib {
public:
    QWidget *root() const { return root_; }
    QObject *owner() const { return owner_; }
    // The object called name: the root, one of its descendants or a non-view object, then an
    // external object, then the enclosing view's; null when there is none.
    QObject *object(const QString &name) const;
    // The outlet of that name as a T, or null (a missing or differently typed object leaves
    // the outlet unconnected, as an unconnected outlet in a nib does).
    template <class T> T *outlet(const char *name) const {
        return qobject_cast<T *>(object(QString::fromLatin1(name)));
    }
    const std::vector<QPointer<QObject>> &objects() const { return objects_; }
    // Why the compiled nib beside the file was not used although it is there (damaged, of
    // another format version, naming a class nobody makes); empty when it was used, was stale
    // or is not there. The nib was then loaded from the .ui.
    const std::string &warning() const { return warning_; }

private:
    friend class NibLoader;
    QPointer<QWidget> root_;
    QPointer<QObject> owner_;
    std::vector<QPointer<QObject>> objects_; // in creation order, the made objects last
    std::vector<QPointer<QObject>> external_;
    QPointer<QObject> enclosing_;
    std::string warning_;
};

using WidgetFactory = std::function<QWidget *(QWidget *parent)>;

// Makes class_name (as the .ui file names it) with factory from now on. Registering a name
// again replaces the factory.
void register_widget_class(const QString &class_name, WidgetFactory factory);
template <class T> void register_widget_class(const char *class_name) {
    register_widget_class(QString::fromLatin1(class_name),
                          [](QWidget *parent) -> QWidget * { return new T(parent); });
}
bool is_widget_class_registered(const QString &class_name);

struct NibContext {
    // Gets its outlets from the file (it does not awake: it is not one of the file's objects).
    QObject *owner = nullptr;
    // Of the root widget; the caller owns the root when this is null.
    QWidget *parent = nullptr;
    // Objects outside the file that its objects' outlets may name (the external name
    // table): found by object name, nothing else is done to them.
    std::vector<QObject *> external;
    // Non-view objects the loading code made, in the documented order: they get their
    // outlets and awake after the file's own objects.
    std::vector<QObject *> made;
    // For a file that fills in part of another nib's view: names the file does not have are
    // looked up in this object and its descendants last.
    QObject *enclosing = nullptr;
};

// Which form of a nib to read.
enum class NibForm {
    // The compiled nib beside the .ui when there is one made from this .ui, else the .ui.
    compiled_when_current,
    // The .ui through Qt's loader.
    interface_file,
};

// A nib's widgets as made, before any outlet or awakeFromNib: what loading starts from.
struct NibTree {
    QWidget *root = nullptr;             // the caller's (or its parent's)
    std::vector<QPointer<QObject>> made; // in creation order
    bool compiled = false;               // made from the compiled nib
    std::string warning;                 // as Nib::warning
};

class NibLoader {
public:
    // Loads the nib at path ("<name>.ui"; "<name>.nib" beside it is used when current). The
    // error names the file: it is missing, cannot be read, or does not parse as an interface
    // file (nor as a compiled nib, when that is all there is).
    static qd::cf::Result<Nib> load(const std::string &path, const NibContext &context = {},
                                    NibForm form = NibForm::compiled_when_current);
    // Only makes the widgets, with parent as the root's parent.
    static qd::cf::Result<NibTree> make_tree(const std::string &path, QWidget *parent,
                                             NibForm form = NibForm::compiled_when_current);
};

// An outlet given in the file as a dynamic string property of the object, naming another
// object of the nib (Designer cannot draw a connection to an arbitrary object).
QObject *outlet_property(const Nib &nib, const QObject *object, const char *property);

} // namespace qd::appkit
