/*
 * Moves preference values between a parent's cells and its children's, for the default file and
 * the user's file side by side. On a read, get_pref fetches a node's two values from its parent; a
 * collection then calls setup_arrays to split them into elements, and its handler sets the indices
 * before each call_children. On a write, children store into or remove from the parent's user
 * container, and call_children decides from their kept marks whether the parent stores or removes
 * itself. A change therefore travels towards the root one level at a time, through put_pref.
 */
#include "qd_pref_tree.h"

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

// Shared by all trees in the process. get_pref consults it on each call, so switching it in the
// middle of a walk affects the nodes not yet fetched.
bool g_restoring_defaults = false;

bool in_element_mode(const pref_item_info *info) {
    return (info->flags & PREF_FLAG_ELEMENT_MODE) != 0;
}

// The sign is tested before the cast, because -1 as a size_t would be a huge number. Index 2 of 2
// elements is already out of range.
bool valid_index(int32_t index, int32_t count, size_t size) {
    return index >= 0 && index < count && static_cast<size_t>(index) < size;
}

// The container a child of this node looks its key up in: the element at the current index in
// element mode, else the node's value.
Value *user_container(pref_item_info *info) {
    // An index outside the elements gives null here, not the whole collection, so a child finds
    // nothing on a side that has no current element.
    if (in_element_mode(info))
        return current_user_element(info);
    return info->user_value ? &*info->user_value : nullptr;
}

const Value *default_container(const pref_item_info *info) {
    if (in_element_mode(info))
        return current_default_element(info);
    return info->default_value ? &*info->default_value : nullptr;
}

// A null container, a container that is not a dictionary and a missing key all end in null, so
// callers need no checks of their own.
const Value *lookup(const Value *container, const std::string &key) {
    const Dictionary *dict = container ? container->as<Dictionary>() : nullptr;
    return dict ? dict->find(key) : nullptr;
}

Value empty_value_of_type(int32_t type) {
    switch (type) {
    case PREF_TYPE_ARRAY:
        return Array{};
    case PREF_TYPE_STRING:
        return std::string();
    case PREF_TYPE_NUMBER:
        return Number(int32_t{0});
    case PREF_TYPE_BOOLEAN:
        return false;
    default:
        return Dictionary{};
    }
}

// Element arrays of one value: an array gives its values, a dictionary its keys and values.
// Anything else gives nothing.
void fill_elements(const Value &value, std::vector<Value> &values, std::vector<std::string> &keys,
                   int32_t &count) {
    // Emptying both arrays first leaves a scalar value with count 0. For a dictionary keys[i]
    // names values[i]; for an array the keys stay empty.
    values.clear();
    keys.clear();
    if (const Array *array = value.as<Array>()) {
        values.assign(array->begin(), array->end());
    } else if (const Dictionary *dict = value.as<Dictionary>()) {
        keys.reserve(dict->size());
        values.reserve(dict->size());
        for (const auto &entry : *dict) {
            keys.push_back(entry.key);
            values.push_back(entry.value);
        }
    }
    count = static_cast<int32_t>(values.size());
}

void clear_elements(std::vector<Value> &values, std::vector<std::string> &keys, int32_t &count) {
    values.clear();
    keys.clear();
    count = 0;
}

// Runs f with element mode switched off on node, then puts the mode back as it was.
template <class F> void with_element_mode_off(pref_node *node, F f) {
    pref_item_info *info = get_object_info(node);
    if (!info)
        return;
    // Just this one bit is saved and put back. Other flags that f changes, such as
    // PREF_FLAG_USER_VALUE set by put_pref, survive the call.
    const uint32_t saved = info->flags & PREF_FLAG_ELEMENT_MODE;
    info->flags &= ~PREF_FLAG_ELEMENT_MODE;
    f(node);
    info->flags = (info->flags & ~PREF_FLAG_ELEMENT_MODE) | saved;
}

} // namespace

// The new node has no parent, which the rest of the code takes as the mark of a root until
// add_tree_child links it.
pref_tree create_tree_object(int32_t type, std::string key, pref_handler write_handler,
                             pref_handler read_handler, uint32_t initial_flags) {
    auto node = std::make_unique<pref_node>();
    node->info.key = std::move(key);
    node->info.type = type;
    node->info.write_handler = write_handler;
    node->info.read_handler = read_handler;
    node->info.flags = initial_flags;
    return node;
}

// The parent takes ownership. The returned pointer stays valid when more children are added,
// because the vector moves the owning pointers and not the nodes. The child must not be null.
pref_node *add_tree_child(pref_node *parent, pref_tree child) {
    child->parent = parent;
    parent->children.push_back(std::move(child));
    return parent->children.back().get();
}

