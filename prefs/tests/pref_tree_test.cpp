// The tree walker on a small tree of its own, with leaf handlers that follow the scalar write
// rule against a map of "current settings" standing in for the driver.
#include "qd_pref_sections.h"
#include "qd_pref_tree.h"

#include "pref_test_print.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

// Real walker functions run over a small tree whose handlers read from and write to global maps
// instead of a driver. A load gives the root a user dictionary and calls its read handler, which
// descends to the leaves; a save calls the write handler, where number leaves weigh the current
// setting against the user's and the default value. The maps are keyed by node key and shared by
// handlers and tests, so the fixture resets them before each tree test. The element mode tests use
// no handlers and call the get, put and delete functions directly.
std::map<std::string, int> g_current;   // the settings a write pass finds
std::map<std::string, int> g_read;      // what read handlers took from the files
std::map<std::string, uint32_t> g_seen; // a node's flags while its handler ran

void read_leaf(pref_node *node) {
    // Recorded before get_pref runs, because get_pref sets the user-value mark itself. The entry
    // shows the flags as the walker left them.
    g_seen[node->info.key] = node->info.flags;
    // A key found in neither file, or one that holds no number, leaves no entry in g_read, and
    // tests can check for that absence.
    if (const Value *v = get_pref(node))
        if (const Number *n = v->as<Number>())
            g_read[node->info.key] = n->get<int>();
}

void write_leaf(pref_node *node) {
    // The map's index operator creates a missing key with 0, so every number leaf in the tree
    // needs its setting in g_current, or a save sees 0 as the current value.
    put_scalar_pref(node, Number(int32_t{g_current[node->info.key]}));
}

void write_always(pref_node *node) {
    node->info.user_value = Value("1.0");
    put_pref(node);
    // The handler sets the kept mark by hand because it skips put_scalar_pref and so makes no
    // comparison with the default.
    node->info.flags |= PREF_FLAG_KEPT;
}

// Notes the flags and leaves the visit of the children to the real section reader.
void read_section(pref_node *node) {
    g_seen[node->info.key] = node->info.flags;
    read_global_data(node);
}

void read_root(pref_node *node) {
    // The second argument picks the pass: false runs the children's read handlers, true their
    // write handlers.
    call_children(node, false);
}
void write_root(pref_node *node) {
    call_children(node, true);
}

// Root: "Section" {A, B}, "Other" {C}, "Version".
pref_tree make_tree() {
    // The write handler comes before the read handler in the argument list. Both have the same
    // signature, so the compiler does not catch a swap.
    pref_tree root = create_tree_object(PREF_TYPE_DICTIONARY, "Root", write_root, read_root, 0);
    pref_node *section =
        add_tree_child(root.get(), create_tree_object(PREF_TYPE_DICTIONARY, "Section",
                                                      write_global_data, read_section, 0));
    // Leaf keys have to be unique across the whole tree, since the maps record a key without its
    // parent.
    add_tree_child(section, create_tree_object(PREF_TYPE_NUMBER, "A", write_leaf, read_leaf, 0));
    add_tree_child(section, create_tree_object(PREF_TYPE_NUMBER, "B", write_leaf, read_leaf, 0));
    pref_node *other =
        add_tree_child(root.get(), create_tree_object(PREF_TYPE_DICTIONARY, "Other",
                                                      write_global_data, read_section, 0));
    add_tree_child(other, create_tree_object(PREF_TYPE_NUMBER, "C", write_leaf, read_leaf, 0));
    // With no read handler, a load passes this node by. It has to stay the last child, because one
    // test removes it with pop_back.
    add_tree_child(root.get(),
                   create_tree_object(PREF_TYPE_STRING, "Version", write_always, nullptr, 0));
    return root;
}

// These numbers equal the settings that SetUp puts in g_current, so a save without further changes
// is an all-default save.
Dictionary defaults() {
    return Dictionary{{"Section", Dictionary{{"A", 1}, {"B", 2}}},
                      {"Other", Dictionary{{"C", 3}}},
                      {"Version", "1.0"}};
}

class PrefTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_current = {{"A", 1}, {"B", 2}, {"C", 3}};
        g_read.clear();
        g_seen.clear();
        tree = make_tree();
        tree->info.default_value = defaults();
    }
    // No value means there is no user file, while an empty dictionary means a file without keys;
    // only the second sets the user-value flag on the root.
    void load(std::optional<Dictionary> user) {
        tree->info.user_value.reset();
        // Value and flags are cleared together so that marks from an earlier pass, such as
        // user-created, do not leak into this one.
        tree->info.flags = 0;
        if (user) {
            tree->info.user_value = *user;
            tree->info.flags |= PREF_FLAG_USER_VALUE;
        }
        tree->info.read_handler(tree.get());
    }
    void save() { tree->info.write_handler(tree.get()); }
    // Valid once the root holds a user dictionary, which is so after a load with one or after a
    // save.
    const Dictionary &user() { return *tree->info.user_value->as<Dictionary>(); }

    pref_tree tree;
};

TEST_F(PrefTreeTest, ReadTakesUserValuesOverDefaults) {
    load(Dictionary{{"Section", Dictionary{{"B", 20}}}});
    // A is missing from the user's section and C's whole section is missing, so both come from the
    // defaults; B is in both files and the user's 20 wins over 2.
    EXPECT_EQ(g_read, (std::map<std::string, int>{{"A", 1}, {"B", 20}, {"C", 3}}));
}

TEST_F(PrefTreeTest, UserFileMissingASectionGetsItFromTheDefaults) {
    load(Dictionary{{"Section", Dictionary{{"A", 10}}}});
    EXPECT_EQ(g_read["C"], 3);
}

TEST_F(PrefTreeTest, RestoringDefaultsIgnoresTheUserFile) {
    load(Dictionary{{"Section", Dictionary{{"A", 10}}}});
    pref_node *a = get_tree_ref(tree.get(), "A");
    {
        // While the scope object lives, get_pref looks at the defaults alone and also empties the
        // node's user value.
        restoring_defaults_scope scope;
        const Value *v = get_pref(a);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, Value(1));
        EXPECT_FALSE(a->info.user_value);
    }
    EXPECT_FALSE(restoring_defaults());
    // The user's 10 is found again because it still sits in the parent's dictionary; the scope
    // changed what the leaf held, not what the section stores.
    EXPECT_EQ(*get_pref(a), Value(10));
}

TEST_F(PrefTreeTest, GetPrefGivesNothingWhenNeitherFileHasTheKey) {
    // The defaults lack "Section" as well, so neither side can supply it.
    tree->info.default_value = Dictionary{{"Other", Dictionary{}}};
    load(Dictionary{});
    pref_node *section = get_tree_ref(tree.get(), "Section");
    EXPECT_EQ(get_pref(section), nullptr);
    EXPECT_EQ(get_pref(tree.get()), nullptr) << "the root has no parent to look in";
    EXPECT_FALSE(g_read.count("A")) << "children of a missing collection are not visited";
}

TEST_F(PrefTreeTest, AllDefaultSaveKeepsOnlyTheAlwaysWrittenValue) {
    load(Dictionary{{"Section", Dictionary{{"A", 10}}}, {"Other", Dictionary{{"C", 30}}}});
    save();
    // The settings are A 1 and C 3, both defaults, and neither matches the user's 10 and 30. Both
    // leaves are deleted, and the two emptied sections follow.
    EXPECT_EQ(user(), (Dictionary{{"Version", "1.0"}}));
}

TEST_F(PrefTreeTest, OneChangedValueStoresExactlyOneKeyPath) {
    load(std::nullopt);
    g_current["B"] = 7;
    save();
    EXPECT_EQ(user(), (Dictionary{{"Section", Dictionary{{"B", 7}}}, {"Version", "1.0"}}));
    // There was no user dictionary to start with, so the save had to make one and mark it as its
    // own.
    EXPECT_TRUE(tree->info.flags & PREF_FLAG_USER_CREATED);
    // A second save of the same settings gives the same dictionary.
    save();
    EXPECT_EQ(user(), (Dictionary{{"Section", Dictionary{{"B", 7}}}, {"Version", "1.0"}}));
}

// The comparison with the user's value counts before the one with the default. C is 3 in all three
// places, so the entry stays although the default alone would give the same setting.
TEST_F(PrefTreeTest, UserValueEqualToTheCurrentSettingIsKeptEvenWhenItEqualsTheDefault) {
    load(Dictionary{{"Other", Dictionary{{"C", 3}}}});
    save();
    EXPECT_EQ(user(), (Dictionary{{"Other", Dictionary{{"C", 3}}}, {"Version", "1.0"}}));
}

