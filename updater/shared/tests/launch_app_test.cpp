// Launching applications and waiting for them to quit, against a real qdsessiond on a
// private session bus and real launched programs.
#include "qd_session_testing.h"
#include "qd_test_env.h"
#include "qd_tfl_launch_app.h"
#include "qd_workspace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class Completion : public QObject {
    Q_OBJECT
public:
    std::vector<int> statuses;
public slots:
    void launchDidEnd(int status, QObject *) { statuses.push_back(status); }
};

// Serves the event loop for ms milliseconds, or until done.
bool serve(const std::function<bool()> &done, int ms) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

class LaunchApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "updater_launch_app_test";
        static char *argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr)
            new QCoreApplication(argc, argv); // lives for the test program
    }
    void SetUp() override {
        ASSERT_TRUE(qd::session::testing::use_private_session_bus());
        session_ = std::make_unique<qd::session::testing::SessionDaemon>();
        ASSERT_TRUE(session_->running());
        qd::appkit::set_shared_workspace(qd::appkit::make_system_workspace());
    }
    void TearDown() override {
        qd::appkit::set_shared_workspace(nullptr);
        session_.reset();
    }

    // An application bundle whose program registers itself and quits after lifetime ms.
    std::string make_app(const std::string &name, int lifetime) {
        const std::string bundle = root_.dir() + "/Applications/" + name + ".app";
        qd::test::write_file(bundle + "/Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                             "<dict><key>CFBundleExecutable</key><string>app</string></dict>"
                             "</plist>\n");
        qd::test::write_file(bundle + "/Contents/Resources/lifetime", std::to_string(lifetime));
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::copy_file(QD_LAUNCHED_APP, bundle + "/Contents/MacOS/app");
        return bundle;
    }

    qd::test::ScratchRoot root_;
    std::unique_ptr<qd::session::testing::SessionDaemon> session_;
};

TEST_F(LaunchApp, ASynchronousLaunchEndsWhenThatApplicationQuits) {
    const std::string target = make_app("Target", 700);
    const std::string other = make_app("Other", 100);
    Completion completion;
    // Another application starts and quits while the launched one runs.
    ASSERT_TRUE(qd::appkit::shared_workspace().launchApplication(other));
    auto launcher = TFLLaunchApp::launchApplication(QString::fromStdString(target), false,
                                                    &completion, "launchDidEnd");
    EXPECT_TRUE(completion.statuses.empty());
    EXPECT_TRUE(serve([&] { return launcher->havePSN(); }, 5000));
    serve([] { return false; }, 300); // "Other" has quit by now
    EXPECT_TRUE(completion.statuses.empty());
    ASSERT_TRUE(serve([&] { return !completion.statuses.empty(); }, 5000));
    serve([] { return false; }, 100);
    EXPECT_THAT(completion.statuses, ::testing::ElementsAre(1));
}

TEST_F(LaunchApp, AnAsynchronousLaunchEndsAtOnce) {
    Completion completion;
    auto launcher = TFLLaunchApp::launchApplication(QString::fromStdString(make_app("Quick", 100)),
                                                    true, &completion, "launchDidEnd");
    EXPECT_THAT(completion.statuses, ::testing::ElementsAre(0));
    serve([] { return false; }, 300);
    EXPECT_THAT(completion.statuses, ::testing::ElementsAre(0));
}

TEST_F(LaunchApp, AFailedLaunchEndsOnceWithMinusOne) {
    for (bool async : {false, true}) {
        Completion completion;
        auto launcher = TFLLaunchApp::launchApplication(
            QString::fromStdString(root_.dir() + "/Applications/Missing.app"), async, &completion,
            "launchDidEnd");
        serve([] { return false; }, 50);
        EXPECT_THAT(completion.statuses, ::testing::ElementsAre(-1)) << async;
    }
}

} // namespace

#include "launch_app_test.moc"
