// Timers that call a target's slot (taking the timer as its QObject *): on the Qt event loop,
// or, while a test has a ScriptedClock installed, when that clock is advanced.
#pragma once

#include "qd_target_action.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

namespace qd::appkit {

class ScriptedClock;

class Timer : public QObject {
    Q_OBJECT
public:
    // A running timer firing every interval seconds (once when repeats is false).
    static std::unique_ptr<Timer> scheduled(double interval_seconds, QObject *target,
                                            const char *slot, bool repeats);
    ~Timer() override;

    bool isValid() const { return valid_; }
    void invalidate();
    double timeInterval() const { return interval_; }
    // Calls the target now (a one-shot timer is then invalid).
    void fire();

private:
    Timer(double interval_seconds, QObject *target, const char *slot, bool repeats);
    friend class ScriptedClock;

    double interval_;
    TargetAction action_;
    bool repeats_;
    bool valid_ = true;
    double due_ = 0; // on the scripted clock
    ScriptedClock *clock_ = nullptr;
    QTimer qt_timer_;
};

// Test time: timers made while it is installed run only from advance().
class ScriptedClock {
public:
    ScriptedClock();
    ~ScriptedClock();
    ScriptedClock(const ScriptedClock &) = delete;
    ScriptedClock &operator=(const ScriptedClock &) = delete;

    // Moves time on, firing every due timer in time order.
    void advance(double seconds);
    double now() const { return now_; }
    std::size_t valid_timer_count() const;

private:
    friend class Timer;
    void add(Timer *timer);
    void remove(Timer *timer);
    double now_ = 0;
    std::vector<Timer *> timers_;
    ScriptedClock *previous_ = nullptr;
};

} // namespace qd::appkit
