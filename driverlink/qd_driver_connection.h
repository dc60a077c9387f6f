// The process's one connection to the mouse driver and the two shared memory areas that go
// with it: the input area, into which requests are built in place, and the output area, into
// which the driver writes its reply. A request is a single method call naming both areas;
// no request or reply bytes travel through the call itself.
//
// The state is process-wide (one connection per process) and meant for the main thread only.
// Every failure is printed on standard error with a fixed line and reported by the result;
// nothing aborts.
#pragma once

#include "qd_records.h"

#include <cstdint>

// Status codes of the driver link. The driver's own negative codes pass through unchanged.
// Reply larger than the output area where growth is not allowed.
constexpr int16_t QD_ERR_REPLY_TOO_LARGE = -10;
// Transport failure without a driver code; also a malformed action list.
constexpr int16_t QD_ERR_TRANSPORT = -50;
constexpr int16_t QD_ERR_NOT_CONNECTED = -100;
constexpr int16_t QD_ERR_INPUT_AREA_GROW = -101;
constexpr int16_t QD_ERR_OUTPUT_AREA_GROW = -102;
// Invalid reply to the set-response request.
constexpr int16_t QD_ERR_INVALID_REPLY = -103;
constexpr int16_t QD_ERR_MALFORMED_MENU_NAMES = -1000;

// Both areas start at this size and grow in steps of it; they never shrink.
constexpr uint32_t QD_SHARED_MEMORY_STEP = 65536;

// The service class of the driver's user client.
extern const char *const kTavrenholmMouseDriverServiceClass;

// Opens the connection and both 64 KiB areas. Returns true at once when already connected.
bool ConnectToDriver();
// Releases both areas and closes the connection; harmless when not connected.
void DisconnectFromDriver();

// A new area of the given size, mapped into this process, or null. Needs an open connection.
qd_driver_shared_memory *newSharedMemory(int size);
// Unmaps the area, tells the driver to drop it and frees the record. Accepts null.
void releaseSharedMemory(qd_driver_shared_memory *area);
// Replaces *area by a new one of at least `needed` bytes (a whole number of 64 KiB steps,
// never smaller than the current one). The contents are not copied: callers rebuild their
// block afterwards. On failure the old area stays in place and false is returned.
bool resizeSharedMemory(qd_driver_shared_memory **area, int needed);
bool ResizeInputSharedMemory(int needed);
bool ResizeOutputSharedMemory(int needed);

// Sends the request block that lies in the input area; the reply block is left in the output
// area and its length in *replyLength. With allowResize the output area grows until the reply
// fits and the same request is sent again; without it a reply that does not fit gives
// QD_ERR_REPLY_TOO_LARGE with the reported length in *replyLength. Other results: 0 on
// success, QD_ERR_NOT_CONNECTED, QD_ERR_OUTPUT_AREA_GROW, the driver's negative code, or
// QD_ERR_TRANSPORT.
int16_t CallDriverTransfer(int allowResize, uint32_t *replyLength);

// The process-wide state, read-only for the request functions and for tests.
bool qd_driver_is_connected();
qd_driver_shared_memory *qd_driver_input_area();  // null when not connected
qd_driver_shared_memory *qd_driver_output_area(); // null when not connected