pref_item_info *get_object_info(pref_node *node) {
    return node ? &node->info : nullptr;
}

pref_info_pointers setup_info_pointers(pref_node *node) {
    if (!node)
        return {};
    return {&node->info, get_object_info(node->parent)};
}

bool restoring_defaults() {
    return g_restoring_defaults;
}
void set_restoring_defaults(bool on) {
    g_restoring_defaults = on;
}

Value *current_user_element(pref_item_info *info) {
    if (!info || !valid_index(info->user_index, info->user_count, info->user_values.size()))
        return nullptr;
    return &info->user_values[static_cast<size_t>(info->user_index)];
}

const Value *current_default_element(const pref_item_info *info) {
    if (!info ||
        !valid_index(info->default_index, info->default_count, info->default_values.size()))
        return nullptr;
    return &info->default_values[static_cast<size_t>(info->default_index)];
}

// Refreshes both cells even when the user's value wins, so that a handler can compare the two
// afterwards. The result points into the node's own cell and lasts until that cell is next reset
// or replaced. A root has no parent to look in: it gets null and its cells stay as they are.
const Value *get_pref(pref_node *node) {
    auto [info, parent] = setup_info_pointers(node);
    if (!info || !parent)
        return nullptr;
    info->user_value.reset();
    info->flags &= ~PREF_FLAG_USER_VALUE;

    const bool restoring = restoring_defaults();
    // The parent's flag gates the lookup, so parents must be fetched before their children. With 3
    // in the user's file and 5 in the default file, the node returns 3 with both cells filled;
    // while restoring it returns 5 and the user cell stays empty.
    if ((parent->flags & PREF_FLAG_USER_VALUE) && !restoring) {
        if (const Value *found = lookup(user_container(parent), info->key)) {
            info->user_value = *found;
            info->flags |= PREF_FLAG_USER_VALUE;
        }
    }
    info->default_value.reset();
    if (const Value *found = lookup(default_container(parent), info->key))
        info->default_value = *found;

    if (info->user_value && !restoring)
        return &*info->user_value;
    return info->default_value ? &*info->default_value : nullptr;
}

// In element mode the current element goes into the node's own user value; otherwise the node's
// user value goes into the parent. A collection therefore needs both steps: a put per element,
// then put_top_pref to hand the collection itself upwards.
void put_pref(pref_node *node) {
    auto [info, parent] = setup_info_pointers(node);
    if (!info)
        return;

    if (in_element_mode(info)) {
        const Value *element = current_user_element(info);
        if (!element)
            return;
        const auto index = static_cast<size_t>(info->user_index);
        if (info->type == PREF_TYPE_ARRAY) {
            if (!info->user_value || !info->user_value->is<Array>())
                info->user_value = Array{};
            Array &array = *info->user_value->as<Array>();
            // Pads the array until the index exists: with one entry and index 3 it grows to four
            // entries, and the assignment below then fills the last.
            while (array.size() <= index)
                array.push_back(Dictionary{});
            array[index] = *element;
        } else {
            if (!info->user_value || !info->user_value->is<Dictionary>())
                info->user_value = Dictionary{};
            if (index >= info->user_keys.size())
                return; // an element without a key cannot be stored in a dictionary
            info->user_value->as<Dictionary>()->set(info->user_keys[index], *element);
        }
    } else {
        if (!parent || !info->user_value)
            return;
        // A parent without a value gets a fresh container first, so a child can always be
        // stored.
        if (!parent->user_value) {
            create_user_entry(node->parent);
            parent->flags |= PREF_FLAG_USER_CREATED;
        }
        // For a parent in element mode this is its current element, so having a parent value is
        // not enough. Without a valid user index nothing is stored, and the flags below stay
        // unset.
        Value *container = user_container(parent);
        if (!container)
            return;
        // Children are stored by key, so a container of another type gives way to an empty
        // dictionary.
        if (!container->is<Dictionary>())
            *container = Dictionary{};
        container->as<Dictionary>()->set(info->key, *info->user_value);
    }
    // Reached after a successful store. PREF_FLAG_USER_VALUE lets the children's next get_pref
    // look at the user's side.
    info->flags |= PREF_FLAG_USER_VALUE | PREF_FLAG_USER_CREATED;
}

