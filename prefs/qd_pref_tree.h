// The preference tree: one node per key of the "QDPrefData" hierarchy. Each node carries the
// node record below (its key, declared type, the values it found in the default file and in
// the user's file, and its two handlers). A read pass walks the tree from the top, pulling
// every value out of the two files and into the driver; a write pass walks it again, fetching
// every setting back and keeping in the user's dictionary only what differs from the default.
//
// The walker never iterates the entries of a collection itself: element handlers (application
// sets, modifier entries) set the indices and call call_children once per element.
#pragma once

#include "qd_plist.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Declared value types of the nodes.
enum : int32_t {
    PREF_TYPE_DICTIONARY = 0,
    PREF_TYPE_ARRAY = 1,
    PREF_TYPE_STRING = 2,
    PREF_TYPE_NUMBER = 3,
    PREF_TYPE_BOOLEAN = 4, // the scrolling switches; create_user_entry gives false
};

// Node flags.
enum : uint32_t {
    PREF_FLAG_USER_VALUE = 0x01,      // the user's file holds a value for this node
    PREF_FLAG_USER_CREATED = 0x02,    // a user container was created for this node in this pass
    PREF_FLAG_HAS_DEFAULT_SET = 0x04, // "ApplicationSetData": the user has a set "Default"
    PREF_FLAG_ELEMENT_MODE = 0x08,    // children address the element at the current index
    PREF_FLAG_KEPT = 0x10,            // after a write handler: the user's file keeps a value
    PREF_FLAG_TREE_ONLY = 0x20,       // read handlers fill the tree but make no driver call
};

struct pref_node;
using pref_handler = void (*)(pref_node *node);

// The node record.
struct pref_item_info {
    std::string key;
    int32_t type = PREF_TYPE_DICTIONARY;
    std::optional<qd::cf::Value> default_value; // the node's value in the default file
    std::optional<qd::cf::Value> user_value;    // the node's value in the user's file
    // Element mode: the elements of the two values (keys only for dictionaries).
    std::vector<qd::cf::Value> default_values, user_values;
    std::vector<std::string> default_keys, user_keys;
    int32_t default_index = 0, user_index = 0;
    int32_t default_count = 0, user_count = 0;
    pref_handler write_handler = nullptr, read_handler = nullptr;
    // Scratch record a handler sets up for its children; valid only during the walk.
    void *work_data = nullptr;
    uint32_t flags = 0;
};

struct pref_node {
    pref_item_info info;
    pref_node *parent = nullptr;
    std::vector<std::unique_ptr<pref_node>> children;
};

// The tree owns every node through its root.
using pref_tree = std::unique_ptr<pref_node>;

// Allocates a node with empty cells and arrays.
pref_tree create_tree_object(int32_t type, std::string key, pref_handler write_handler,
                             pref_handler read_handler, uint32_t initial_flags);
// Appends child to parent (children are walked in the order they were added) and returns it.
pref_node *add_tree_child(pref_node *parent, pref_tree child);

pref_item_info *get_object_info(pref_node *node);
// The node's record and its parent's (null for the root).
struct pref_info_pointers {
    pref_item_info *info = nullptr;
    pref_item_info *parent = nullptr;
};
pref_info_pointers setup_info_pointers(pref_node *node);

// While set, every read ignores the user's file (restoring factory settings).
bool restoring_defaults();
void set_restoring_defaults(bool on);
class restoring_defaults_scope {
public:
    restoring_defaults_scope() : saved_(restoring_defaults()) { set_restoring_defaults(true); }
    ~restoring_defaults_scope() { set_restoring_defaults(saved_); }
    restoring_defaults_scope(const restoring_defaults_scope &) = delete;
    restoring_defaults_scope &operator=(const restoring_defaults_scope &) = delete;

private:
    bool saved_;
};

// The node's effective value (the user's when there is one and defaults are not being
// restored, else the default), fetched from the parent's cells; null when neither file has it.
const qd::cf::Value *get_pref(pref_node *node);
// Stores the node's user value in its parent's user container (element mode: the current user
// element into the node's own dictionary).
void put_pref(pref_node *node);
// Removes the node's value from its parent (element mode: the current element from the node).
void del_pref(pref_node *node);
// put_pref / del_pref with element mode off, so that a collection stores or removes itself.
void put_top_pref(pref_node *node);
void del_top_pref(pref_node *node);
// get_pref, then fills the element arrays from the two values and sets element mode. False
// when neither file has a value.
bool setup_arrays(pref_node *node);
// Replaces the user value by an empty value of the node's declared type.
void create_user_entry(pref_node *node);
// Runs the children's read or write handlers in order; in write mode it then keeps or removes
// the node's own value according to what the children kept.
void call_children(pref_node *node, bool write);
// The first node, depth first in child order, whose key equals key; null when there is none.
pref_node *get_tree_ref(pref_node *tree, std::string_view key);

// The user / default element at the node's current index, or null.
qd::cf::Value *current_user_element(pref_item_info *info);
const qd::cf::Value *current_default_element(const pref_item_info *info);

// The handlers of the plain container nodes ("SystemWideData", "AccelerationTableData"):
// fetch the value and, when there is one, walk the children; write: walk the children.
void read_global_data(pref_node *node);
void write_global_data(pref_node *node);
void read_acctable_data(pref_node *node);
void write_acctable_data(pref_node *node);
