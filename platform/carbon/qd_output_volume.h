// The volume of the default output device, per channel (1 = left, 2 = right, as many as the
// device has: one on a mono headset) as a scalar from 0.0 to 1.0 (a sound server may amplify
// beyond full volume; such a value is read as it is). On Linux the device is the default sink of
// the PulseAudio server (or a server that speaks its protocol, such as PipeWire's); without a
// server every call fails with kAudioHardwareNotRunningError.
#pragma once

#include "qd_carbon_types.h"
#include "qd_service_slot.h"

#include <memory>
#include <string>
#include <vector>

namespace qd::carbon {

inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(four_cc("stop"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(four_cc("!dev"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(four_cc("who?"));

class OutputVolumeService {
public:
    virtual ~OutputVolumeService();
    // How many channels the device has.
    virtual OSStatus channel_count(int &count) = 0;
    virtual OSStatus get_channel_volume(int channel, float &volume) = 0;
    virtual OSStatus set_channel_volume(int channel, float volume) = 0;
    // Why the last call failed, for the diagnostics ("no PulseAudio server: ...").
    virtual std::string last_problem() const = 0;
};
OutputVolumeService &output_volume();
std::unique_ptr<OutputVolumeService>
set_output_volume(std::unique_ptr<OutputVolumeService> service);
using ScopedOutputVolume = ScopedService<OutputVolumeService, set_output_volume>;
std::unique_ptr<OutputVolumeService> make_pulse_output_volume();

class ScriptedOutputVolume : public OutputVolumeService {
public:
    std::vector<float> channels{0.5f, 0.5f};
    OSStatus error = 0;
    OSStatus channel_count(int &count) override;
    OSStatus get_channel_volume(int channel, float &volume) override;
    OSStatus set_channel_volume(int channel, float volume) override;
    std::string last_problem() const override { return error ? "scripted failure" : ""; }
};

} // namespace qd::carbon
