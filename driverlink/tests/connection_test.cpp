/*
 * Exercises the process-wide link to the simulated driver: opening and closing it, sizing its two
 * shared memory areas, and the status codes that a failed exchange yields. The fixture connects
 * before each test. A test then calls a ready-made request function, or builds a block in the
 * input area and sends it with CallDriverTransfer, whose reply comes back through the output area.
 * Faults are armed in the daemon beforehand and spoil the next exchange. Failure paths print to
 * stderr, so those tests capture it and some compare the text.
 */
#include "driver_fixture.h"

#include "qd_driver_api.h"

#include <cstring>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Leaves an InControlPanel request in the input area; its reply is an 8-byte block.
void build_small_request() {
    qd_driver_shared_memory *in = qd_driver_input_area();
    qdtransfer_block block;
    // Nothing is sent here; the finished block waits in the input area for CallDriverTransfer. It
    // is 4 + 4 + 1 + 2 = 11 bytes long: length word, request code, flag and checksum.
    QDTransferStartWithRequest(&block, in->address, in->size, QD_REQ_IN_CONTROL_PANEL);
    uint8_t flag = 0;
    QDTransferAdd(&block, &flag, 1);
    QDTransferEnd(&block);
}
// Length word 4, payload 2, checksum 2. A delta given to reply_data_changes_by adds straight to
// this, which lets a test aim at an exact reply size.
constexpr int kSmallReplyLength = 8;

} // namespace

using Connection = DriverLinkTest;

TEST_F(Connection, ConnectOpensTwo64KAreasOnceAndDisconnectClosesThem) {
    qd_driver_shared_memory *in = qd_driver_input_area();
    qd_driver_shared_memory *out = qd_driver_output_area();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->size, 65536u);
    EXPECT_EQ(out->size, 65536u);
    EXPECT_NE(in->memory_id, out->memory_id);
    uint32_t in_id = in->memory_id;

    // Connecting while connected succeeds and keeps the areas. The id is compared as well as the
    // pointer, since a new area could sit at the same place.
    EXPECT_TRUE(ConnectToDriver());
    EXPECT_EQ(qd_driver_input_area(), in);
    EXPECT_EQ(qd_driver_input_area()->memory_id, in_id);

    DisconnectFromDriver();
    EXPECT_FALSE(qd_driver_is_connected());
    EXPECT_EQ(qd_driver_input_area(), nullptr);
    EXPECT_EQ(qd_driver_output_area(), nullptr);
    DisconnectFromDriver(); // harmless when closed

    // Any request reconnects.
    EXPECT_EQ(InControlPanel(0), 1);
    EXPECT_TRUE(qd_driver_is_connected());
}

// A broken link is not connected, whatever it was before: the next request reaches the
// daemon that took the old one's place.
TEST_F(Connection, ADriverRestartedUnderTheLinkIsReachedAgain) {
    ASSERT_EQ(InControlPanel(0), 1);
    ASSERT_TRUE(daemon_.restart()) << daemon_.error();
    // The first exchange finds the old connection broken.
    CaptureStderr();
    // The request that meets the broken link fails with 0 and is not repeated. It does close the
    // link, areas included, and that is what makes the next request connect afresh.
    EXPECT_EQ(InControlPanel(0), 0);
    GetCapturedStderr();
    EXPECT_FALSE(qd_driver_is_connected());
    EXPECT_EQ(qd_driver_input_area(), nullptr);
    // And the next one connects to the new daemon.
    EXPECT_EQ(InControlPanel(0), 1);
    EXPECT_TRUE(qd_driver_is_connected());
    ASSERT_NE(qd_driver_input_area(), nullptr);
    EXPECT_EQ(qd_driver_input_area()->size, 65536u);
}

