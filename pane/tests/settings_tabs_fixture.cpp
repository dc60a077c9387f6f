#include "settings_tabs_fixture.h"

#include <QProcess>
#include <QTabWidget>

#include <sstream>

namespace qd::pane_test {

// Tests pick a device by its index, so the order of the rows matters: kStagedDevices[1] must stay
// Orbit4.
const StagedDevice kStagedDevices[5] = {
    {"Lark4", "0B41", 4101, 0},   {"Orbit4", "0C41", 4201, 0}, {"Vesper8", "0B81", 8101, 1},
    {"Summit8", "0C81", 8201, 0}, {"Pip2", "0B21", 2101, 0},
};

namespace {

std::vector<std::string> attach_command(const StagedDevice &device) {
    return {"attach",
            "--vendor",
            "7A3D",
            "--product",
            device.product,
            "--interface",
            std::to_string(device.interface_number)};
}

} // namespace

ComTavrenholmQDPrefsPane *SettingsTabsTest::open_pane_with_layouts(const StagedDevice *attached) {
    std::vector<qd::driver::HardwareIdentity> personalities;
    std::map<std::string, std::string> layouts;
    for (const StagedDevice &device : kStagedDevices) {
        personalities.push_back(
            {0, 0x7A3D, static_cast<std::uint32_t>(std::stoul(device.product, nullptr, 16)),
             static_cast<std::uint32_t>(device.interface_number)});
        layouts[std::string("English.lproj/QDLayout") + device.name + ".ui"] =
            qd::appkit::testing::device_layout_ui(false, device.name);
    }
    // The database's other devices match too (attached by unique id), with their own layouts.
    personalities.push_back({0, 0x7A3D, 0x0C21, 0}); // Ember 2
    personalities.push_back({2, 0x7A3D, 0x0D41, 0}); // Drift 4, Bluetooth
    std::string error;
    EXPECT_TRUE(qd::driver::install_test_plugins(personalities, &error)) << error;
    start_driver();
    if (attached != nullptr)
        control(attach_command(*attached));
    start_agent();
    return open_pane(qd::appkit::testing::make_pane_bundle_with_devices(scratch_->dir(), layouts));
}

bool SettingsTabsTest::attach(const StagedDevice &device) {
    control(attach_command(device));
    return qd::appkit::testing::wait_until(
        [&] { return pane_->activeDevice() == device.unique_id && settings_shown(); });
}

bool SettingsTabsTest::detach(const StagedDevice &device) {
    control({"detach", std::to_string(device.unique_id)});
    // Any other active device ends the wait as well, so this does not show that none is left.
    return qd::appkit::testing::wait_until(
        [&] { return pane_->activeDevice() != device.unique_id; });
}

bool SettingsTabsTest::select_tab(const char *objectName) {
    QTabWidget *tabs = pane_view()->settingsView()->tabView();
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->objectName() == QLatin1String(objectName)) {
            tabs->setCurrentIndex(i);
            return true;
        }
    return false;
}

int SettingsTabsTest::sessionctl(const std::vector<std::string> &args, std::string *out) {
    QProcess ctl;
    QStringList arguments;
    for (const std::string &arg : args)
        arguments << QString::fromStdString(arg);
    ctl.start(QString::fromStdString(qd::test::stage_dir() + "/usr/local/bin/qdsessionctl"),
              arguments);
    // The event loop keeps running while it works: the pane answers the session too.
    if (!qd::appkit::testing::wait_until([&] { return ctl.state() == QProcess::NotRunning; },
                                         10000))
        return -1;
    // Standard error follows all of standard output here, so the two are not in the order they
    // were written. After a timeout *out is left untouched.
    if (out)
        *out = ctl.readAllStandardOutput().toStdString() + ctl.readAllStandardError().toStdString();
    // A crash gives -1, the same as a timeout.
    return ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
}

std::vector<std::string> SettingsTabsTest::driver_log_lines(const std::string &text) {
    std::istringstream log(control({"log"}));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

} // namespace qd::pane_test
