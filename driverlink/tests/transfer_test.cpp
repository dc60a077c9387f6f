/*
 * Checks the framing that carries requests and replies: a four-byte length of the whole block, the
 * payload, and a two-byte checksum over the payload. A start call sets up a cursor, add and
 * take-space calls move it forward, and an end call completes the block and returns the size it
 * needs. When something does not fit, the cursor goes on counting without writing, so callers can
 * measure first or retry with more room. Validation and the walker go the other way, from raw
 * bytes back to payloads.
 */
#include "qd_transfer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// Copying the bytes avoids a misaligned read, since a field in a block can start at any address.
uint32_t u32_at(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16_at(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Builds a complete block around a payload.
std::vector<uint8_t> make_block(const std::vector<uint8_t> &payload) {
    // The 6 extra bytes are the length word and the checksum. The buffer fits exactly, so the end
    // call must return its full size.
    std::vector<uint8_t> buf(payload.size() + 6);
    qdtransfer_block b;
    QDTransferStart(&b, buf.data(), static_cast<uint32_t>(buf.size()));
    QDTransferAdd(&b, payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(QDTransferEnd(&b), buf.size());
    return buf;
}

TEST(TransferChecksum, SeedSumAndMask) {
    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        uint16_t checksum;
    };
    // The sum starts at 0x4321 and 0x8000 - 0x4321 = 0x3CDF. That is 61 bytes of 0xFF and one of
    // 28, which bring the sum to exactly 0x8000; masking with 0x7FFF then leaves 0. For "abc" it
    // is 0x4321 + 0x126 = 0x4447.
    std::vector<uint8_t> wraps(0x3CDF / 0xFF, 0xFF);
    wraps.push_back(static_cast<uint8_t>(0x3CDF % 0xFF));
    Case cases[] = {
        {"empty payload", {}, 0x4321},
        {"abc", {0x61, 0x62, 0x63}, 0x4447},
        {"sum reaching 0x8000 wraps to 0", wraps, 0x0000},
    };
    for (const auto &c : cases) {
        auto block = make_block(c.payload);
        EXPECT_EQ(QDTransferBlockLength(block.data()), c.payload.size() + 6) << c.what;
        EXPECT_EQ(QDTransferChecksum(block.data(), static_cast<uint32_t>(block.size())), c.checksum)
            << c.what;
        // The computed checksum must also be what the end call stored in the last two bytes.
        EXPECT_EQ(u16_at(block.data() + block.size() - 2), c.checksum) << c.what;
    }
}

TEST(TransferChecksum, LargePayloadMatchesAPlainByteSum) {
    // Odd sizes and a misaligned start exercise every path of the summing loop.
    for (size_t size : {1u, 15u, 16u, 63u, 64u, 65u, 1000u, 65530u}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = static_cast<uint8_t>(i * 131 + 7);
        // One byte more than the block needs, so that it can start at offset 1.
        std::vector<uint8_t> buf(size + 7);
        qdtransfer_block b;
        QDTransferStart(&b, buf.data() + 1, static_cast<uint32_t>(size + 6));
        QDTransferAdd(&b, payload.data(), static_cast<uint32_t>(size));
        QDTransferEnd(&b);
        // The reference adds in 64 bits and masks once at the end. Dropping the higher bits
        // earlier would give the same low 15 bits, so the order of masking does not matter.
        uint64_t sum = 0x4321;
        for (uint8_t byte : payload)
            sum += byte;
        EXPECT_EQ(QDTransferChecksum(buf.data() + 1, static_cast<uint32_t>(size + 6)), sum & 0x7FFF)
            << size;
    }
}

TEST(TransferChecksum, UnusableBlocks) {
    auto block = make_block({1, 2, 3});
    std::array<uint8_t, 4> tiny{6, 0, 0, 0};
    // 0xFFFF can stand for failure because a real checksum is masked to 15 bits and is at most
    // 0x7FFF.
    EXPECT_EQ(QDTransferChecksum(nullptr, 100), 0xFFFF);
    EXPECT_EQ(QDTransferChecksum(block.data(), 5), 0xFFFF);      // capacity < 6
    EXPECT_EQ(QDTransferChecksum(block.data(), 8), 0xFFFF);      // capacity < L
    EXPECT_EQ(QDTransferChecksum(tiny.data(), 3), 0xFFFF);       // capacity < 6
    std::array<uint8_t, 8> short_length{5, 0, 0, 0, 0, 0, 0, 0}; // L < 6
    EXPECT_EQ(QDTransferChecksum(short_length.data(), 8), 0xFFFF);
}

TEST(TransferBuilder, OverflowKeepsMeasuringWithoutWriting) {
    std::array<uint8_t, 16> buf;
    buf.fill(0xEE);
    qdtransfer_block b;
    // The cursor is told of 10 bytes while the array has 16, so the 6 beyond act as guards. The
    // first add brings the offset to 4 + 4 = 8; the second would bring it to 12.
    QDTransferStart(&b, buf.data(), 10);
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QDTransferAdd(&b, payload, 4);
    QDTransferAdd(&b, payload + 4, 4); // does not fit: 12 > 10
    // 4 + 8 + 2 = 14, counting the add that was refused.
    EXPECT_EQ(QDTransferEnd(&b), 14u); // the length the whole block needs
    EXPECT_EQ(u32_at(buf.data()), 8u); // only the fitting writes counted
    // Bytes 8 and 9 are within the capacity but must stay untouched too: a refused add copies no
    // part of its data, and no checksum is written.
    for (size_t i = 8; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " written beyond what fitted";
}

TEST(TransferBuilder, APayloadLargerThanTheBufferIsMeasuredButNotWritten) {
    // Eight payload bytes added in one call to a 10-byte buffer: 4 + 8 = 12 > 10.
    std::array<uint8_t, 10> buf{};
    qdtransfer_block b;
    QDTransferStart(&b, buf.data(), buf.size());
    uint8_t payload[8] = {};
    QDTransferAdd(&b, payload, 8);
    EXPECT_EQ(QDTransferEnd(&b), 14u);
    // No payload was accepted, so the stored length covers the length word alone, while the end
    // call still reports the full need.
    EXPECT_EQ(u32_at(buf.data()), 4u);
}

TEST(TransferBuilder, NullBufferMeasuresOnly) {
    qdtransfer_block b;
    QDTransferStartWithRequest(&b, nullptr, 0, 12);
    // A null source is fine here because without a buffer nothing is copied; the 100 bytes are
    // just counted.
    QDTransferAdd(&b, nullptr, 100);
    EXPECT_EQ(QDTransferTakeSpace(&b, 4), nullptr);
    // Starts at a value that cannot be right, so the check shows that the call really sets it to
    // 0.
    uint32_t avail = 99;
    EXPECT_EQ(QDTransferAvailSpace(&b, &avail), nullptr);
    EXPECT_EQ(avail, 0u);
    EXPECT_EQ(QDTransferEnd(&b), 4u + 4 + 100 + 4 + 2);
}

TEST(TransferBuilder, NullCursorDoesNothing) {
    uint8_t buf[16] = {};
    QDTransferStart(nullptr, buf, sizeof buf);
    QDTransferStartWithRequest(nullptr, buf, sizeof buf, 1);
    EXPECT_EQ(QDTransferStartWithResult(nullptr, buf, sizeof buf), nullptr);
    QDTransferAdd(nullptr, buf, 4);
    EXPECT_EQ(QDTransferTakeSpace(nullptr, 4), nullptr);
    uint32_t avail = 7;
    EXPECT_EQ(QDTransferAvailSpace(nullptr, &avail), nullptr);
    EXPECT_EQ(avail, 0u);
    EXPECT_EQ(QDTransferEnd(nullptr), 0u);
    EXPECT_EQ(QDTransferEndWithResult(nullptr, -5), 0u);
    for (uint8_t byte : buf)
        EXPECT_EQ(byte, 0);
}

TEST(TransferBuilder, HugeAddCannotWrapTheOffset) {
    std::array<uint8_t, 64> buf{};
    qdtransfer_block b;
    QDTransferStart(&b, buf.data(), buf.size());
    // Without saturation 4 + 0xFFFFFFFE would wrap to 2 and pass the capacity check.
    EXPECT_EQ(QDTransferTakeSpace(&b, 0xFFFFFFFEu), nullptr);
    // Even a single byte must be refused now: the offset stays beyond the capacity after the huge
    // request, though the buffer itself has room. The length word therefore remains 4.
    QDTransferAdd(&b, buf.data(), 1);
    EXPECT_EQ(u32_at(buf.data()), 4u);
    EXPECT_GT(QDTransferEnd(&b), buf.size());
}

TEST(TransferBuilder, RequestAndResultRoundTrip) {
    std::array<uint8_t, 64> buf{};
    qdtransfer_block b;
    // The request code comes before the payload and is not part of the data length handed back: 4
    // + 4 + 2 + 2 = 12 bytes in total, with 2 of data.
    QDTransferStartWithRequest(&b, buf.data(), buf.size(), 0x12345678);
    uint16_t arg = 0xBEEF;
    QDTransferAdd(&b, &arg, 2);
    uint32_t len = QDTransferEnd(&b);
    EXPECT_EQ(len, 12u);

    uint32_t code = 0, data_len = 99;
    const uint8_t *data = QDTransferValidateWithRequest(buf.data(), len, &data_len, &code);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(code, 0x12345678u);
    EXPECT_EQ(data_len, 2u);
    EXPECT_EQ(u16_at(data), 0xBEEF);

    std::array<uint8_t, 64> reply{};
    // The result slot is reserved before the data but filled by the end call, so a reply can be
    // built before its outcome is known. The cursor is reused, which the start call allows by
    // setting it up afresh.
    qdtransfer_buffer_result *slot = QDTransferStartWithResult(&b, reply.data(), reply.size());
    ASSERT_NE(slot, nullptr);
    QDTransferAdd(&b, "xyz", 3);
    uint32_t reply_len = QDTransferEndWithResult(&b, -103);
    qdtransfer_buffer_result result = 0;
    data = QDTransferValidateWithResult(reply.data(), reply_len, &data_len, &result);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(result, -103);
    EXPECT_EQ(data_len, 3u);
    EXPECT_EQ(std::memcmp(data, "xyz", 3), 0);
}

TEST(TransferBuilder, ResultSlotThatDoesNotFitIsNull) {
    std::array<uint8_t, 5> buf{};
    qdtransfer_block b;
    EXPECT_EQ(QDTransferStartWithResult(&b, buf.data(), buf.size()), nullptr);
    // Five bytes hold the length word but not the two-byte result after it. The slot stays null,
    // so the end call has nowhere to store 7 and just reports 4 + 2 + 2 = 8.
    EXPECT_EQ(b.result, nullptr);
    EXPECT_EQ(QDTransferEndWithResult(&b, 7), 8u);
}

TEST(TransferBuilder, NestedBlocksGrowTheOuterBlockEvenWhenTheyDoNotFit) {
    // Fits: the inner block is built in the free tail and taken whole.
    std::array<uint8_t, 64> buf{};
    qdtransfer_block outer, inner;
    QDTransferStartWithResult(&outer, buf.data(), buf.size());
    uint32_t avail = 0;
    void *tail = QDTransferAvailSpace(&outer, &avail);
    ASSERT_NE(tail, nullptr);
    // The 6 bytes in use are the length word and the result slot. The two bytes that the outer
    // checksum will need are still counted as available.
    EXPECT_EQ(avail, buf.size() - 6);
    QDTransferStart(&inner, tail, avail);
    QDTransferAdd(&inner, "hello", 5);
    uint32_t inner_len = QDTransferEnd(&inner);
    // Space is taken only after the inner block is finished, because its length is not known
    // earlier. Getting the same address back means the block already lies in place and no copy is
    // needed.
    EXPECT_EQ(QDTransferTakeSpace(&outer, inner_len), tail);
    uint32_t outer_len = QDTransferEndWithResult(&outer, 1);
    EXPECT_EQ(outer_len, 6u + 11 + 2);

    uint32_t len = 0;
    qdtransfer_buffer_result result = 0;
    const uint8_t *payload = QDTransferValidateWithResult(buf.data(), outer_len, &len, &result);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(result, 1);
    uint32_t inner_payload_len = 0;
    const uint8_t *inner_payload = QDTransferValidate(payload, len, &inner_payload_len);
    ASSERT_NE(inner_payload, nullptr);
    EXPECT_EQ(inner_payload_len, 5u);

    // Does not fit: the outer end still reports the total size needed.
    std::array<uint8_t, 16> small{};
    QDTransferStartWithResult(&outer, small.data(), small.size());
    tail = QDTransferAvailSpace(&outer, &avail);
    QDTransferStart(&inner, tail, avail);
    QDTransferAdd(&inner, "a longer payload", 16);
    inner_len = QDTransferEnd(&inner);
    EXPECT_EQ(inner_len, 22u);
    // The tail has 16 - 6 = 10 bytes and the inner block needs 22. Taking the space fails but
    // still moves the outer cursor, which is how the missing size gets into the outer total of 30.
    EXPECT_EQ(QDTransferTakeSpace(&outer, inner_len), nullptr);
    EXPECT_EQ(QDTransferEnd(&outer), 6u + 22 + 2);
}

TEST(TransferValidate, CapacityAndChecksumRules) {
    auto block = make_block({10, 20, 30, 40});
    const uint32_t L = static_cast<uint32_t>(block.size());
    uint32_t len = 99;
    EXPECT_NE(QDTransferValidate(block.data(), L, &len), nullptr);
    EXPECT_EQ(len, 4u);
    // Capacity is an upper bound: trailing bytes are ignored, whereas one byte too few makes the
    // block invalid and resets the length to 0.
    EXPECT_NE(QDTransferValidate(block.data(), L + 100, &len), nullptr);
    EXPECT_EQ(QDTransferValidate(block.data(), L - 1, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(QDTransferValidate(nullptr, L, &len), nullptr);

    struct Corruption {
        const char *what;
        size_t offset;
        uint8_t xor_mask;
    } corruptions[] = {
        {"payload byte", 5, 0x01},
        {"checksum bit 15 only", L - 1, 0x80},
        {"checksum low byte", L - 2, 0x01},
        {"length word", 0, 0x01},
    };
    for (const auto &c : corruptions) {
        auto broken = block;
        broken[c.offset] ^= c.xor_mask;
        len = 99;
        EXPECT_EQ(QDTransferValidate(broken.data(), L, &len), nullptr) << c.what;
        EXPECT_EQ(len, 0u) << c.what;
    }
}

TEST(TransferValidate, PayloadTooShortForRequestOrResult) {
    auto one = make_block({0x7F});
    uint32_t len = 99;
    qdtransfer_buffer_result result = 42;
    // The block is sound as a plain one. It is refused below because one payload byte cannot hold
    // a two-byte result, and the outputs are then set to 0; three bytes are likewise too few for a
    // four-byte request code.
    EXPECT_NE(QDTransferValidate(one.data(), 7, &len), nullptr);
    EXPECT_EQ(QDTransferValidateWithResult(one.data(), 7, &len, &result), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(result, 0);

    auto three = make_block({1, 2, 3});
    uint32_t code = 0;
    len = 99;
    EXPECT_EQ(QDTransferValidateWithRequest(three.data(), 9, &len, &code), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(TransferWalker, StopsAtTheFirstBrokenBlock) {
    std::vector<uint8_t> seq;
    for (const auto &payload :
         {std::vector<uint8_t>{1}, std::vector<uint8_t>{2, 2}, std::vector<uint8_t>{3, 3, 3}}) {
        auto block = make_block(payload);
        seq.insert(seq.end(), block.begin(), block.end());
    }
    // The blocks take 7, 8 and 9 bytes, so this is the first payload byte of the third, just after
    // its length word.
    seq[7 + 8 + 4] ^= 0xFF; // third block's payload
    qdtransfer_walker w;
    QDTransferWalkStart(&w, seq.data(), static_cast<uint32_t>(seq.size()));
    uint32_t len;
    const uint8_t *p = QDTransferWalkNext(&w, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 1u);
    p = QDTransferWalkNext(&w, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(QDTransferWalkNext(&w, &len), nullptr);
    // Asking again after a failure gives null once more, so a loop that ends at null does not
    // resume behind the broken block.
    EXPECT_EQ(QDTransferWalkNext(&w, &len), nullptr);
}

} // namespace
