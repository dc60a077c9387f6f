// The user's preference file and the response-entry converters, given anything:
//   - any bytes as the user's file, or any property list under "QDPrefData", loaded over the
//     default file into a real simulated driver and saved again;
//   - any property list as the button dictionaries of the default and the user's file,
//     converted into response blocks and those blocks back into entries;
//   - any bytes as the driver's response set, converted into entries.
// No crash, no leak, no read or write outside a buffer.
#include "pref_default_bundle.h"
#include "qd_driver_api.h"
#include "qd_driver_in_process.h"
#include "qd_plist_file.h"
#include "qd_pref_file.h"
#include "qd_pref_messages.h"
#include "qd_pref_responses.h"
#include "qd_preferences.h"
#include "qd_transfer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::NumberType;
using qd::cf::Value;

// The words the store looks for, so that generated trees reach past the first lookup.
const char *const kWords[] = {"ApplicationSetData",
                              "SystemWideData",
                              "GlobalButtonData",
                              "ButtonData",
                              "ScrollingData",
                              "ApplicationName",
                              "AccelerationData",
                              "AccelerationTableData",
                              "ChordingSpeedData",
                              "PrefVersion",
                              "3.1.0",
                              "3.0.0",
                              "Default",
                              "No modifiers",
                              "ButtonLabel",
                              "ResponseFlags",
                              "Response",
                              "StandardResponse",
                              "MenuResponse",
                              "LaunchURL",
                              "Keystrokes",
                              "MoreClicks",
                              "LaunchFile",
                              "PasteText",
                              "Modifiers",
                              "ClickID",
                              "Double",
                              "Drag",
                              "ScrollSpeed",
                              "ClockWiseIsUp",
                              "SwapScrollAxis",
                              "Thresholds",
                              "MultiplierRows",
                              "Tball2AccelLevel",
                              "Mouse4AccelLevel",
                              "Tball8AccelLevel",
                              "EnhAccelLevel",
                              "NormAccelTable",
                              "Tball2AccelTable",
                              "Mouse8AccelTable",
                              "LeftButton",
                              "RightButton",
                              "B3Button",
                              "ChordButton",
                              "WheelButton",
                              "ButtonID_6",
                              "ButtonID_16",
                              "PresetButton1",
                              "PresetButton4",
                              "None",
                              "Global",
                              "Click",
                              "RightClick",
                              "DoubleClick",
                              "ApplicationMenu",
                              "MouseScroll",
                              "ScrollUp",
                              "HomePage",
                              "ToggleHorzScroll",
                              "DoNothing",
                              "MiddleClick",
                              "Button5Click",
                              "Shift+Cmd+Q",
                              "F5",
                              "Option+Page Down",
                              "Ctrl+Shift",
                              "Cmd+[",
                              "http://x.example/",
                              ""};

// Random bytes rarely make a property list, so most inputs are read as a recipe for a tree:
// one byte picks the node, the next bytes its words, text or value.
class Recipe {
public:
    explicit Recipe(std::string_view bytes) : bytes_(bytes) {}