TEST_F(PrefTreeTest, SaveKeepsUnchangedUserValuesAndDropsDefaultOnes) {
    load(Dictionary{{"Section", Dictionary{{"A", 10}, {"B", 20}}}});
    g_current["A"] = 10; // as the user's file says
    g_current["B"] = 2;  // back to the default
    save();
    // A still equals the user's 10 and is kept. B is now 2, which is not the user's 20 but is the
    // default, so it is deleted.
    EXPECT_EQ(user(), (Dictionary{{"Section", Dictionary{{"A", 10}}}, {"Version", "1.0"}}));
}

TEST_F(PrefTreeTest, RootIsNotRemovedWhenNothingIsKept) {
    tree->children.pop_back(); // no "Version"
    load(Dictionary{{"Section", Dictionary{{"A", 10}}}});
    save();
    // Sections without kept children are deleted, but the root must keep an empty dictionary, or
    // there would be nothing to hand on as the user's preferences.
    ASSERT_TRUE(tree->info.user_value);
    EXPECT_EQ(user(), Dictionary{});
}

TEST_F(PrefTreeTest, SaveAfterRestoringRemovesValuesThatNowEqualTheDefaults) {
    load(Dictionary{{"Section", Dictionary{{"A", 10}}}, {"Other", Dictionary{{"C", 30}}}});
    pref_node *section = get_tree_ref(tree.get(), "Section");
    {
        restoring_defaults_scope scope;
        // Rereads this one section from the defaults. A is 1 in g_current, as it would be once the
        // default had been applied.
        section->info.read_handler(section);
    }
    g_current["C"] = 30; // "Other" still differs and keeps the root's dictionary alive
    save();
    // The 10 from the user's file must not come back: the setting equals the default, so the key
    // and its section are gone.
    EXPECT_EQ(user(), (Dictionary{{"Other", Dictionary{{"C", 30}}}, {"Version", "1.0"}}));
}

TEST_F(PrefTreeTest, TreeOnlyMarkIsCopiedToChildrenExactlyAndClearedAfterRead) {
    load(Dictionary{{"Section", Dictionary{{"A", 10}}}});
    pref_node *section = get_tree_ref(tree.get(), "Section");
    pref_node *a = get_tree_ref(tree.get(), "A");
    // Leftover marks are planted on the child to show that the walker replaces its flags instead
    // of adding to them.
    a->info.flags |= PREF_FLAG_KEPT | PREF_FLAG_ELEMENT_MODE;
    section->info.flags |= PREF_FLAG_TREE_ONLY;
    call_children(section, false);
    EXPECT_EQ(g_seen["A"], PREF_FLAG_TREE_ONLY) << "the child's other marks are cleared";
    // The mark lasts for the handler call alone; left in place, it would still be there in a later
    // pass.
    EXPECT_EQ(a->info.flags & PREF_FLAG_TREE_ONLY, 0u);
    EXPECT_TRUE(a->info.flags & PREF_FLAG_USER_VALUE) << "get_pref marked it again";

    // A parent without the mark clears it on the child before its handler runs.
    section->info.flags &= ~PREF_FLAG_TREE_ONLY;
    a->info.flags |= PREF_FLAG_TREE_ONLY;
    call_children(section, false);
    EXPECT_EQ(g_seen["A"] & PREF_FLAG_TREE_ONLY, 0u);
}

TEST_F(PrefTreeTest, PutPrefGivesAParentWithoutValueAFreshContainer) {
    load(std::nullopt);
    pref_node *a = get_tree_ref(tree.get(), "A");
    pref_node *section = a->parent;
    // The case under test needs a parent without a value, which a load without a user file
    // provides.
    ASSERT_FALSE(section->info.user_value);
    a->info.user_value = Value(5);
    put_pref(a);
    // The new value is stored in the parent as well as in the node, and the parent's dictionary is
    // made on the way.
    EXPECT_EQ(section->info.user_value, Value(Dictionary{{"A", 5}}));
    EXPECT_TRUE(section->info.flags & PREF_FLAG_USER_CREATED);
    EXPECT_EQ(a->info.flags & (PREF_FLAG_USER_VALUE | PREF_FLAG_USER_CREATED),
              PREF_FLAG_USER_VALUE | PREF_FLAG_USER_CREATED);

    // Set by hand so that the check after the deletion can show del_pref clearing it.
    a->info.flags |= PREF_FLAG_KEPT;
    del_pref(a);
    // Deleting the last key leaves an empty dictionary behind; del_pref does not remove the
    // parent.
    EXPECT_EQ(section->info.user_value, Value(Dictionary{}));
    EXPECT_FALSE(a->info.user_value);
    EXPECT_EQ(a->info.flags & (PREF_FLAG_USER_VALUE | PREF_FLAG_USER_CREATED | PREF_FLAG_KEPT), 0u);
}

