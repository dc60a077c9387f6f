/*
 * Drives a timer from one of two sources, picked once in its constructor: the Qt event loop, or
 * the ScriptedClock installed at that moment. Both routes end in fire(), which calls the target's
 * slot by name. A clock and its timers hold plain pointers to each other, so each destructor
 * detaches itself from the other side.
 */
#include "qd_timer.h"

#include <algorithm>

namespace qd::appkit {

namespace {
ScriptedClock *g_clock = nullptr;
}

std::unique_ptr<Timer> Timer::scheduled(double interval_seconds, QObject *target, const char *slot,
                                        bool repeats) {
    return std::unique_ptr<Timer>(new Timer(interval_seconds, target, slot, repeats));
}

// Zero or less becomes 0.0001, so a repeating timer's due time still moves and advance() can end;
// on the Qt timer it truncates to 0 ms.
Timer::Timer(double interval_seconds, QObject *target, const char *slot, bool repeats)
    : interval_(interval_seconds > 0 ? interval_seconds : 0.0001), action_{target, slot},
      repeats_(repeats) {
    if (g_clock != nullptr) {
        clock_ = g_clock;
        due_ = clock_->now() + interval_;
        clock_->add(this);
        return;
    }
    qt_timer_.setSingleShot(!repeats);
    qt_timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&qt_timer_, &QTimer::timeout, this, &Timer::fire);
    qt_timer_.start(static_cast<int>(interval_ * 1000));
}

Timer::~Timer() {
    if (clock_ != nullptr)
        clock_->remove(this);
}

void Timer::invalidate() {
    valid_ = false;
    qt_timer_.stop();
}

void Timer::fire() {
    if (!valid_)
        return;
    // A one-shot is already invalid when its slot runs.
    if (!repeats_)
        invalidate();
    perform_action(action_.target, action_.slot.constData(), this);
}

ScriptedClock::ScriptedClock() : previous_(g_clock) {
    g_clock = this;
}

ScriptedClock::~ScriptedClock() {
    for (Timer *t : timers_)
        t->clock_ = nullptr;
    g_clock = previous_;
}

void ScriptedClock::add(Timer *timer) {
    timers_.push_back(timer);
}

void ScriptedClock::remove(Timer *timer) {
    std::erase(timers_, timer);
}

std::size_t ScriptedClock::valid_timer_count() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const Timer *t) { return t->valid_; }));
}

void ScriptedClock::advance(double seconds) {
    const double end = now_ + seconds;
    // Each round searches afresh, as a slot may add or remove timers. The 1e-9 absorbs rounding:
    // three steps of 0.1 give 0.30000000000000004, still due at advance(0.3).
    for (;;) {
        Timer *next = nullptr;
        for (Timer *t : timers_) {
            if (t->valid_ && t->due_ <= end + 1e-9 && (next == nullptr || t->due_ < next->due_))
                next = t;
        }
        if (next == nullptr)
            break;
        now_ = std::max(now_, next->due_);
        next->due_ += next->interval_;
        // The target may destroy the timer while it fires.
        next->fire();
    }
    now_ = end;
}

} // namespace qd::appkit