TEST_F(Connection, AreasGrowInWholeStepsAndNeverShrink) {
    struct Case {
        int start, needed, size;
    };
    // Sizes round up to multiples of 65536: 65537 takes two steps, 131072, and 200000 takes four,
    // 262144, because three give just 196608. A need of 10 leaves a 262144-byte area at its size.
    const Case cases[] = {
        {65536, 65536, 65536}, // same size, but a new area
        {65536, 65537, 131072}, {65536, 200000, 262144},
        {262144, 10, 262144},   {131072, 131073, 196608},
    };
    for (const Case &c : cases) {
        qd_driver_shared_memory *area = newSharedMemory(c.start);
        ASSERT_NE(area, nullptr);
        uint32_t old_id = area->memory_id;
        EXPECT_TRUE(resizeSharedMemory(&area, c.needed)) << c.needed;
        EXPECT_EQ(area->size, static_cast<uint32_t>(c.size)) << c.needed;
        // The id changes even when the size does not, so an id read before a resize no longer
        // names the area.
        EXPECT_NE(area->memory_id, old_id) << c.needed;
        std::memset(area->address, 0x5A, area->size); // the whole area is ours to write
        releaseSharedMemory(area);
    }

    qd_driver_shared_memory *none = nullptr;
    EXPECT_TRUE(resizeSharedMemory(&none, 70000)); // no area yet: starts from one step
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->size, 131072u);
    releaseSharedMemory(none);
    // A null area is a valid start, but a null pointer to the area variable leaves nowhere to
    // store the result and is refused.
    EXPECT_FALSE(resizeSharedMemory(nullptr, 10));

    ASSERT_TRUE(ResizeInputSharedMemory(65537));
    EXPECT_EQ(qd_driver_input_area()->size, 131072u);
    ASSERT_TRUE(ResizeOutputSharedMemory(200000));
    EXPECT_EQ(qd_driver_output_area()->size, 262144u);
    EXPECT_EQ(InControlPanel(1), 1); // the replaced areas are the ones in use
}

TEST_F(Connection, FailedGrowthKeepsTheOldAreaInUse) {
    qd_driver_shared_memory *before = qd_driver_input_area();
    CaptureStderr();
    // The driver refuses areas this large.
    EXPECT_FALSE(ResizeInputSharedMemory(64 * 1024 * 1024));
    std::string messages = GetCapturedStderr();
    EXPECT_NE(messages.find("kQDNewSharedMemory failed with result = "), std::string::npos)
        << messages;
    // A refused growth leaves pointer and size untouched, so a caller told false can go on using
    // the link with the smaller area.
    EXPECT_EQ(qd_driver_input_area(), before);
    EXPECT_EQ(before->size, 65536u);
    EXPECT_EQ(InControlPanel(1), 1);
}

// The three deltas turn the 8-byte reply into one of 65535, 65536 and 65537 bytes. Only the first
// is below the area size; a reply that would exactly fill the area already counts as too large and
// takes the growth path.
TEST_F(Connection, ReplyOfExactlyTheAreaSizeGrowsTheOutputAreaAndResends) {
    struct Case {
        int delta;
        uint32_t area_after;
    };
    // The second send carries no fault, so its small reply is what the caller sees.
    for (Case c :
         {Case{65536 - kSmallReplyLength - 1, 65536}, Case{65536 - kSmallReplyLength, 131072},
          Case{65536 - kSmallReplyLength + 1, 131072}}) {
        DisconnectFromDriver(); // back to fresh 64 KiB areas
        ASSERT_TRUE(ConnectToDriver());
        ASSERT_EQ(qd_driver_output_area()->size, 65536u);
        // Built after reconnecting, because disconnecting dropped the area that held the previous
        // request.
        build_small_request();
        reply_data_changes_by(c.delta);
        uint32_t reply_length = 0;
        EXPECT_EQ(CallDriverTransfer(1, &reply_length), 0) << c.delta;
        EXPECT_EQ(qd_driver_output_area()->size, c.area_after) << c.delta;
        // Without growth the enlarged reply itself arrives, 8 + 65527 = 65535 bytes; after growth
        // it is the plain 8-byte reply to the second send.
        uint32_t expected = c.area_after == 65536 ? kSmallReplyLength + c.delta : kSmallReplyLength;
        EXPECT_EQ(reply_length, expected) << c.delta;
    }
}

