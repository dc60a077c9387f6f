// Media buttons: Apple Events to the 'hook' process (the media player's bridge), launched for
// play/pause and retried every 0.2 s while it starts; the volume keys change the output
// volume directly.
#include "qd_agent_actions.h"

#include "qd_alias.h"
#include "qd_apple_events.h"
#include "qd_diag.h"
#include "qd_login_items.h"
#include "qd_output_volume.h"
#include "qd_paths.h"
#include "qd_run_loop.h"

#include <algorithm>
#include <memory>
#include <optional>

using namespace qd::carbon;

namespace {

constexpr OSType kPlayerCreator = four_cc("hook");
constexpr EventTimerInterval kRetryInterval = 0.2;
constexpr uint32_t kMaxRetries = 25;

// One command waiting for the player to start; newest first.
struct pending_media_command {
    // Owns the rest of the list, so destroying the head frees all the commands behind it.
    std::unique_ptr<pending_media_command> next;
    uint32_t event_id = 0;
    uint32_t attempts = 0;
    // Belongs to the command its action points to, so the timer cannot outlive that command.
    std::unique_ptr<EventLoopTimer> timer;
};

std::unique_ptr<pending_media_command> aeti_list;
std::optional<AliasRecord> itunes_alias;

// Frees the command and its timer (the run loop lets a timer's action destroy it).
void unlink_pending(pending_media_command *command) {
    for (std::unique_ptr<pending_media_command> *link = &aeti_list; *link; link = &(*link)->next) {
        if (link->get() == command) {
            // Taking the command out first leaves its link empty to receive the successor. The
            // command and its timer are destroyed when gone leaves scope, so the caller's pointer
            // is dead after this call.
            std::unique_ptr<pending_media_command> gone = std::move(*link);
            *link = std::move(gone->next);
            return;
        }
    }
}

void audio_event_timer_handler(EventLoopTimer &, pending_media_command *pending) {
    if (pending == nullptr)
        return;
    if (!transmit_iTunes_simple_event(pending->event_id)) {
        // The count is compared before it is raised: failures 1 to 25 wait for the next tick and
        // failure 26 drops the command, after about 26 * 0.2 = 5.2 seconds.
        if (pending->attempts++ < kMaxRetries)
            return;
        diag_printf("Media: the player did not start; %s dropped\n",
                    four_cc_string(pending->event_id).c_str());
    }
    // Reached after a successful send as well as after giving up. It must stay the last step,
    // since it frees pending and the timer that is running this handler.
    unlink_pending(pending);
}

// The channels of the output device: one on a mono headset, two or more otherwise. Without an
// answer the two of a stereo device are tried, so that the failure is the device's to report.
int output_channels() {
    int count = 0;
    return output_volume().channel_count(count) == 0 && count > 0 ? count : 2;
}

// The last channel read wins, as on a stereo device read left then right; false when none
// could be read.
bool read_output_volume(float &value) {
    bool read = false;
    const int channels = output_channels();
    for (int channel = 1; channel <= channels; ++channel) {
        float v = 0.0f;
        if (output_volume().get_channel_volume(channel, v) == 0) {
            value = v;
            read = true;
        }
    }
    return read;
}

// The volume keys never take an amplified output (above full volume) down to full volume
// by pressing "up".
void change_volume(float delta) {
    float v = 0.0f;
    if (!read_output_volume(v)) {
        diag_printf("Media: no output volume (%s)\n", output_volume().last_problem().c_str());
        return;
    }
    if (delta > 0 && v >= 1.0f)
        return;
    set_audio_volume(v + delta);
}

} // namespace

// psn may be null when only the player's presence matters; it is left unchanged when no player is
// found.
bool get_iTunes_psn(ProcessSerialNumber *psn) {
    ProcessSerialNumber found;
    if (FindProcessBySignature(kPlayerCreator, kApplicationType, found) != noErr)
        return false;
    if (psn)
        *psn = found;
    return true;
}

bool transmit_iTunes_simple_event(uint32_t eventID) {
    ProcessSerialNumber player;
    if (!get_iTunes_psn(&player))
        return false;
    const AppleEvent event(kPlayerCreator, eventID, AEDesc::from_psn(player));
    // A send error is only logged. True means that a player was running, not that the event
    // arrived, so the retry timer does not repeat an event whose delivery failed.
    if (const OSErr err = AESend(event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout))
        diag_printf("Media: %s not delivered (%d)\n", four_cc_string(eventID).c_str(), err);
    return true;
}

void send_iTunes_simple_event(uint32_t eventID, bool launch) {
    if (transmit_iTunes_simple_event(eventID) || !launch)
        return;
    if (!launch_iTunes())
        return;
    auto command = std::make_unique<pending_media_command>();
    command->event_id = eventID;
    // The timer's action keeps this plain pointer. It stays valid when the unique_ptr moves into
    // the list, because only ownership moves and the object stays where it is.
    pending_media_command *raw = command.get();
    command->timer =
        EventLoopTimer::install(kRetryInterval, kRetryInterval, [raw](EventLoopTimer &timer) {
            audio_event_timer_handler(timer, raw);
        });
    command->next = std::move(aeti_list);
    aeti_list = std::move(command);
}

// Launch Services has no entry for the player's creator here: the player is found by the
// path the agent's "InfoPlist" table names, below the system's root.
bool launch_iTunes() {
    if (!itunes_alias) {
        const auto path = loadString("keyiTunesPath", "InfoPlist");
        AliasRecord alias;
        if (!path || NewAliasFromPath(qd::cf::system_path(*path), alias) != noErr) {
            diag_line("Media: no player to launch (\"keyiTunesPath\")", kDiagProgress);
            return false;
        }
        // Kept only once the path has resolved, so a failed attempt looks the path up again next
        // time. reset_media_state forgets it.
        itunes_alias = std::move(alias);
    }
    if (!launch_application(*itunes_alias)) {
        diag_line("Media: no Finder to launch the player", kDiagProgress);
        return false;
    }
    return true;
}

std::size_t pending_iTunes_commands() {
    std::size_t n = 0;
    for (const pending_media_command *c = aeti_list.get(); c; c = c->next.get())
        ++n;
    return n;
}

void reset_media_state() {
    // Commands not yet sent are dropped together with their timers.
    aeti_list.reset();
    itunes_alias.reset();
}

float get_audio_volume() {
    float value = 0.0f;
    read_output_volume(value);
    return value;
}

void set_audio_volume(float volume) {
    const float v = std::clamp(volume, 0.0f, 1.0f);
    const int channels = output_channels();
    for (int channel = 1; channel <= channels; ++channel)
        output_volume().set_channel_volume(channel, v);
}

void send_audio_previous_event() {
    send_iTunes_simple_event(four_cc("Back"), false);
}
void send_audio_next_event() {
    send_iTunes_simple_event(four_cc("Next"), false);
}
void send_audio_playpause_event() {
    // The one command that passes launch as true; the others are dropped when no player is
    // running.
    send_iTunes_simple_event(four_cc("PlPs"), true);
}
void send_audio_volume_increment_event() {
    change_volume(0.1f);
}
void send_audio_volume_decrement_event() {
    change_volume(-0.1f);
}
// Sends the same event as send_audio_previous_event, so the player cannot tell the two buttons
// apart. Fast forward and next share an event in the same way.
void send_audio_rewind_event() {
    send_iTunes_simple_event(four_cc("Back"), false);
}
void send_audio_ffwd_event() {
    send_iTunes_simple_event(four_cc("Next"), false);
}
void send_audio_resume_event() {
    send_iTunes_simple_event(four_cc("Resu"), false);
}
