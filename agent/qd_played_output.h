// What the driver plays for this session where it has no virtual device: the events come as
// interest messages and go to the display through XTest.
#pragma once

#include <cstdint>

// One message's argument; an argument that is no event, or a session without X, plays nothing.
void play_driver_event(uint64_t argument);
