// A real simulated driver on a private socket for each test, and this process connected to
// it. The connection is process-wide, so every test leaves it closed again.
#pragma once

#include "qd_driver_connection.h"
#include "qd_driver_test_daemon.h"
#include "qd_test_env.h"
#include "qd_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class DriverLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.running()) << daemon_.error();
        ASSERT_TRUE(ConnectToDriver());
    }
    void TearDown() override { DisconnectFromDriver(); }

    // One control command of the daemon; fails the test when it is refused.
    void control(const std::vector<std::string> &args) {
        std::string output;
        ASSERT_EQ(daemon_.control(args, &output), 0) << output;
    }
    // The next reply's data part grows or shrinks by delta bytes (checksum kept valid).
    void reply_data_changes_by(int delta) {
        control({"fault", "data-length", std::to_string(delta)});
    }

    // What the last request left in the input area.
    static const uint8_t *request_bytes() {
        return static_cast<const uint8_t *>(qd_driver_input_area()->address);
    }
    static uint32_t request_length() { return QDTransferBlockLength(request_bytes()); }

    qd::test::ScratchRoot root_;
    qd::driver::TestDriverDaemon daemon_;
};
