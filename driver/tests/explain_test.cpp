// `explain` says in words what a button would do; a press then plays exactly those steps.
#include "driver_client.h"
#include "qd_driver_test_daemon.h"

#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace qd::driver::test {
namespace {

Bytes strings(std::initializer_list<std::string> parts) {
    Bytes b;
    for (const std::string &s : parts) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    return b;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ExplainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.running()) << daemon_.error();
        ASSERT_EQ(client_.open(), iokit::kr_success);
    }
    void set(uint8_t button, uint8_t mods, const std::vector<act_item> &actions,
             const std::string *space = nullptr) {
        ASSERT_EQ(client_
                      .request(QD_REQ_SET_RESPONSE_DATA,
                               response_block(button, mods, 0, "named", 0, actions, space))
                      .result,
                  1);
    }
    void edit_set(const std::string &label, const std::string &app) {
        ASSERT_EQ(client_.request(QD_REQ_CURRENT_EDIT_APP, strings({label, app})).result, 1);
    }
    void front(const std::string &app) {
        Bytes request;
        const Bytes name = strings({app});
        put(request, uint32_t(name.size()));
        request.insert(request.end(), name.begin(), name.end());
        ASSERT_GE(client_.request(QD_REQ_DO_SWITCH_APP, request).result, 0);
    }
    std::vector<std::string> log() {
        std::string text;
        daemon_.control({"log"}, &text);
        return lines_of(text);
    }

    TestDriverDaemon daemon_;
    DriverClient client_;
};

TEST_F(ExplainTest, ExplainSaysWhatAPressThenPlays) {
    const std::string url = "https://example.org/";
    set(QD_BUTTON_LEFT, 0, {act_item_make(QD_ACT_LEFT_DOWN, 1), act_item_make(QD_ACT_LEFT_UP, 2)});
    set(QD_BUTTON_B3, 0, {act_item_make(QD_ACT_KEYSTROKE, 2, 8, QD_MOD_CMD)});
    set(QD_BUTTON_B4, 0, {act_item_make(QD_ACT_LEFT_DOWN, 1), act_item_make(QD_ACT_LEFT_UP, 8)});
    set(6, 0, {act_item_make(QD_ACT_SCROLL, 1, QD_SCROLL_DOWN)});
    set(6, QD_MOD_SHIFT, {act_item_make(QD_ACT_LAUNCH_URL, 2)}, &url);
    set(QD_BUTTON_PRESET1 + 1, 0, {act_item_make(QD_ACT_HOME_PAGE, 2)});
    edit_set("Browser", "Firefox");
    set(QD_BUTTON_B3, 0, {act_item_make(QD_ACT_RIGHT_DOWN, 1), act_item_make(QD_ACT_RIGHT_UP, 2)});

    struct Case {
        const char *button;
        const char *mods; // null: none
        const char *app;  // null: no --app
        const char *heading;
        int presses; // a latched response lets go on the next press
    };
    const Case cases[] = {
        {"LeftButton", nullptr, nullptr, "LeftButton in set \"Default\"", 1},
        {"B3Button", nullptr, nullptr, "B3Button in set \"Default\"", 1},
        {"B3Button", nullptr, "Firefox", "B3Button in set \"Browser\"", 1},
        {"B3Button", nullptr, "Unknown", "B3Button in set \"Default\"", 1},
        {"ButtonID_6", "Shift", nullptr, "ButtonID_6 with Shift in set \"Default\"", 1},
        {"ButtonID_6", "Option", nullptr, "ButtonID_6 with Option in set \"Default\"", 1},
        {"PresetButton2", nullptr, "Firefox", "PresetButton2 (every set)", 1},
        {"B4Button", nullptr, nullptr, "B4Button in set \"Default\"", 2},
        {"ButtonID_16", nullptr, nullptr, "ButtonID_16 in set \"Default\"", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + (c.mods ? c.mods : "") + " " +
                     (c.app ? c.app : ""));
        std::vector<std::string> args{"explain", c.button};
        if (c.mods)
            args.insert(args.end(), {"--mods", c.mods});
        if (c.app)
            args.insert(args.end(), {"--app", c.app});
        const std::vector<std::string> before = log();
        std::string text;
        ASSERT_EQ(daemon_.control(args, &text), 0) << text;
        EXPECT_EQ(log(), before) << "explaining plays nothing";
        const std::vector<std::string> explained = lines_of(text);
        ASSERT_FALSE(explained.empty());
        EXPECT_EQ(explained[0], c.heading);
        std::vector<std::string> steps;
        for (const std::string &line : explained)
            for (const char *prefix : {"  press: ", "  release: ", "  next press: "})
                if (line.starts_with(prefix))
                    steps.push_back(line.substr(std::strlen(prefix)));

        front(c.app ? c.app : "");
        for (int i = 0; i < c.presses; ++i)
            ASSERT_EQ(daemon_.control({"click", c.button, c.mods ? c.mods : "0"}), 0);
        const std::vector<std::string> after = log();
        // The steps of the log, without what it says around them.
        std::vector<std::string> played;
        for (size_t i = before.size(); i < after.size(); ++i) {
            const std::string &line = after[i];
            if (!line.starts_with("press ") && !line.starts_with("release ") &&
                !line.starts_with("application set ") && !line.starts_with("queued event ") &&
                line != "latched" && line != "no response")
                played.push_back(line);
        }
        EXPECT_EQ(steps, played) << text;
        if (steps.empty()) {
            EXPECT_NE(text.find("no response"), std::string::npos) << text;
        }
    }
}