TEST_F(PrefTreeTest, PutPrefReplacesAParentValueOfTheWrongKind) {
    load(Dictionary{{"Section", Array{1, 2}}});
    pref_node *a = get_tree_ref(tree.get(), "A");
    // The unusable user value is treated like an absent one, so the default 1 is read.
    EXPECT_EQ(g_read["A"], 1) << "an array where a dictionary belongs holds no keys";
    a->info.user_value = Value(5);
    put_pref(a);
    EXPECT_EQ(a->parent->info.user_value, Value(Dictionary{{"A", 5}}));
}

TEST_F(PrefTreeTest, CreateUserEntryMakesAnEmptyValueOfTheDeclaredType) {
    const std::pair<int32_t, Value> cases[] = {
        {PREF_TYPE_DICTIONARY, Dictionary{}},
        {PREF_TYPE_ARRAY, Array{}},
        {PREF_TYPE_STRING, ""},
        {PREF_TYPE_NUMBER, 0},
        {PREF_TYPE_BOOLEAN, false},
    };
    for (const auto &[type, expected] : cases) {
        pref_tree node = create_tree_object(type, "k", nullptr, nullptr, 0);
        // An old value of another type shows that the entry is replaced, not kept when something
        // is already there.
        node->info.user_value = Value("old");
        create_user_entry(node.get());
        EXPECT_EQ(node->info.user_value, expected) << "type " << type;
    }
}

// Element mode: a collection node whose children address one element at a time.
class ElementModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = create_tree_object(PREF_TYPE_DICTIONARY, "Root", nullptr, nullptr, 0);
        sets = add_tree_child(
            root.get(), create_tree_object(PREF_TYPE_DICTIONARY, "Sets", nullptr, nullptr, 0));
        name =
            add_tree_child(sets, create_tree_object(PREF_TYPE_STRING, "Name", nullptr, nullptr, 0));
        root->info.default_value =
            Dictionary{{"Sets", Dictionary{{"Default", Dictionary{{"Name", "d"}}}}}};
        // "Two" stands before "One" so that dictionary order and alphabetical order differ.
        root->info.user_value =
            Dictionary{{"Sets", Dictionary{{"Two", Dictionary{{"Name", "t"}}},
                                           {"One", Dictionary{{"Name", "o"}}}}}};
        // The flag has to be set by hand, since no load runs here; without it the user's sets are
        // not looked at.
        root->info.flags = PREF_FLAG_USER_VALUE;
    }
    pref_tree root;
    pref_node *sets = nullptr;
    pref_node *name = nullptr;
};

TEST_F(ElementModeTest, SetupArraysFillsElementsInDictionaryOrder) {
    ASSERT_TRUE(setup_arrays(sets));
    const pref_item_info &info = sets->info;
    EXPECT_TRUE(info.flags & PREF_FLAG_ELEMENT_MODE);
    EXPECT_EQ(info.user_keys, (std::vector<std::string>{"Two", "One"}));
    EXPECT_EQ(info.user_count, 2);
    EXPECT_EQ(info.default_keys, std::vector<std::string>{"Default"});
    EXPECT_EQ(info.default_count, 1);

    // The index chooses the element that children read from. At 1 that is "One", so the name is
    // "o", while the default side stays at its own element.
    sets->info.user_index = 1;
    EXPECT_EQ(*get_pref(name), Value("o"));
    // The default is filled in even when the user's value is the one returned.
    EXPECT_EQ(name->info.default_value, Value("d"));
}

TEST_F(ElementModeTest, SetupArraysWithoutUserValueLeavesNoUserElements) {
    // The user dictionary is still in place; clearing the flag alone is enough to hide it.
    root->info.flags = 0;
    ASSERT_TRUE(setup_arrays(sets));
    EXPECT_EQ(sets->info.user_count, 0);
    EXPECT_TRUE(sets->info.user_values.empty());
    EXPECT_EQ(*get_pref(name), Value("d"));
}