TEST_F(Connection, WithoutResizeAReplyThatDoesNotFitGivesMinus10AndItsLength) {
    build_small_request();
    reply_data_changes_by(65535);
    uint32_t reply_length = 0;
    EXPECT_EQ(CallDriverTransfer(0, &reply_length), QD_ERR_REPLY_TOO_LARGE);
    // 8 + 65535 = 65543 bytes, 7 more than the area holds. The caller learns the length needed
    // although the area stays as it was.
    EXPECT_EQ(reply_length, static_cast<uint32_t>(kSmallReplyLength + 65535));
    EXPECT_EQ(qd_driver_output_area()->size, 65536u);
}

// Only a negative output that fits the 16-bit status is passed through as the driver's code. Zero,
// positive and out-of-range outputs become QD_ERR_TRANSPORT, so a failed exchange cannot pass for
// a success.
TEST_F(Connection, TransportFailuresPassDriverCodesThroughAndOthersAsMinus50) {
    struct Case {
        const char *output;
        int16_t status;
        const char *message;
    };
    const Case cases[] = {
        {"-36", -36, "Quilldeck - Driver comm failed with error 0xe00002bc and output=-36\n"},
        {"5", QD_ERR_TRANSPORT,
         "Quilldeck - Driver comm failed with error 0xe00002bc and output=5\n"},
        {"0", QD_ERR_TRANSPORT,
         "Quilldeck - Driver comm failed with error 0xe00002bc and output=0\n"},
        // A code that would read as 0 once cut to 16 bits must not look like success.
        {"-65536", QD_ERR_TRANSPORT,
         "Quilldeck - Driver comm failed with error 0xe00002bc and output=-65536\n"},
    };
    for (const Case &c : cases) {
        build_small_request();
        control({"fault", "transfer-error", c.output});
        uint32_t reply_length = 0;
        CaptureStderr();
        EXPECT_EQ(CallDriverTransfer(1, &reply_length), c.status) << c.output;
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    // The generic request reports the same status.
    control({"fault", "transfer-error", "-36"});
    // Starts at 99 so that the 0 expected below proves the failing call wrote it.
    uint32_t reply_length = 99;
    int16_t result = 0;
    CaptureStderr();
    EXPECT_EQ(MakeSimpleTransferRequest3(QD_REQ_IN_CONTROL_PANEL, "\1", 1, nullptr, 0, nullptr, 0,
                                         &reply_length, &result),
              nullptr);
    GetCapturedStderr();
    EXPECT_EQ(result, -36);
    EXPECT_EQ(reply_length, 0u);
}

TEST_F(Connection, WithoutADriverEveryRequestReportsMinus100) {
    DisconnectFromDriver();
    daemon_.stop();
    CaptureStderr();
    EXPECT_FALSE(ConnectToDriver());
    EXPECT_EQ(GetCapturedStderr(),
              "Service 'com_tavrenholm_quilldeck_iokit_TavrenholmMouseDriver' not found\n");

    uint32_t reply_length = 0;
    int16_t result = 0;
    // The requests below fail to connect as well; their messages are captured but not compared.
    CaptureStderr();
    EXPECT_EQ(CallDriverTransfer(1, &reply_length), QD_ERR_NOT_CONNECTED);
    EXPECT_EQ(MakeSimpleTransferRequest3(QD_REQ_GET_MOUSE_INFO, nullptr, 0, nullptr, 0, nullptr, 0,
                                         &reply_length, &result),
              nullptr);
    EXPECT_EQ(result, QD_ERR_NOT_CONNECTED);
    EXPECT_EQ(InitializeDriver(nullptr, 0), QD_ERR_NOT_CONNECTED);
    EXPECT_EQ(AllocateSpace(4, QD_ALLOC_GLOBAL_SPACE), QD_ERR_NOT_CONNECTED);
    // A size getter has no error code here: 0 also stands for an empty list.
    EXPECT_EQ(GetActionListSize(0, 0), 0);
    GetCapturedStderr();
    EXPECT_FALSE(qd_driver_is_connected());
}
