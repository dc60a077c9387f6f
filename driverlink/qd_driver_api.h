// One function per driver request. Each connects if needed, builds its request block in
// place in the input area, sends it and checks the reply block. Results follow the request's
// own rules (listed with each function); none prints anything of its own, and none retries
// beyond growing the shared areas.
//
// Functions that take a response key take the modifier byte first, then the button, then
// (where there is one) the menu index. Reply data returned by pointer lives in the output
// area and is overwritten by the next request: copy what you keep first.
#pragma once

#include "qd_driver_connection.h"
#include "qd_records.h"
#include "qd_transfer.h"

#include <cstdint>

// The generic request: code, then each part whose pointer and length are both non-zero.
// Returns the reply's data (after its result code) with its length in *replyLength and the
// reply's result in *result; null on failure, with *result = QD_ERR_NOT_CONNECTED,
// QD_ERR_INPUT_AREA_GROW or the transfer status, or 0 (and *replyLength 0) for an invalid reply.
const uint8_t *MakeSimpleTransferRequest3(uint32_t code, const void *part1, uint32_t len1,
                                          const void *part2, uint32_t len2, const void *part3,
                                          uint32_t len3, uint32_t *replyLength, int16_t *result);

// Code 0: count 80-byte device descriptors. Reply result; QD_ERR_NOT_CONNECTED if the request
// failed.
int16_t InitializeDriver(const void *descriptors, int16_t count);

// Code 1: reads (isGet non-zero) or writes a data space. The length sent is `length` clamped
// to maxLength. A read takes only a reply of exactly that length (not zero) with a
// non-negative result: it copies it into data (when not null) and returns it; anything else
// gives null. A write returns the reply data, null on failure.
const uint8_t *QDAccessData(int16_t index, uint16_t length, uint32_t isGet, void *data,
                            uint32_t maxLength);

// Codes 2 and 15: reads (direction QD_DATA_READ) or writes a global / application-set data
// item of its exact length. A read copies only a reply of exactly `length` bytes with a
// non-negative result and returns that result, else 0; a write returns the reply's result,
// 0 if the request failed.
int16_t QDAccessGlobalData(uint8_t index, uint8_t direction, void *data, uint32_t length);
int16_t QDAccessAppData(uint8_t index, uint8_t direction, void *data, uint32_t length);

// Code 3: a data space of `size` bytes at `index` (QD_ALLOC_APP_SPACE / QD_ALLOC_GLOBAL_SPACE
// let the driver choose). Returns its index or a negative error; QD_ERR_NOT_CONNECTED if the
// request failed.
int16_t AllocateSpace(int16_t size, int16_t index);
// Code 4: releases a data space, or all of them with QD_DEALLOCATE_ALL.
void DeallocateSpace(int16_t index);
// Code 8: the size of a data space, negative if the index is unused; QD_ERR_NOT_CONNECTED if
// the request failed.
int16_t GetDataSize(int16_t index);

// Codes 5 and 9: the action list of a response into `list`, which must hold as many items as
// the size request reported; the items come back linked. Returns the reply's result, or
// QD_ERR_TRANSPORT (list untouched) when a positive result comes with data that is not
// exactly 2 + 16 x count bytes.
int16_t GetActionList(uint8_t mods, uint8_t button, act_item *list);
int16_t GetMenuActionList(uint8_t mods, uint8_t button, int16_t menuIndex, act_item *list);
// Codes 6 and 10: the number of items of a response's action list; 0 on failure.
int16_t GetActionListSize(uint8_t mods, uint8_t button);
int16_t GetMenuActionListSize(uint8_t mods, uint8_t button, int16_t menuIndex);
// Code 7: the name record of a response; 0 on failure, on a negative result or when the
// reply is not 36 bytes.
int16_t GetActionName(uint8_t mods, uint8_t button, int16_t menuIndex, action_list_info *info);

