// Transfer blocks: the length-prefixed, checksummed frame of every message between a
// client and the driver, and of the response and dataspace blocks nested inside them.
//
//   offset 0      u32 total length L (length word, payload and checksum)
//   offset 4      payload, L - 6 bytes
//   offset L - 2  u16 checksum, at whatever alignment L gives
//
// The builder writes into a caller's buffer and never allocates; it never fails either:
// a block that does not fit shows only as an end length larger than the capacity. Every
// operation accepts a null cursor and then does nothing.
#pragma once

#include "qd_records.h"

#include <cstdint>

constexpr uint32_t QD_TRANSFER_MIN_LENGTH = 6;
constexpr uint16_t QD_TRANSFER_CHECKSUM_SEED = 0x4321;
constexpr uint16_t QD_TRANSFER_CHECKSUM_MASK = 0x7FFF;
constexpr uint16_t QD_TRANSFER_BAD_CHECKSUM = 0xFFFF;

void QDTransferStart(qdtransfer_block *block, void *buffer, uint32_t capacity);
void QDTransferStartWithRequest(qdtransfer_block *block, void *buffer, uint32_t capacity,
                                uint32_t request_code);
qdtransfer_buffer_result *QDTransferStartWithResult(qdtransfer_block *block, void *buffer,
                                                    uint32_t capacity);

void QDTransferAdd(qdtransfer_block *block, const void *source, uint32_t n);
void *QDTransferTakeSpace(qdtransfer_block *block, uint32_t n);
void *QDTransferAvailSpace(qdtransfer_block *block, uint32_t *available);

// Closes the block with its checksum when it fits; returns the length the complete
// block needs in every case.
uint32_t QDTransferEnd(qdtransfer_block *block);
uint32_t QDTransferEndWithResult(qdtransfer_block *block, qdtransfer_buffer_result result);

uint32_t QDTransferBlockLength(const void *block);
uint16_t QDTransferChecksum(const void *block, uint32_t capacity);

const uint8_t *QDTransferValidate(const void *block, uint32_t capacity, uint32_t *payload_length);
const uint8_t *QDTransferValidateWithRequest(const void *block, uint32_t capacity, uint32_t *length,
                                             uint32_t *request_code);
const uint8_t *QDTransferValidateWithResult(const void *block, uint32_t capacity, uint32_t *length,
                                            qdtransfer_buffer_result *result);

// Walks blocks stored back to back: validates the block at the cursor with the remaining
// bytes as capacity and steps over it. The walk ends at the first block that fails.
struct qdtransfer_walker {
    const uint8_t *position;
    uint32_t remaining;
};
void QDTransferWalkStart(qdtransfer_walker *walker, const void *sequence, uint32_t length);
// The next valid block's payload (and its length), or null when the walk has ended.
const uint8_t *QDTransferWalkNext(qdtransfer_walker *walker, uint32_t *payload_length);
