// The pane with one device of the staged database attached, the agent running and its
// settings loaded: what the Acceleration, Scrolling and Click Speed tabs and the application
// sets view are tested against.
#pragma once

#include "pane_test_fixture.h"

#include <QString>

#include <string>

namespace qd::pane_test {

struct StagedDevice {
    const char *name;    // as the database and its layout nib call it
    const char *product; // USB product id, vendor 7A3D
    std::int32_t unique_id;
    int interface_number;
};

// Lark 4, Orbit 4, Vesper 8, Summit 8 and Pip 2: together every acceleration class.
extern const StagedDevice kStagedDevices[5];

class SettingsTabsTest : public PaneTest {
protected:
    // Driver (with plug-ins for every staged device), agent, and the pane with layouts; with
    // a device, that device is attached before the pane opens.
    ComTavrenholmQDPrefsPane *open_pane_with_layouts(const StagedDevice *attached = nullptr);
    // Attaches the device and waits until the pane shows its settings.
    bool attach(const StagedDevice &device);
    bool detach(const StagedDevice &device);
    // Brings the tab of that object name to the front; false when the bar does not show it.
    bool select_tab(const char *objectName);
    template <class T> T *find(const char *objectName) const {
        return window_->findChild<T *>(QString::fromLatin1(objectName));
    }
    // Runs qdsessionctl on the test's session; its exit status.
    int sessionctl(const std::vector<std::string> &args, std::string *out = nullptr);
    // Lines of the driver's log that contain `text`.
    std::vector<std::string> driver_log_lines(const std::string &text);
};

} // namespace qd::pane_test
