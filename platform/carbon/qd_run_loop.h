// The application event loop, its timers and file-descriptor sources, and nested loops for
// modal waits. All of it runs on the main thread on top of the Qt event loop; the program
// creates its Qt application object first (EnsureEventLoop() does it for programs without one).
#pragma once

#include "qd_carbon_types.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qd::carbon {

// Seconds, as the event-loop timer calls take them.
using EventTimerInterval = double;
inline constexpr EventTimerInterval kEventDurationSecond = 1.0;
inline constexpr EventTimerInterval kEventDurationMillisecond = 0.001;
inline constexpr EventTimerInterval kEventDurationForever = -1.0;

// Creates a QCoreApplication when the process has no Qt application yet. GUI programs make
// their QApplication before calling anything here.
void EnsureEventLoop();

// Runs the main event loop until QuitApplicationEventLoop(); returns at once when a quit was
// requested before the loop started (a quit event that arrived during set-up still counts).
// Programs that take Apple Events run their loop through here.
void RunApplicationEventLoop();
void QuitApplicationEventLoop();

// Sixtieths of a second since the process started, like the system's tick count.
std::uint32_t TickCount();

// A timer on the main event loop: fires first after `first_fire` seconds, then every
// `interval` seconds (0 = once). Destroying the object removes the timer.
class EventLoopTimer {
public:
    using Action = std::function<void(EventLoopTimer &timer)>;

    static std::unique_ptr<EventLoopTimer> install(EventTimerInterval first_fire,
                                                   EventTimerInterval interval, Action action);
    ~EventLoopTimer();
    EventLoopTimer(const EventLoopTimer &) = delete;
    EventLoopTimer &operator=(const EventLoopTimer &) = delete;

    // Moves the next firing; the interval stays. kEventDurationForever parks the timer.
    void set_next_fire_time(EventTimerInterval from_now);
    EventTimerInterval interval() const;
    // False once a one-shot timer has fired or the timer is parked.
    bool is_pending() const;
    std::uint64_t fire_count() const;

    struct Impl;

private:
    explicit EventLoopTimer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Calls back on the main loop whenever the descriptor is readable (a driver notification port,
// a socket). The descriptor stays the caller's; destroy the source before closing it.
class FileDescriptorSource {
public:
    using Action = std::function<void(int fd)>;

    static std::unique_ptr<FileDescriptorSource> add(int fd, Action action);
    ~FileDescriptorSource();
    FileDescriptorSource(const FileDescriptorSource &) = delete;
    FileDescriptorSource &operator=(const FileDescriptorSource &) = delete;

    int fd() const;
    void set_enabled(bool enabled);

    struct Impl;

private:
    explicit FileDescriptorSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A nested loop for a modal wait (an alert, a wait for a flag set by a callback). Timers, file
// sources and incoming Apple Events keep being served while it runs.
class ModalLoop {
public:
    enum class Result { Quit, TimedOut };

    ModalLoop();
    // Not while run() is under way.
    ~ModalLoop();
    ModalLoop(const ModalLoop &) = delete;
    ModalLoop &operator=(const ModalLoop &) = delete;

    // Runs until quit() or until `timeout` seconds passed (kEventDurationForever: no limit).
    // A quit() before run() makes run() return Quit at once.
    Result run(EventTimerInterval timeout = kEventDurationForever);
    void quit();
    bool is_running() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qd::carbon
