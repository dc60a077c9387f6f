/*
 * Wraps the Qt event loop in timers, descriptor callbacks and nested waits. Entry points that need
 * Qt call EnsureEventLoop() first, since timers, notifiers and loops depend on an application
 * object. Each Qt object lives in a heap-allocated Impl, so a signal can reach the user's action
 * through a raw pointer until the owning wrapper is destroyed. Both the main loop and ModalLoop
 * turn a quit that comes too early into a flag, which the next run consumes instead of looping.
 */
#include "qd_run_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <limits>

namespace qd::carbon {

namespace {

bool g_quit_requested = false;
bool g_loop_running = false;

// Milliseconds for a QTimer, clamped: Qt takes an int.
int to_milliseconds(EventTimerInterval seconds) {
    // Zero and negative values mean "as soon as the loop is reached"; callers for whom negative
    // means "never" must test for that before calling.
    if (seconds <= 0)
        return 0;
    // Rounds up so that a short positive delay does not become 0: 0.0001 s is 0.1 ms and yields 1
    // ms. The limit is about 24.8 days.
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(ms);
}

} // namespace

void EnsureEventLoop() {
    if (QCoreApplication::instance())
        return;
    // Qt keeps references to argc and argv for the application's lifetime.
    static int argc = 1;
    // A writable array, because Qt takes argv as char ** and a string literal cannot be used as
    // char *.
    static char name[] = "quilldeck";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

void RunApplicationEventLoop() {
    EnsureEventLoop();
    // One early request cancels exactly one run; clearing the flag lets a later call loop
    // normally.
    if (g_quit_requested) {
        g_quit_requested = false;
        return;
    }
    g_loop_running = true;
    QCoreApplication::exec();
    g_loop_running = false;
    g_quit_requested = false;
}

void QuitApplicationEventLoop() {
    if (g_loop_running) {
        QCoreApplication::exit(0);
        return;
    }
    // Qt forgets an exit() that comes before exec() and would instead end every nested loop
    // started meanwhile; remember the request for the next run instead.
    g_quit_requested = true;
}

std::uint32_t TickCount() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    const auto elapsed = duration_cast<microseconds>(steady_clock::now() - start).count();
    // Multiplying before dividing keeps the fraction: 250000 microseconds give 15 ticks, whereas
    // whole seconds would give 0. The cast wraps to 0 after roughly 828 days, so compare ticks by
    // unsigned subtraction.
    return static_cast<std::uint32_t>(elapsed * 60 / 1000000);
}

// ---------------------------------------------------------------------------------------
// EventLoopTimer

struct EventLoopTimer::Impl {
    QTimer timer;
    EventTimerInterval interval = 0;
    Action action;
    EventLoopTimer *owner = nullptr;
    std::uint64_t fired = 0;
    bool pending = true;

    void arm(EventTimerInterval from_now) {
        // Any negative delay parks the timer, and a later call with zero or more revives it.
        // Starting a QTimer that is already running replaces its old deadline.
        if (from_now < 0) {
            timer.stop();
            pending = false;
            return;
        }
        pending = true;
        timer.start(to_milliseconds(from_now));
    }

    void fire() {
        ++fired;
        // Rearming comes before the action, so a set_next_fire_time() call made inside the action
        // wins over the interval, and a one-shot timer can schedule itself again. With first_fire
        // 0.5 and interval 2, firings fall near 0.5, 2.5 and 4.5 seconds.
        if (interval > 0) {
            timer.start(to_milliseconds(interval));
        } else {
            pending = false;
        }
        // Last: the action may destroy the timer.
        action(*owner);
    }
};

std::unique_ptr<EventLoopTimer>
EventLoopTimer::install(EventTimerInterval first_fire, EventTimerInterval interval, Action action) {
    EnsureEventLoop();
    auto impl = std::make_unique<Impl>();
    impl->interval = interval;
    impl->action = std::move(action);
    // Single shot even for repeating timers: fire() starts each following period itself, which
    // lets the first delay differ from the interval.
    impl->timer.setSingleShot(true);
    impl->timer.setTimerType(Qt::PreciseTimer);
    std::unique_ptr<EventLoopTimer> timer(new EventLoopTimer(std::move(impl)));
    Impl *raw = timer->impl_.get();
    raw->owner = timer.get();
    QObject::connect(&raw->timer, &QTimer::timeout, [raw] { raw->fire(); });
    raw->arm(first_fire < 0 ? kEventDurationForever : first_fire);
    return timer;
}

EventLoopTimer::EventLoopTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLoopTimer::~EventLoopTimer() = default;

void EventLoopTimer::set_next_fire_time(EventTimerInterval from_now) {
    impl_->arm(from_now);
}
EventTimerInterval EventLoopTimer::interval() const {
    return impl_->interval;
}
bool EventLoopTimer::is_pending() const {
    return impl_->pending;
}
std::uint64_t EventLoopTimer::fire_count() const {
    return impl_->fired;
}

// ---------------------------------------------------------------------------------------
// FileDescriptorSource

struct FileDescriptorSource::Impl {
    explicit Impl(int descriptor) : fd(descriptor), notifier(descriptor, QSocketNotifier::Read) {}
    int fd;
    QSocketNotifier notifier;
    Action action;
};

std::unique_ptr<FileDescriptorSource> FileDescriptorSource::add(int fd, Action action) {
    // Callers must check for null, which is the answer to a negative descriptor or an empty
    // action.
    if (fd < 0 || !action)
        return nullptr;
    EnsureEventLoop();
    auto impl = std::make_unique<Impl>(fd);
    impl->action = std::move(action);
    Impl *raw = impl.get();
    QObject::connect(&raw->notifier, &QSocketNotifier::activated,
                     [raw](QSocketDescriptor, QSocketNotifier::Type) { raw->action(raw->fd); });
    return std::unique_ptr<FileDescriptorSource>(new FileDescriptorSource(std::move(impl)));
}

FileDescriptorSource::FileDescriptorSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileDescriptorSource::~FileDescriptorSource() = default;
int FileDescriptorSource::fd() const {
    return impl_->fd;
}
void FileDescriptorSource::set_enabled(bool enabled) {
    impl_->notifier.setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------
// ModalLoop

struct ModalLoop::Impl {
    QEventLoop loop;
    bool running = false;
    bool quit_requested = false;
};

ModalLoop::ModalLoop() {
    EnsureEventLoop();
    // Built in the body rather than the initializer list, because the QEventLoop inside must not
    // be constructed before the application object exists.
    impl_ = std::make_unique<Impl>();
}

ModalLoop::~ModalLoop() = default;

ModalLoop::Result ModalLoop::run(EventTimerInterval timeout) {
    if (impl_->quit_requested) {
        impl_->quit_requested = false;
        return Result::Quit;
    }
    QTimer limit;
    limit.setSingleShot(true);
    // A negative timeout leaves the timer unstarted, so only quit() ends the wait. Exit code 1
    // marks the timeout and 0 a quit, which is how the result is told apart below.
    if (timeout >= 0) {
        QObject::connect(&limit, &QTimer::timeout, &impl_->loop, [this] { impl_->loop.exit(1); });
        limit.start(to_milliseconds(timeout));
    }
    impl_->running = true;
    const int code = impl_->loop.exec();
    impl_->running = false;
    impl_->quit_requested = false;
    return code == 1 ? Result::TimedOut : Result::Quit;
}

void ModalLoop::quit() {
    if (impl_->running)
        impl_->loop.exit(0);
    else
        impl_->quit_requested = true;
}

bool ModalLoop::is_running() const {
    return impl_->running;
}

} // namespace qd::carbon
