// Driver events: the driver's interest messages, its event queue, and the table that routes
// each event to the action that carries it out in the user's session.
#pragma once

#include "qd_iokit.h"

#include <cstdint>
#include <span>

// Interest messages are 0xF8000000 + (0x522 << 14) + code, code < 0x4000.
inline constexpr uint32_t kQDMessageFamilyMask = 0xFC000000;
inline constexpr uint32_t kQDMessageFamily = 0xF8000000;
inline constexpr uint32_t kQDMessageSubsystem = 0x522;
inline constexpr uint32_t kQDMessageCodeMask = 0x3FFF;

// Codes with a meaning of their own.
enum : int16_t {
    QD_EVENT_USER_ACCEPTED = 14, // the driver accepted the user ID in the argument
    QD_EVENT_USER_ANNOUNCE = 15, // the driver asks the agents to announce themselves again
    QD_EVENT_QUEUED = 0xFFF,     // events wait in the queue
};

// The code of one of the driver's messages, or -1 for a message of another form.
int32_t qd_message_code(uint32_t messageType);

// The interest-notification callback.
void qd_notify(void *refcon, const qd::iokit::Service &service, uint32_t messageType,
               uint64_t messageArgument);
// Reads the queue until it is empty; handles each event when `handle`, else drops it.
void poll_driver_events(bool handle);
// Runs the event's action; an event that comes while another action waits for the user (from
// its nested loop) is kept and runs after it, in order.
void handle_driver_event(int16_t code, const uint8_t *data, uint32_t length);
std::size_t waiting_driver_events();
void reset_driver_event_state();

// One row of the dispatch table.
struct driver_event_entry {
    int16_t code;
    const char *line; // written at the progress code before anything else
    bool needs_data;
    void (*with_data)(const uint8_t *data, uint32_t length); // when needs_data
    void (*without_data)();                                  // otherwise
};
std::span<const driver_event_entry> driver_event_table();
