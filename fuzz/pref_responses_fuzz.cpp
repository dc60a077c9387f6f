// The response-entry converters, given anything:
//   - any property list as the button dictionaries of the default and the user's file,
//     converted into response blocks and those blocks back into entries;
//   - any bytes as the driver's response set, converted into entries.
// No crash, no leak, no read or write outside a buffer, and every block the builder closes
// validates.
#include "pref_recipe.h"
#include "qd_pref_file.h"
#include "qd_pref_messages.h"
#include "qd_pref_responses.h"
#include "qd_preferences.h"
#include "qd_transfer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using namespace qd::prefs_fuzz;

// A "ButtonData" node with every button, over the two files' button dictionaries.
struct ButtonTree {
    pref_tree root =
        create_tree_object(PREF_TYPE_DICTIONARY, QD_PREF_DATA_KEY, nullptr, nullptr, 0);
    pref_node *buttons = add_tree_child(
        root.get(), create_tree_object(PREF_TYPE_DICTIONARY, "ButtonData", nullptr, nullptr, 0));
    buttons_work_data work;

    ButtonTree(Value defaults, Value user) {
        for (const auto &row : but_key_table)
            add_tree_child(buttons, create_tree_object(PREF_TYPE_DICTIONARY, row.key,
                                                       write_a_button_data, read_a_button_data, 0));
        buttons->info.work_data = &work;
        root->info.default_value = button_data(std::move(defaults));
        root->info.user_value = button_data(std::move(user));
        root->info.flags = PREF_FLAG_USER_VALUE;
    }

    // {"ButtonData": buttons}, moved in: an initializer list would copy the whole tree.
    static Dictionary button_data(Value buttons) {
        Dictionary dict;
        dict.set("ButtonData", std::move(buttons));
        return dict;
    }

    // The read pass: every button's blocks, back to back, or nothing when they do not fit.
    std::vector<uint8_t> blocks() {
        // One buffer for every input: a fresh megabyte each time cost more than the pass.
        static std::vector<uint8_t> buffer(1 << 20);
        qdtransfer_block request{};
        QDTransferStart(&request, buffer.data(), static_cast<uint32_t>(buffer.size()));
        work = {};
        work.request = &request;
        if (get_pref(buttons))
            call_children(buttons, false);
        work = {};
        const uint32_t length = QDTransferEnd(&request);
        uint32_t payload_length = 0;
        const uint8_t *payload = length <= buffer.size()
                                     ? QDTransferValidate(buffer.data(), length, &payload_length)
                                     : nullptr;
        if (length <= buffer.size() && !payload)
            std::abort(); // the builder closed a block it cannot validate
        return payload ? std::vector<uint8_t>(payload, payload + payload_length)
                       : std::vector<uint8_t>();
    }

    // The write pass against a response set, as write_buttons_data runs it.
    void write(const uint8_t *set, std::size_t length) {
        buttons->info.flags |= PREF_FLAG_TREE_ONLY;
        if (get_pref(buttons))
            call_children(buttons, false);
        buttons->info.flags &= ~PREF_FLAG_TREE_ONLY;
        work = {};
        work.set = set;
        work.set_length = static_cast<uint32_t>(length);
        call_children(buttons, true);
        work = {};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Thousands of inputs would print thousands of lines of what they got wrong.
    pref_messages_muted quiet;
    // The first byte picks the kind: three in four go from entries to blocks and back.
    if (data[0] % 4 != 3) {
        Recipe recipe(rest);
        Value defaults = recipe.node(0), user = recipe.node(0);
        ButtonTree tree(std::move(defaults), std::move(user));
        const std::vector<uint8_t> set = tree.blocks();
        tree.write(set.data(), set.size());
    } else {
        Recipe recipe(rest.substr(0, std::min<std::size_t>(rest.size(), 64)));
        ButtonTree tree(recipe.node(0), Dictionary{});
        tree.write(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
    }
    return 0;
}