TEST_F(ElementModeTest, SetupArraysOfAnArrayGivesItsValues) {
    root->info.user_value = Dictionary{{"Sets", Array{1, 2, 3}}};
    ASSERT_TRUE(setup_arrays(sets));
    EXPECT_EQ(sets->info.user_count, 3);
    // Array elements have no keys, so they are addressed by index alone and the key list stays
    // empty.
    EXPECT_TRUE(sets->info.user_keys.empty());
    EXPECT_EQ(sets->info.user_values[2], Value(3));
}

TEST_F(ElementModeTest, SetupArraysFailsWithoutAValue) {
    root->info.default_value = Dictionary{};
    root->info.user_value = Dictionary{};
    EXPECT_FALSE(setup_arrays(sets));
    // A failed setup must leave the node in normal mode, or later puts and deletes would address
    // elements that do not exist.
    EXPECT_FALSE(sets->info.flags & PREF_FLAG_ELEMENT_MODE);
}

TEST_F(ElementModeTest, ChildPutGoesIntoTheCurrentElementAndElementPutIntoTheNode) {
    ASSERT_TRUE(setup_arrays(sets));
    sets->info.user_index = 0;
    get_pref(name);
    name->info.user_value = Value("changed");
    put_pref(name);
    // The change has reached the element list and no further. It takes a put of the element and
    // then one of the whole collection to carry it up to the root.
    EXPECT_EQ(sets->info.user_values[0], Value(Dictionary{{"Name", "changed"}}));

    put_pref(sets); // element mode: the element under its key into the node's dictionary
    EXPECT_EQ(*sets->info.user_value->as<Dictionary>()->find("Two"),
              Value(Dictionary{{"Name", "changed"}}));

    put_top_pref(sets); // the whole collection into the root
    EXPECT_TRUE(sets->info.flags & PREF_FLAG_ELEMENT_MODE) << "put back as it was";
    const Dictionary *stored = root->info.user_value->as<Dictionary>()->find_as<Dictionary>("Sets");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored->find("Two"), Value(Dictionary{{"Name", "changed"}}));
}

TEST_F(ElementModeTest, ElementDeleteRemovesOnlyThatKeyAndTopDeleteTheCollection) {
    ASSERT_TRUE(setup_arrays(sets));
    sets->info.user_index = 1;
    del_pref(sets);
    EXPECT_EQ(sets->info.user_value, Value(Dictionary{{"Two", Dictionary{{"Name", "t"}}}}));
    // The slot is blanked instead of erased, so the positions of the other elements do not shift
    // during a pass.
    EXPECT_EQ(sets->info.user_keys[1], "");

    // Takes the collection itself out of the root, whereas the call above removed one key inside
    // it.
    del_top_pref(sets);
    EXPECT_FALSE(root->info.user_value->as<Dictionary>()->contains("Sets"));
    EXPECT_FALSE(sets->info.user_value);
}

TEST(PrefTreeRefTest, FindsTheFirstNodeDepthFirstInChildOrder) {
    pref_tree root = create_tree_object(PREF_TYPE_DICTIONARY, "Root", nullptr, nullptr, 0);
    pref_node *first = add_tree_child(
        root.get(), create_tree_object(PREF_TYPE_DICTIONARY, "First", nullptr, nullptr, 0));
    pref_node *deep = add_tree_child(
        first, create_tree_object(PREF_TYPE_DICTIONARY, "Buttons", nullptr, nullptr, 0));
    add_tree_child(root.get(),
                   create_tree_object(PREF_TYPE_DICTIONARY, "Buttons", nullptr, nullptr, 0));
    // The deeper "Buttons" wins over the one directly under the root, because the subtree of
    // "First" is searched before its next sibling.
    EXPECT_EQ(get_tree_ref(root.get(), "Buttons"), deep);
    EXPECT_EQ(get_tree_ref(root.get(), "Root"), root.get());
    EXPECT_EQ(get_tree_ref(root.get(), "Nope"), nullptr);
    // A null root gives null, the same answer as an unknown key.
    EXPECT_EQ(get_tree_ref(nullptr, "Root"), nullptr);
}

} // namespace