    Value node(int depth) {
        const uint8_t op = next();
        switch (depth > 8 ? op % 6 : op % 8) {
        case 0:
        case 1:
            return std::string(word());
        case 2:
            return text();
        case 3:
            return (next() & 1) != 0;
        case 4:
            return Number::of_type(static_cast<NumberType>(1 + next() % 16),
                                   static_cast<int64_t>(wide()));
        case 5: {
            const std::string bytes = text();
            return qd::cf::Data(bytes.begin(), bytes.end());
        }
        case 6:
            return dictionary(depth);
        default: {
            Array array;
            for (int n = next() % 6; n > 0 && !done(); --n)
                array.push_back(node(depth + 1));
            return array;
        }
        }
    }
    Dictionary dictionary(int depth) {
        Dictionary dict;
        for (int n = next() % 7; n > 0 && !done(); --n) {
            std::string key = (next() % 4) != 0 ? std::string(word()) : text();
            dict.set(std::move(key), node(depth + 1));
        }
        return dict;
    }

private:
    bool done() const { return at_ >= bytes_.size(); }
    uint8_t next() { return done() ? 0 : static_cast<uint8_t>(bytes_[at_++]); }
    uint64_t wide() {
        uint64_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | next();
        return (next() & 1) != 0 ? ~v : v;
    }
    std::string_view word() { return kWords[next() % std::size(kWords)]; }
    std::string text() {
        const std::size_t n = std::min<std::size_t>(next() % 40, bytes_.size() - at_);
        std::string t(bytes_.substr(at_, n));
        at_ += n;
        return t;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
};

// A throwaway HOME and root, the default file beside a stand-in agent bundle.
struct Environment {
    std::string dir;
    std::string user_file;
};
std::unique_ptr<Environment> g_env;

void tear_down() {
    DisconnectFromDriver();
    if (g_env) {
        std::error_code ignored;
        std::filesystem::remove_all(g_env->dir, ignored);
        g_env.reset();
    }
}

// The reader and writer proper, on a tree of their own: the session start's clean state and
// legacy check around them cost a hundred more round trips and see nothing of the file.
// Each input starts from a fresh driver, so that what it does depends on it alone (and a
// crash reproduces from the input by itself), and leaves nothing cached behind: an input that
// frees what it allocates is not run a second time to look for leaks.
void load_and_save() {
    qd::cf::reset_preferences_cache();
    qd::driver::use_in_process_driver();
    if (!ConnectToDriver())
        std::abort();
    {
        pref_tree tree = create_pref_tree();
        read_plist_prefs(tree.get());
        write_plist_prefs(tree.get());
    }
    qd::cf::reset_preferences_cache();
}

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
        root->info.default_value = Dictionary{{"ButtonData", std::move(defaults)}};
        root->info.user_value = Dictionary{{"ButtonData", std::move(user)}};
        root->info.flags = PREF_FLAG_USER_VALUE;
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

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // In memory where the system has it: every save syncs the user's file to its disk.
    char in_memory[] = "/dev/shm/qd-prefs-fuzz-XXXXXX", on_disk[] = "/tmp/qd-prefs-fuzz-XXXXXX";
    const char *dir = mkdtemp(in_memory);
    if (!dir && !(dir = mkdtemp(on_disk)))
        std::abort();
    g_env = std::make_unique<Environment>(Environment{dir, {}});
    const std::string home = g_env->dir + "/home", root = g_env->dir + "/root";
    std::filesystem::create_directories(home + "/Library/Preferences");
    std::filesystem::create_directories(root);
    setenv("HOME", home.c_str(), 1);
    setenv("QD_ROOT", root.c_str(), 1);
    std::string error;
    const std::string bundle = qd::prefs_test::install_default_prefs_bundle(g_env->dir, &error);
    if (bundle.empty()) {
        std::fprintf(stderr, "cannot install the default file: %s\n", error.c_str());
        std::abort();
    }
    set_pref_bundle_path(bundle);
    g_env->user_file = qd::cf::preferences_file_path(
        {QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any});
    // The driver's own state in this process: the same decoder as the daemon's, without a
    // socket round trip per request.
    qd::driver::use_in_process_driver();
    if (!ConnectToDriver())
        std::abort();
    std::atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Thousands of inputs would print thousands of lines of what they got wrong.
    pref_messages_muted quiet;
    // A whole load and save takes some hundred driver round trips (about 0.1 s here), the
    // converters alone a fraction of a millisecond: at most one input in sixteen goes to the
    // driver (the first byte picks the kind; 0 is the commonest byte and stays in-process).
    const int mode = data[0] % 32;
    if (mode < 22) {
        Recipe recipe(rest);
        Value defaults = recipe.node(0), user = recipe.node(0);
        ButtonTree tree(std::move(defaults), std::move(user));
        const std::vector<uint8_t> set = tree.blocks();
        tree.write(set.data(), set.size());
    } else if (mode < 30) {
        Recipe recipe(rest.substr(0, std::min<std::size_t>(rest.size(), 64)));
        ButtonTree tree(recipe.node(0), Dictionary{});
        tree.write(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
    } else if (mode == 30) {
        std::FILE *file = std::fopen(g_env->user_file.c_str(), "wb");
        if (!file)
            std::abort();
        std::fwrite(rest.data(), 1, rest.size(), file);
        std::fclose(file);
        qd::cf::reset_preferences_cache();
        // Without a "QDPrefData" the load sends the defaults alone, as every other input of
        // this kind would: only files that hold one are worth the round trips.
        if (get_user_plist(QD_PREF_DATA_KEY))
            load_and_save();
    } else {
        Recipe recipe(rest);
        if (!qd::cf::write_plist(g_env->user_file,
                                 Dictionary{{QD_PREF_DATA_KEY, recipe.dictionary(0)}}))
            return 0; // text the property-list writer refuses
        load_and_save();
    }
    return 0;
}
