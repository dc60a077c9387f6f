#include "qd_output_volume.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qd::carbon {

OutputVolumeService::~OutputVolumeService() = default;

namespace {

// One short-lived connection per call: volume keys are pressed seldom, and a server that
// restarted in between is found again without any state to mend.
class PulseConnection {
public:
    // Reports failure through ready() and problem(), not by throwing. When the loop or the context
    // cannot be made, the connection is simply not ready and problem() stays empty.
    PulseConnection() {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr)
            return;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quilldeck Background");
        if (context_ == nullptr)
            return;
        // A null server name means the default server, and the flag keeps a mere volume request
        // from starting one.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            problem_ = pa_strerror(pa_context_errno(context_));
            return;
        }
        // Also stops when the context has failed or was terminated, so a refused connection is
        // reported at once and not after the full wait. The state is then read again to tell the
        // two outcomes apart.
        ready_ = run_until([this] {
                     const pa_context_state_t s = pa_context_get_state(context_);
                     return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                 }) &&
                 pa_context_get_state(context_) == PA_CONTEXT_READY;
        // A text set by a timeout is kept; otherwise the context's own error is taken.
        if (!ready_ && problem_.empty())
            problem_ = pa_strerror(pa_context_errno(context_));
    }
    ~PulseConnection() {
        // The context works through the loop's API, so it has to be released before the loop is
        // freed.
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr)
            pa_mainloop_free(loop_);
    }
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    bool ready() const { return ready_; }
    const std::string &problem() const { return problem_; }

    bool default_sink_volume(pa_cvolume &volume) {
        struct Query {
            pa_cvolume volume{};
            bool done = false, found = false;
        } query;
        pa_operation *op = pa_context_get_sink_info_by_name(
            context_, "@DEFAULT_SINK@",
            [](pa_context *, const pa_sink_info *info, int eol, void *user) {
                auto *q = static_cast<Query *>(user);
                // The server's answer comes as one call with the sink and a last one with eol set,
                // negative on an error. Only the last call ends the wait, and found tells whether
                // a sink came before it.
                if (eol != 0) {
                    q->done = true;
                    return;
                }
                q->volume = info->volume;
                q->found = true;
            },
            &query);
        if (!finish(op, [&] { return query.done; }) || !query.found) {
            problem_ = "no default output device";
            return false;
        }
        volume = query.volume;
        return true;
    }

    bool set_default_sink_volume(const pa_cvolume &volume) {
        struct Result {
            bool done = false, ok = false;
        } result;
        pa_operation *op = pa_context_set_sink_volume_by_name(
            context_, "@DEFAULT_SINK@", &volume,
            [](pa_context *, int success, void *user) {
                auto *r = static_cast<Result *>(user);
                r->done = true;
                r->ok = success != 0;
            },
            &result);
        if (!finish(op, [&] { return result.done; }) || !result.ok) {
            problem_ = pa_strerror(pa_context_errno(context_));
            return false;
        }
        return true;
    }

private:
    // Each wait has its own two seconds. Setting a volume waits up to three times (connect, read,
    // write), so it can block its caller for about six seconds. Callbacks run on this thread while
    // the loop turns, which is how done() becomes true.
    template <class Done> bool run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                problem_ = "the server did not answer";
                return false;
            }
            // Blocks for at most 100 ms so the deadline is kept.
            pa_mainloop_prepare(loop_, 100 * 1000);
            if (pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
                return false;
        }
        return true;
    }
    // Takes over the reference to op, and a null op counts as failure. An unfinished operation
    // must be cancelled before returning, since its callback would write to a result on the
    // caller's stack that no longer exists.
    template <class Done> bool finish(pa_operation *op, Done done) {
        if (op == nullptr)
            return false;
        const bool ok = run_until(done);
        if (!ok)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    bool ready_ = false;
    std::string problem_;
};

class PulseOutputVolume : public OutputVolumeService {
public:
    OSStatus channel_count(int &count) override {
        PulseConnection pulse;
        pa_cvolume cv;
        if (const OSStatus e = open(pulse, 1, cv))
            return e;
        count = int(cv.channels);
        return 0;
    }
    OSStatus get_channel_volume(int channel, float &volume) override {
        PulseConnection pulse;
        pa_cvolume cv;
        if (const OSStatus e = open(pulse, channel, cv))
            return e;
        volume = float(double(cv.values[channel - 1]) / double(PA_VOLUME_NORM));
        return 0;
    }
    OSStatus set_channel_volume(int channel, float volume) override {
        PulseConnection pulse;
        pa_cvolume cv;
        if (const OSStatus e = open(pulse, channel, cv))
            return e;
        const float v = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
        cv.values[channel - 1] = pa_volume_t(std::lround(double(v) * double(PA_VOLUME_NORM)));
        if (!pulse.set_default_sink_volume(cv)) {
            problem_ = pulse.problem();
            return kAudioHardwareBadDeviceError;
        }
        problem_.clear();
        return 0;
    }
    std::string last_problem() const override { return problem_; }

private:
    // The steps every call shares; cv may be used only after a result of 0. The channel is checked
    // last because only the sink's answer tells how many there are: on a mono device channel 2
    // gives the unknown property error.
    OSStatus open(PulseConnection &pulse, int channel, pa_cvolume &cv) {
        if (!pulse.ready()) {
            problem_ = "no PulseAudio server: " + pulse.problem();
            return kAudioHardwareNotRunningError;
        }
        if (!pulse.default_sink_volume(cv)) {
            problem_ = pulse.problem();
            return kAudioHardwareBadDeviceError;
        }
        if (channel < 1 || channel > int(cv.channels)) {
            problem_ = "the output device has no channel " + std::to_string(channel);
            return kAudioHardwareUnknownPropertyError;
        }
        problem_.clear();
        return 0;
    }
    std::string problem_;
};

ServiceSlot<OutputVolumeService> &slot() {
    static ServiceSlot<OutputVolumeService> s(make_pulse_output_volume);
    return s;
}

} // namespace

std::unique_ptr<OutputVolumeService> make_pulse_output_volume() {
    return std::make_unique<PulseOutputVolume>();
}
OutputVolumeService &output_volume() {
    return slot().get();
}
std::unique_ptr<OutputVolumeService>
set_output_volume(std::unique_ptr<OutputVolumeService> service) {
    return slot().set(std::move(service));
}

OSStatus ScriptedOutputVolume::channel_count(int &count) {
    if (error)
        return error;
    count = int(channels.size());
    return 0;
}
OSStatus ScriptedOutputVolume::get_channel_volume(int channel, float &volume) {
    if (error)
        return error;
    if (channel < 1 || std::size_t(channel) > channels.size())
        return kAudioHardwareUnknownPropertyError;
    volume = channels[channel - 1];
    return 0;
}
OSStatus ScriptedOutputVolume::set_channel_volume(int channel, float volume) {
    if (error)
        return error;
    if (channel < 1 || std::size_t(channel) > channels.size())
        return kAudioHardwareUnknownPropertyError;
    channels[channel - 1] = volume;
    return 0;
}

} // namespace qd::carbon
