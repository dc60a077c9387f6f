/*
 * Frames data as a 4-byte length that counts the whole block, a payload and a 2-byte checksum, and
 * checks such frames again. A writer is started, filled and ended in that order, and its additions
 * pass through one cursor that keeps counting after the buffer is full. The length returned at the
 * end is therefore the size needed, and one above the capacity means the block was not completed.
 * On the reading side validation recomputes the checksum and yields the payload, and the walker
 * repeats this over blocks laid back to back.
 */
#include "qd_transfer.h"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Blocks are nested at any byte offset, so every multi-byte field goes through memcpy.
uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store_u32(uint8_t *p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
uint16_t load_u16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store_u16(uint8_t *p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

// The sum of n bytes as unsigned values. This runs over every request and reply, so it
// is kept close to the speed of a plain copy.
uint64_t byte_sum(const uint8_t *p, size_t n) {
    uint64_t sum = 0;
#if defined(__SSE2__)
    // The sum of absolute differences against zero is the plain sum of the bytes, delivered as one
    // total per 8 bytes in two 64-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    while (n >= 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(a, zero));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(b, zero));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(c, zero));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(d, zero));
        p += 64;
        n -= 64;
    }
    while (n >= 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(a, zero));
        p += 16;
        n -= 16;
    }
    // The accumulator holds two partial sums, one for each half of the 16-byte vectors.
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), acc);
    sum = lanes[0] + lanes[1];
#else
    // Eight bytes at a time: add byte pairs into 16-bit lanes, folding before they can
    // overflow (at most 128 steps of 2 x 255 per lane).
    constexpr uint64_t low_bytes = 0x00FF00FF00FF00FFull;
    while (n >= 8) {
        uint64_t lanes = 0;
        size_t steps = 0;
        // 128 steps bring a lane to at most 65280, below the 65535 it can hold; a 129th could
        // reach 65790 and carry into its neighbour.
        while (n >= 8 && steps < 128) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            lanes += (w & low_bytes) + ((w >> 8) & low_bytes);
            p += 8;
            n -= 8;
            ++steps;
        }
        for (int i = 0; i < 4; ++i)
            sum += (lanes >> (16 * i)) & 0xFFFF;
    }
#endif
    // Picks up the tail too short for the wide loops, so the result is the same on either path.
    while (n--)
        sum += *p++;
    return sum;
}

// Grows the cursor by n and tells whether those n bytes fit in the buffer. The offset
// saturates instead of wrapping, so a huge n can never make a write look as if it fitted.
bool advance(qdtransfer_block *block, uint32_t n, uint32_t *old_offset) {
    *old_offset = block->offset;
    uint64_t grown = static_cast<uint64_t>(block->offset) + n;
    if (grown > std::numeric_limits<uint32_t>::max()) {
        block->offset = std::numeric_limits<uint32_t>::max();
        return false;
    }
    // The cursor moves before the fit is tested, which is what lets a null or short buffer measure
    // a block. With capacity 10 and offset 8, adding 4 gives offset 12 and false. The offset never
    // shrinks, so a smaller addition later cannot slip in behind one that was dropped.
    block->offset = static_cast<uint32_t>(grown);
    if (!block->buffer || block->offset > block->capacity)
        return false;
    // The stored length grows only for bytes that fit. Reading it here needs no further check,
    // because a started block's offset is at least 4 and lies within the capacity.
    store_u32(block->buffer, load_u32(block->buffer) + n);
    return true;
}

} // namespace

void QDTransferStart(qdtransfer_block *block, void *buffer, uint32_t capacity) {
    if (!block)
        return;
    block->buffer = static_cast<uint8_t *>(buffer);
    block->capacity = capacity;
    // The length field is counted even without a buffer, so measuring and writing give the same
    // total.
    block->offset = 4;
    block->result = nullptr;
    if (block->buffer && capacity >= 4)
        store_u32(block->buffer, 4);
}

void QDTransferStartWithRequest(qdtransfer_block *block, void *buffer, uint32_t capacity,
                                uint32_t request_code) {
    if (!block)
        return;
    QDTransferStart(block, buffer, capacity);
    // The code becomes the first four payload bytes and is thus covered by the checksum.
    QDTransferAdd(block, &request_code, sizeof request_code);
}

qdtransfer_buffer_result *QDTransferStartWithResult(qdtransfer_block *block, void *buffer,
                                                    uint32_t capacity) {
    if (!block)
        return nullptr;
    QDTransferStart(block, buffer, capacity);
    // The result is reserved ahead of the data because its value may be known only once the data
    // is written; QDTransferEndWithResult fills it in.
    auto *slot =
        static_cast<uint8_t *>(QDTransferTakeSpace(block, sizeof(qdtransfer_buffer_result)));
    if (!slot)
        return nullptr;
    // Gives the slot a defined value, so a block closed with plain QDTransferEnd carries result 0.
    store_u16(slot, 0);
    block->result = reinterpret_cast<qdtransfer_buffer_result *>(slot);
    return block->result;
}

void QDTransferAdd(qdtransfer_block *block, const void *source, uint32_t n) {
    if (!block)
        return;
    uint32_t at;
    // A null source still claims its n bytes but leaves their contents as they were.
    if (advance(block, n, &at) && source && n > 0)
        std::memcpy(block->buffer + at, source, n);
}

void *QDTransferTakeSpace(qdtransfer_block *block, uint32_t n) {
    if (!block)
        return nullptr;
    uint32_t at;
    // The caller has to fill the space before the block is ended, or the checksum will not match.
    return advance(block, n, &at) ? block->buffer + at : nullptr;
}

