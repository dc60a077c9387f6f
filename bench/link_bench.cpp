// Sending a whole button set to the simulated driver: building the blocks in place and
// sending them, next to the bare round trip of one empty request and of an already built
// request of the same size. Building should not dominate the send: "ratio" is build and send
// over the resend of the same bytes, measured in the same iterations (the goal is at most 2).
// Every send must have had each block of the set accepted.
#include "bench_side_by_side.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_response_blocks.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kMenuItems = 20;

// 24 buttons: clicks, a 20-item menu, URLs and keystrokes. Counts the blocks into *context
// when there is one.
void append_full_set(qdtransfer_block *request, void *context) {
    int appended = 0;
    const auto append = [&](auto build) {
        qd_append_block(request, build);
        ++appended;
    };
    static const char url[] = "http://www.tavrenholm.example/support/quilldeck/index.html";
    act_item keystroke = act_item{};
    keystroke.act = QD_ACT_KEYSTROKE;
    keystroke.act_seq = QD_SEQ_PRESS;
    keystroke.mods = QD_MOD_CMD;
    for (uint8_t button = 0; button < QD_BUTTON_COUNT; ++button) {
        bool preset = qd_is_preset_button(button);
        if (button == QD_BUTTON_B3) {
            append([&](void *tail, uint32_t room) {
                return build_menu_response_block(tail, room, 0, button, preset, kMenuItems, "");
            });
            for (uint8_t item = 1; item <= kMenuItems; ++item)
                append([&](void *tail, uint32_t room) {
                    return build_actlist_response_block(tail, room, 0, button, item, preset,
                                                        click_actlist, 2, "Menu item");
                });
        } else if (button < 2) {
            append([&](void *tail, uint32_t room) {
                return build_actlist_response_block(tail, room, 0, button, 0, preset,
                                                    button == 0 ? click_actlist : rclick_actlist, 2,
                                                    button == 0 ? "Click" : "Right Click");
            });
        } else if (button % 2 == 0) {
            append([&](void *tail, uint32_t room) {
                return build_dataspace_response_block(tail, room, 0, button, 0, preset,
                                                      launch_url_actlist, 1, url, sizeof url, 0,
                                                      "Support");
            });
        } else {
            act_item_set_ch12(keystroke, button);
            append([&](void *tail, uint32_t room) {
                return build_actlist_response_block(tail, room, 0, button, 0, preset, &keystroke, 1,
                                                    "Keystroke");
            });
        }
    }
    if (context)
        *static_cast<int *>(context) = appended;
}

// The driver answers a set with the number of blocks it stored.
int blocks_in_full_set() {
    int count = 0;
    qdtransfer_block request;
    uint32_t capacity = 0;
    SetResponseDataStart(&request, &capacity);
    append_full_set(&request, &count);
    return count;
}

// One daemon for the whole run; the link connects to it on first use.
qd::driver::TestDriverDaemon &daemon() {
    static qd::driver::TestDriverDaemon instance;
    return instance;
}

bool ready(benchmark::State &state) {
    if (!daemon().running() || !ConnectToDriver()) {
        state.SkipWithError(("no simulated driver: " + daemon().error()).c_str());
        return false;
    }
    return true;
}

bool whole_set_accepted(benchmark::State &state, int16_t status) {
    static const int expected = blocks_in_full_set();
    if (status == expected)
        return true;
    state.SkipWithError(("the driver stored " + std::to_string(status) + " of " +
                         std::to_string(expected) + " blocks")
                            .c_str());
    return false;
}

int16_t build_and_send(uint32_t *request_length) {
    uint32_t reply_length = 0;
    return QDSendResponseSet(append_full_set, nullptr, request_length, &reply_length);
}

// The request still lies in the input area: only the round trip.
int16_t resend() {
    uint32_t reply_length = 0;
    return SetResponseData(&reply_length);
}

void BM_BuildAndSendFullSet(benchmark::State &state) {
    if (!ready(state))
        return;
    uint32_t request_length = 0;
    for (auto _ : state)
        if (!whole_set_accepted(state, build_and_send(&request_length)))
            return;
    state.counters["request_bytes"] = request_length;
}
BENCHMARK(BM_BuildAndSendFullSet);

void BM_ResendBuiltFullSet(benchmark::State &state) {
    uint32_t request_length = 0;
    if (!ready(state) || !whole_set_accepted(state, build_and_send(&request_length)))
        return;
    for (auto _ : state)
        if (!whole_set_accepted(state, resend()))
            return;
    state.counters["request_bytes"] = request_length;
}
BENCHMARK(BM_ResendBuiltFullSet);

void BM_BuildAndSendAgainstResend(benchmark::State &state) {
    if (!ready(state))
        return;
    qd::bench::Stopwatch built, resent;
    uint32_t request_length = 0;
    for (auto _ : state) {
        const int16_t first = built.time([&] { return build_and_send(&request_length); });
        const int16_t second = resent.time(resend);
        if (!whole_set_accepted(state, first) || !whole_set_accepted(state, second))
            return;
    }
    qd::bench::report_ratio(state, "build_and_send", built, "resend", resent, "us");
    state.counters["request_bytes"] = request_length;
}
BENCHMARK(BM_BuildAndSendAgainstResend);

void BM_RoundTripEmptyRequest(benchmark::State &state) {
    if (!ready(state))
        return;
    for (auto _ : state) {
        uint32_t length = 0;
        int16_t result = 0;
        // The reply's data, null when the request failed; the driver answers 1.
        if (MakeSimpleTransferRequest3(QD_REQ_CLEAR_ALL_MENU_LISTS, nullptr, 0, nullptr, 0, nullptr,
                                       0, &length, &result) == nullptr ||
            result != 1) {
            state.SkipWithError("the driver refused the empty request");
            return;
        }
    }
}
BENCHMARK(BM_RoundTripEmptyRequest);

void BM_BuildFullSetOnly(benchmark::State &state) {
    if (!ready(state))
        return;
    for (auto _ : state) {
        qdtransfer_block request;
        uint32_t capacity = 0;
        SetResponseDataStart(&request, &capacity);
        append_full_set(&request, nullptr);
        benchmark::DoNotOptimize(QDTransferEnd(&request));
    }
}
BENCHMARK(BM_BuildFullSetOnly);

} // namespace

BENCHMARK_MAIN();