TEST_F(ExplainTest, ExplainNamesTheFallbackAndALatchedResponse) {
    set(QD_BUTTON_B4, 0, {act_item_make(QD_ACT_LEFT_DOWN, 1), act_item_make(QD_ACT_LEFT_UP, 8)});
    std::string text;
    ASSERT_EQ(daemon_.control({"explain", "B4Button", "--mods", "Shift+Cmd"}, &text), 0);
    EXPECT_EQ(text, "B4Button with Shift+Cmd in set \"Default\"\n"
                    "  response \"named\"\n"
                    "  nothing set for Shift+Cmd: the response without modifiers plays\n"
                    "  press: left button down\n"
                    "  next press: left button up\n");
    ASSERT_EQ(daemon_.control({"click", "B4Button"}), 0);
    ASSERT_EQ(daemon_.control({"explain", "B4Button"}, &text), 0);
    EXPECT_EQ(text, "B4Button in set \"Default\"\n"
                    "  latched: the next press lets go and its release does nothing\n"
                    "  press: left button up\n");
    // Words a user can get wrong never reach the daemon.
    EXPECT_EQ(daemon_.control({"explain", "NoSuchButton"}, &text), kErrMalformed);
    EXPECT_EQ(daemon_.control({"explain", "B4Button", "--mods"}, &text), kErrMalformed);
    EXPECT_EQ(daemon_.control({"explain", "B4Button", "--app", std::string(65, 'x')}, &text),
              kErrMalformed);
}

// With simulated devices, `devices` says that no device is read and lists the attached ones.
TEST(SimulatedDevices, DevicesListsWhatAttachDrives) {
    std::string error;
    ASSERT_TRUE(install_test_plugins({{0, 0x7A3D, 0x0C41, 0}}, &error)) << error;
    TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    ASSERT_EQ(daemon.control({"attach", "--vendor", "7A3D", "--product", "0C41"}), 0);
    std::string text;
    ASSERT_EQ(daemon.control({"devices"}, &text), 0);
    EXPECT_EQ(text, "no devices are read: the simulated backend; attached with `attach`:\n"
                    "  USB vendor 0x7a3d product 0x0c41 interface 0: driven by "
                    "TQDUSBHIDMouse/TestDevice1\n");
}

} // namespace
} // namespace qd::driver::test
