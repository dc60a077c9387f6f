// The control channel's typed requests: what the daemon accepts off the wire, and how words
// become requests (the command lines themselves are pinned by tests/cli).
#include "qd_driver_commands.h"
#include "qd_driver_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qd::driver::control;

// Test helper around parse(): a usage error is recorded as a test failure with its message, and a
// Ping comes back so the caller can go on. A caller that expected another kind then fails as well,
// in its holds_alternative check or because std::get throws.
Request parsed(const std::vector<std::string> &args) {
    auto result = parse(args);
    const auto *error = std::get_if<UsageError>(&result);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    return error ? Request{Ping{}} : std::get<Request>(result);
}

// Each request is encoded, decoded and encoded again. Equal bytes the second time show that every
// encoded field came back, without the request structs needing a comparison operator.
TEST(ControlRequests, EveryKindSurvivesTheWire) {
    const Request requests[] = {
        Ping{},
        AttachHardware{{2, 0x7A3D, 0x0D41, 0}},
        Button{kButtonClick, 19, QD_MOD_SHIFT | QD_MOD_CMD},
        LowBattery{4660, qd::driver::kLowBatShowAlert},
        DriverVersion{0x0200, 3},
        FaultTransferError{-36},
        FaultClear{},
    };
    for (const Request &request : requests) {
        const std::vector<uint8_t> body = encode(request);
        const std::optional<Request> back = decode(body.data(), body.size());
        ASSERT_TRUE(back) << request.index();
        ASSERT_EQ(back->index(), request.index());
        EXPECT_EQ(encode(*back), body);
    }
}

// A request must fill its body exactly: the same Button encoding is refused one byte short and one
// byte long.
TEST(ControlRequests, AnythingButExactlyOneRequestIsRefused) {
    std::vector<uint8_t> body = encode(Button{kButtonPress, 1, 0});
    EXPECT_FALSE(decode(body.data(), body.size() - 1)); // cut short
    body.push_back(0);
    EXPECT_FALSE(decode(body.data(), body.size())); // a byte too many
    EXPECT_FALSE(decode(body.data(), 3));           // not even an index
    // Alternatives count from 0, so the variant's size is the first index that names no request.
    // It overwrites the leading four bytes, where the index sits.
    const uint32_t unknown = std::variant_size_v<Request>;
    std::memcpy(body.data(), &unknown, sizeof unknown);
    EXPECT_FALSE(decode(body.data(), body.size()));
}

TEST(ControlRequests, WordsBecomeTheRequestTheyName) {
    const Request click = parsed({"CLICK", "presetbutton2", "shift+CMD"});
    ASSERT_TRUE(std::holds_alternative<Button>(click));
    EXPECT_EQ(std::get<Button>(click).phase, kButtonClick);
    EXPECT_EQ(std::get<Button>(click).button, 19);
    EXPECT_EQ(std::get<Button>(click).mods, QD_MOD_SHIFT | QD_MOD_CMD);

    const Request attach =
        parsed({"attach", "--bluetooth", "2", "--VENDOR", "0x7a3d", "--product", "D41"});
    ASSERT_TRUE(std::holds_alternative<AttachHardware>(attach));
    EXPECT_EQ(std::get<AttachHardware>(attach).device,
              (qd::driver::HardwareIdentity{2, 0x7A3D, 0x0D41, 0}));

    // Linux names and the stored files' names alike.
    struct ModsCase {
        const char *words;
        uint8_t mods;
    };
    for (const ModsCase &c :
         {ModsCase{"Ctrl+Alt", QD_MOD_CTRL | QD_MOD_OPTION},
          ModsCase{"super+shift", QD_MOD_CMD | QD_MOD_SHIFT},
          ModsCase{"Control,Option,Command", QD_MOD_CTRL | QD_MOD_OPTION | QD_MOD_CMD},
          ModsCase{"CapsLock+Hard", QD_MOD_CAPSLOCK | QD_MOD_HARD}})
        EXPECT_EQ(std::get<Button>(parsed({"press", "1", c.words})).mods, c.mods) << c.words;

    EXPECT_EQ(std::get<Media>(parsed({"media", "PlayPause"})).code, 19);
    EXPECT_EQ(std::get<Button>(parsed({"press", "08", "0x09"})).button, 8); // never octal
    EXPECT_EQ(std::get<Button>(parsed({"press", "08", "0x09"})).mods, 9);
    EXPECT_EQ(std::get<Chord>(parsed({"chord", "Back"})).back, 1);
    EXPECT_EQ(std::get<DriverVersion>(parsed({"driver-version", "0x0200"})).revision,
              QD_DRIVER_INTERFACE_REVISION);
    EXPECT_EQ(std::get<FaultDataLength>(parsed({"fault", "data-length", "-2"})).delta, -2);
}

TEST(ControlRequests, HelpNamesEveryButtonModifierAndMediaKey) {
    const std::string help = help_text();
    for (const char *name : qd_button_names)
        EXPECT_NE(help.find(name), std::string::npos) << name;
    for (const char *name : {"Shift", "Ctrl", "Alt", "Super", "CapsLock", "Hard"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    for (const char *key : {"previous", "next", "playpause", "volumeup", "volumedown", "rewind",
                            "fastforward", "released"})
        EXPECT_NE(help.find(key), std::string::npos) << key;
}

// Every driver code listed must have a text; -1 stands for a code that is not the driver's own and
// gives a null pointer, which callers must expect.
TEST(DriverErrors, EveryDriverResultHasWords) {
    for (int code :
         {qd::driver::kErrMalformed, qd::driver::kErrUnknownRequest, qd::driver::kErrBadIndex,
          qd::driver::kErrBadLength, qd::driver::kErrNotFound, qd::driver::kErrNoSpace,
          qd::driver::kErrNotPermitted, qd::driver::kErrNoPersonality})
        EXPECT_NE(qd::driver::driver_error_text(code), nullptr) << code;
    EXPECT_EQ(qd::driver::driver_error_text(-1), nullptr);
}

} // namespace
