/*
 * Reads a property-list nib and turns one of its menu bar objects into a process-wide list of
 * titles. A reference has to be filled by CreateNibReference before SetMenuBarFromNib can search
 * it.
 */
#include "qd_nib.h"

#include "qd_bundle.h"
#include "qd_plist_file.h"

namespace {

std::vector<std::string> &menu_bar() {
    static std::vector<std::string> titles;
    return titles;
}

} // namespace

int32_t CreateNibReference(std::string_view name, nib_reference &out) {
    auto bundle = qd::cf::Bundle::main();
    if (!bundle)
        return kIBCarbonRuntimeCantFindNibFile;
    std::optional<std::string> path = bundle->resource_path(name, "nib");
    if (!path)
        return kIBCarbonRuntimeCantFindNibFile;
    auto objects = qd::cf::read_plist_dictionary(*path);
    if (!objects)
        return kIBCarbonRuntimeCantFindNibFile;
    // Written only after all steps have succeeded, so on an error the caller's reference keeps its
    // old contents.
    out.path = std::move(*path);
    out.objects = std::move(*objects);
    return 0;
}

int32_t SetMenuBarFromNib(const nib_reference &nib, std::string_view name) {
    const auto *object = nib.objects.find_as<qd::cf::Dictionary>(name);
    if (object == nullptr)
        return kIBCarbonRuntimeCantFindObject;
    const auto cls = object->find_as<std::string>("Class");
    if (!cls || *cls != "MenuBar")
        return kIBCarbonRuntimeObjectNotOfRequestedType;
    std::vector<std::string> titles;
    // Entries that are not strings are skipped, and an object without "Menus" gives an empty bar
    // and still succeeds. The shared list is replaced as a whole, never added to.
    if (const auto menus = object->find_as<qd::cf::Array>("Menus"))
        for (const qd::cf::Value &menu : *menus)
            if (const auto title = menu.as<std::string>())
                titles.push_back(*title);
    menu_bar() = std::move(titles);
    return 0;
}

const std::vector<std::string> &current_menu_bar() {
    return menu_bar();
}