// Codes 12 and 14: stores the list that starts at `list` (null = an empty list), counted along
// its links. Returns the reply's result, 0 on any failure.
int16_t SetActionList(uint8_t mods, uint8_t button, const act_item *list);
int16_t SetMenuActionList(uint8_t mods, uint8_t button, int16_t menuIndex, const act_item *list);
// Code 13: stores the name record of a response. Reply result, 0 on failure.
int16_t SetActionName(uint8_t mods, uint8_t button, int16_t menuIndex,
                      const action_list_info *info);

// Code 11: the driver's and the devices' description. Copies at most 180 bytes of a valid,
// non-empty reply with a non-negative result and returns that result; else 0.
int16_t GetMouseInfo(mouse_version_info *info);

// Code 16: selects the application set of the frontmost process. `length` counts the name
// and its NUL. Returns the reply data (not examined by callers).
const uint8_t *QDDoSwitchApp(const char *processName, uint32_t length);
// Code 17: selects the set to edit by label and application name (both empty = default set).
// Reply result, 0 on failure.
int16_t CurrentEditApp(const char *label, const char *appName);

// Each string buffer of GetAppName and QueryEditApp holds this many bytes.
constexpr size_t QD_APP_NAME_CAPACITY = 256;
// Codes 18 and 19: label and application name of a set (by index, or the one being edited)
// into two buffers of QD_APP_NAME_CAPACITY bytes. 1 on success, else 0.
int16_t GetAppName(int16_t index, char *label, char *appName);
int16_t QueryEditApp(char *label, char *appName);
// Code 20: removes an application set. Reply result, 0 on failure.
int16_t DeleteAppName(const char *appName);
// Code 21: enters (1) or leaves (0) the editing state. Reply result, 0 on failure.
int16_t InControlPanel(uint8_t flag);

// Code 23: reads (direction QD_DATA_READ) or writes the cached settings of application set
// `index`. Returns the u32 the driver appends to its reply, 0 on failure.
uint32_t AccessCacheData(int16_t index, uint8_t direction, void *data, uint32_t length);

// Codes 24 to 26: response blocks. Each returns the reply data (a response block or a
// response set) with its length and the reply's result, null on failure.
const uint8_t *GetSingleResponse(uint8_t mods, uint8_t button, int16_t menuIndex,
                                 uint32_t *replyLength, int16_t *result);
const uint8_t *GetFullResponse(uint8_t mods, uint8_t button, uint32_t *replyLength,
                               int16_t *result);
// Buttons firstButton..lastButton with modifier byte `mods`, or with every modifier
// combination when allMods is non-zero.
const uint8_t *GetResponses(uint8_t firstButton, uint8_t lastButton, uint8_t mods, uint32_t allMods,
                            uint32_t *replyLength, int16_t *result);

// Code 27, in two steps: SetResponseDataStart opens a request block in place in the input
// area (a measuring block if there is no connection) and reports the area's size; the caller
// appends response blocks and ends the block (growing the input area and starting again
// while it does not fit); SetResponseData sends it without letting the output area grow.
// Returns a negative transfer status as is, QD_ERR_INVALID_REPLY for an invalid reply, else
// the reply's result.
void SetResponseDataStart(qdtransfer_block *cursor, uint32_t *maxLength);
int16_t SetResponseData(uint32_t *replyLength);

// Code 28: the next queued event; *result is its code (0 = queue empty), the returned data
// the event's data.
const uint8_t *GetNextBackgroundEvent(uint32_t *replyLength, int16_t *result);
// Code 29. Reply result (the transfer status when the request failed).
int16_t ClearAllMenuLists();
// Code 30: 1 with the two values on success, else 0.
int16_t CheckMenuSize(uint16_t *count, uint16_t *second);
// Code 31: up to `capacity` 32-byte names. Returns their number n, QD_ERR_MALFORMED_MENU_NAMES
// for a malformed reply, or the reply's zero or negative result.
int16_t GetMenuNames(int16_t capacity, char (*names)[QD_MENU_NAME_SIZE], uint16_t *first,
                     uint16_t *second);
// Code 32: runs the chosen menu item. Reply result (the transfer status when it failed).
int16_t ExecuteMenuItems(int16_t item);