void del_pref(pref_node *node) {
    auto [info, parent] = setup_info_pointers(node);
    if (!info)
        return;

    if (in_element_mode(info)) {
        const auto index = static_cast<size_t>(info->user_index);
        Value *element = current_user_element(info);
        if (!element || index >= info->user_keys.size())
            return;
        // The dictionary entry goes first, while the key is still known. The element's slot is
        // then blanked and not erased, so the later elements keep their indices and user_count
        // stays right for a handler in the middle of its walk: removing element 1 of 3 leaves the
        // last one at index 2.
        if (info->user_value)
            if (Dictionary *dict = info->user_value->as<Dictionary>())
                dict->remove(info->user_keys[index]);
        *element = Dictionary{};
        info->user_keys[index].clear();
        // The node's own value and flags stay, since other elements may remain in the collection.
        return;
    }
    if (parent)
        if (Value *container = user_container(parent))
            if (Dictionary *dict = container->as<Dictionary>())
                dict->remove(info->key);
    // Cleared even when the parent had no container, so that no kept mark from before reaches the
    // parent's call_children.
    info->user_value.reset();
    info->flags &= ~(PREF_FLAG_USER_VALUE | PREF_FLAG_USER_CREATED | PREF_FLAG_KEPT);
}

void put_top_pref(pref_node *node) {
    with_element_mode_off(node, put_pref);
}
void del_top_pref(pref_node *node) {
    with_element_mode_off(node, del_pref);
}

// get_pref has to run first, as the arrays are built from the cells it refreshes. A false result
// leaves the arrays and the mode untouched, so a handler must not walk the elements then.
bool setup_arrays(pref_node *node) {
    if (!get_pref(node))
        return false;
    pref_item_info *info = get_object_info(node);
    // The two sides are filled independently and may differ in size and order, hence the separate
    // indices. With user keys B and default keys A, B, the entry B is at user index 0 but default
    // index 1.
    if ((info->flags & PREF_FLAG_USER_VALUE) && info->user_value)
        fill_elements(*info->user_value, info->user_values, info->user_keys, info->user_count);
    else
        clear_elements(info->user_values, info->user_keys, info->user_count);
    if (info->default_value)
        fill_elements(*info->default_value, info->default_values, info->default_keys,
                      info->default_count);
    else
        clear_elements(info->default_values, info->default_keys, info->default_count);
    info->user_index = 0;
    info->default_index = 0;
    info->flags |= PREF_FLAG_ELEMENT_MODE;
    return true;
}

void create_user_entry(pref_node *node) {
    if (pref_item_info *info = get_object_info(node))
        info->user_value = empty_value_of_type(info->type);
}

void call_children(pref_node *node, bool write) {
    pref_item_info *info = get_object_info(node);
    if (!info)
        return;
    bool any_kept = false;
    for (const auto &child : node->children) {
        pref_item_info &ci = child->info;
        // The tree-only mark passes down from the parent. Setting it replaces all the child's
        // flags, including those left by an earlier pass; without it, just the mark is taken off.
        if (info->flags & PREF_FLAG_TREE_ONLY)
            ci.flags = PREF_FLAG_TREE_ONLY;
        else
            ci.flags &= ~PREF_FLAG_TREE_ONLY;
        if (write) {
            if (ci.write_handler)
                ci.write_handler(child.get());
            // Read after the handler has run, since the handler decides whether the child's value
            // stays in the user's file.
            if (ci.flags & PREF_FLAG_KEPT)
                any_kept = true;
        } else {
            if (ci.read_handler)
                ci.read_handler(child.get());
            ci.flags &= ~PREF_FLAG_TREE_ONLY;
        }
    }
    if (!write)
        return;

    if (any_kept)
        info->flags |= PREF_FLAG_KEPT;
    else
        info->flags &= ~PREF_FLAG_KEPT;
    const bool is_root = node->parent == nullptr;
    // The children have finished by now, so containers are settled from the bottom up. In element
    // mode both calls act on the current element, and the removal is skipped when there is no user
    // value to remove it from. A root is not removed, even when nothing was kept.
    if (any_kept)
        put_pref(node);
    else if (!is_root && (info->user_value || !in_element_mode(info)))
        // Also when the node's own cell is empty (a pass that restored defaults emptied it):
        // whatever the parent still holds under this key now equals the defaults.
        del_pref(node);
}

pref_node *get_tree_ref(pref_node *tree, std::string_view key) {
    if (!tree)
        return nullptr;
    if (tree->info.key == key)
        return tree;
    for (const auto &child : tree->children)
        if (pref_node *found = get_tree_ref(child.get(), key))
            return found;
    return nullptr;
}

void read_global_data(pref_node *node) {
    if (get_pref(node))
        call_children(node, false);
}
// There is no get_pref here: the walk works on the cells and flags that earlier calls left in the
// node.
void write_global_data(pref_node *node) {
    call_children(node, true);
}
void read_acctable_data(pref_node *node) {
    read_global_data(node);
}
void write_acctable_data(pref_node *node) {
    write_global_data(node);
}
