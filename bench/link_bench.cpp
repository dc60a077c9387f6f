// Sending a whole button set to the simulated driver: building the blocks in place and
// sending them, next to the bare round trip of one empty request and of an already built
// request of the same size. Building should not dominate the send.
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_response_blocks.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kMenuItems = 20;

// 24 buttons: clicks, a 20-item menu, URLs and keystrokes.
void append_full_set(qdtransfer_block *request, void *) {
    static const char url[] = "http://www.tavrenholm.example/support/quilldeck/index.html";
    act_item keystroke = act_item{};
    keystroke.act = QD_ACT_KEYSTROKE;
    keystroke.act_seq = QD_SEQ_PRESS;
    keystroke.mods = QD_MOD_CMD;
    for (uint8_t button = 0; button < QD_BUTTON_COUNT; ++button) {
        bool preset = qd_is_preset_button(button);
        if (button == QD_BUTTON_B3) {
            qd_append_block(request, [&](void *tail, uint32_t room) {
                return build_menu_response_block(tail, room, 0, button, preset, kMenuItems, "");
            });
            for (uint8_t item = 1; item <= kMenuItems; ++item)
                qd_append_block(request, [&](void *tail, uint32_t room) {
                    return build_actlist_response_block(tail, room, 0, button, item, preset,
                                                        click_actlist, 2, "Menu item");
                });
        } else if (button < 2) {
            qd_append_block(request, [&](void *tail, uint32_t room) {
                return build_actlist_response_block(tail, room, 0, button, 0, preset,
                                                    button == 0 ? click_actlist : rclick_actlist, 2,
                                                    button == 0 ? "Click" : "Right Click");
            });
        } else if (button % 2 == 0) {
            qd_append_block(request, [&](void *tail, uint32_t room) {
                return build_dataspace_response_block(tail, room, 0, button, 0, preset,
                                                      launch_url_actlist, 1, url, sizeof url, 0,
                                                      "Support");
            });
        } else {
            act_item_set_ch12(keystroke, button);
            qd_append_block(request, [&](void *tail, uint32_t room) {
                return build_actlist_response_block(tail, room, 0, button, 0, preset, &keystroke, 1,
                                                    "Keystroke");
            });
        }
    }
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

void BM_BuildAndSendFullSet(benchmark::State &state) {
    if (!ready(state))
        return;
    uint32_t request_length = 0, reply_length = 0;
    for (auto _ : state) {
        int16_t status =
            QDSendResponseSet(append_full_set, nullptr, &request_length, &reply_length);
        if (status < 0) {
            state.SkipWithError("the driver refused the set");
            return;
        }
    }
    state.counters["request_bytes"] = request_length;
}
BENCHMARK(BM_BuildAndSendFullSet);

void BM_ResendBuiltFullSet(benchmark::State &state) {
    if (!ready(state))
        return;
    uint32_t request_length = 0, reply_length = 0;
    if (QDSendResponseSet(append_full_set, nullptr, &request_length, &reply_length) < 0) {
        state.SkipWithError("the driver refused the set");
        return;
    }
    for (auto _ : state) {
        // The request still lies in the input area: only the round trip is measured.
        if (SetResponseData(&reply_length) < 0) {
            state.SkipWithError("the driver refused the set");
            return;
        }
    }
    state.counters["request_bytes"] = request_length;
}
BENCHMARK(BM_ResendBuiltFullSet);

void BM_RoundTripEmptyRequest(benchmark::State &state) {
    if (!ready(state))
        return;
    for (auto _ : state) {
        uint32_t length = 0;
        int16_t result = 0;
        benchmark::DoNotOptimize(MakeSimpleTransferRequest3(
            QD_REQ_CLEAR_ALL_MENU_LISTS, nullptr, 0, nullptr, 0, nullptr, 0, &length, &result));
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
