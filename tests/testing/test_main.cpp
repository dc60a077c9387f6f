// Main of every test program: a process-wide scratch root and HOME, so that no test can
// touch the real system even when it forgets to make its own.
#include "qd_test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

class ScratchEnvironment : public ::testing::Environment {
public:
    void SetUp() override { scratch_ = std::make_unique<qd::test::ScratchRoot>(); }
    void TearDown() override { scratch_.reset(); }

private:
    std::unique_ptr<qd::test::ScratchRoot> scratch_;
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ScratchEnvironment); // gtest owns it
    return RUN_ALL_TESTS();
}