void *QDTransferAvailSpace(qdtransfer_block *block, uint32_t *available) {
    if (available)
        *available = 0;
    // Looking at the free tail does not move the cursor. Whoever writes there must claim the bytes
    // with QDTransferTakeSpace, which returns the same address if they fit.
    if (!block || !block->buffer || block->offset >= block->capacity)
        return nullptr;
    if (available)
        *available = block->capacity - block->offset;
    return block->buffer + block->offset;
}

uint32_t QDTransferEnd(qdtransfer_block *block) {
    if (!block)
        return 0;
    uint32_t at;
    // advance must come first: it adds the two checksum bytes to the stored length, and
    // QDTransferChecksum takes its range from that length.
    if (advance(block, sizeof(uint16_t), &at))
        store_u16(block->buffer + at, QDTransferChecksum(block->buffer, block->capacity));
    return block->offset;
}

uint32_t QDTransferEndWithResult(qdtransfer_block *block, qdtransfer_buffer_result result) {
    if (!block)
        return 0;
    // Has to happen before the end, since the checksum covers the result. The pointer is null when
    // the slot did not fit.
    if (block->result)
        std::memcpy(block->result, &result, sizeof result);
    return QDTransferEnd(block);
}

uint32_t QDTransferBlockLength(const void *block) {
    // Returns the stored word unchecked, so use it for stepping only after the block has been
    // validated.
    return block ? load_u32(static_cast<const uint8_t *>(block)) : 0;
}

uint16_t QDTransferChecksum(const void *block, uint32_t capacity) {
    if (!block || capacity < QD_TRANSFER_MIN_LENGTH)
        return QD_TRANSFER_BAD_CHECKSUM;
    const auto *bytes = static_cast<const uint8_t *>(block);
    uint32_t length = load_u32(bytes);
    // The length comes from the data itself. The upper bound keeps the sum inside the buffer, and
    // the lower one keeps the subtraction below from wrapping.
    if (capacity < length || length < QD_TRANSFER_MIN_LENGTH)
        return QD_TRANSFER_BAD_CHECKSUM;
    uint64_t sum = QD_TRANSFER_CHECKSUM_SEED + byte_sum(bytes + 4, length - QD_TRANSFER_MIN_LENGTH);
    return static_cast<uint16_t>(sum & QD_TRANSFER_CHECKSUM_MASK);
}

const uint8_t *QDTransferValidate(const void *block, uint32_t capacity, uint32_t *payload_length) {
    if (payload_length)
        *payload_length = 0;
    uint16_t computed = QDTransferChecksum(block, capacity);
    if (computed == QD_TRANSFER_BAD_CHECKSUM)
        return nullptr;
    const auto *bytes = static_cast<const uint8_t *>(block);
    uint32_t length = load_u32(bytes);
    // The stored checksum occupies the last two bytes of the block, not of the buffer; capacity
    // may be larger, which is what allows blocks to follow one another.
    if (load_u16(bytes + length - 2) != computed)
        return nullptr;
    if (payload_length)
        *payload_length = length - QD_TRANSFER_MIN_LENGTH;
    return bytes + 4;
}

const uint8_t *QDTransferValidateWithRequest(const void *block, uint32_t capacity, uint32_t *length,
                                             uint32_t *request_code) {
    if (length)
        *length = 0;
    uint32_t payload_length;
    const uint8_t *payload = QDTransferValidate(block, capacity, &payload_length);
    // A valid block too short to hold a request code is rejected too, with `length` left at 0.
    if (!payload || payload_length < sizeof(uint32_t))
        return nullptr;
    if (request_code)
        *request_code = load_u32(payload);
    if (length)
        *length = payload_length - sizeof(uint32_t);
    return payload + sizeof(uint32_t);
}

const uint8_t *QDTransferValidateWithResult(const void *block, uint32_t capacity, uint32_t *length,
                                            qdtransfer_buffer_result *result) {
    if (result)
        *result = 0;
    if (length)
        *length = 0;
    uint32_t payload_length;
    const uint8_t *payload = QDTransferValidate(block, capacity, &payload_length);
    if (!payload || payload_length < sizeof(qdtransfer_buffer_result))
        return nullptr;
    // Copied bytewise because the payload may start at any offset.
    if (result)
        std::memcpy(result, payload, sizeof *result);
    if (length)
        *length = payload_length - sizeof(qdtransfer_buffer_result);
    return payload + sizeof(qdtransfer_buffer_result);
}

void QDTransferWalkStart(qdtransfer_walker *walker, const void *sequence, uint32_t length) {
    if (!walker)
        return;
    walker->position = static_cast<const uint8_t *>(sequence);
    walker->remaining = sequence ? length : 0;
}

const uint8_t *QDTransferWalkNext(qdtransfer_walker *walker, uint32_t *payload_length) {
    if (payload_length)
        *payload_length = 0;
    if (!walker || !walker->position)
        return nullptr;
    const uint8_t *payload =
        QDTransferValidate(walker->position, walker->remaining, payload_length);
    // The end of the sequence arrives here as well, because zero remaining bytes cannot validate.
    // Clearing the position makes later calls return null, while a block with an empty payload
    // still returns a non-null pointer.
    if (!payload) {
        walker->position = nullptr;
        walker->remaining = 0;
        return nullptr;
    }
    // Read before the position moves, since the length sits at the start of the current block.
    uint32_t length = QDTransferBlockLength(walker->position);
    walker->position += length;
    walker->remaining -= length;
    return payload;
}
