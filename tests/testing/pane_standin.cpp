// The pane's side of the agent protocol, as a process of a login session: it registers as the
// pane's host, answers the agent's events and sends the pane's requests when told to on its
// standard input. The end-to-end scenarios drive it line by line.
//
//   pane_standin [--name NAME] [--signature SIG] [--bdac-answer N] [--bdac-delay-ms MS]
//
// Standard output: "ready HIGH LOW" once registered, then one line per event received
// ("received UPDt", "received bdac answered 1") and one per request sent:
//   send ID [SHORT] [noreply]  ->  "reply ID err=E value=V" ('----' as a short, or -1 when
//                                   absent), for 'minf' "reply minf err=E size=S version=0xV"
// It ends on "quit" or when its standard input closes.
#include "qd_apple_events.h"
#include "qd_process_manager.h"
#include "qd_records.h"
#include "qd_run_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qd::carbon;

namespace {

constexpr AEEventClass kPaneClass = four_cc("qdtx");

int bdac_answer = 1;
int bdac_delay_ms = 0;

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool parse_signature(const std::string &text, OSType &out) {
    if (text.size() != 4)
        return false;
    out = four_cc({text[0], text[1], text[2], text[3], '\0'});
    return true;
}

void install_pane_handlers() {
    for (const char *id : {"UPDt", "cord", "bact"}) {
        const std::string name = id;
        OSType code = 0;
        parse_signature(name, code);
        AEInstallEventHandler(
            kPaneClass, code,
            [name](const AppleEvent &, AppleEvent *, std::intptr_t) {
                say("received " + name);
                return noErr;
            },
            0);
    }
    AEInstallEventHandler(
        kPaneClass, four_cc("bdac"),
        [](const AppleEvent &, AppleEvent *reply, std::intptr_t) {
            if (bdac_delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(bdac_delay_ms));
            say("received bdac answered " + std::to_string(bdac_answer));
            if (reply == nullptr)
                return noErr;
            return reply->put_param(keyDirectObject,
                                    AEDesc::from_short(static_cast<int16_t>(bdac_answer)));
        },
        0);
    AEInstallEventHandler(
        kCoreEventClass, kAEQuitApplication,
        [](const AppleEvent &, AppleEvent *, std::intptr_t) {
            QuitApplicationEventLoop();
            return noErr;
        },
        0);
}

// One request to the agent (the process with creator 'TQTX').
void send_request(std::istringstream &words) {
    std::string id;
    words >> id;
    OSType code = 0;
    if (!parse_signature(id, code)) {
        say("error bad event id");
        return;
    }
    bool want_reply = true;
    bool has_data = false;
    int data = 0;
    for (std::string word; words >> word;) {
        if (word == "noreply") {
            want_reply = false;
        } else {
            has_data = true;
            data = std::atoi(word.c_str());
        }
    }
    AppleEvent event(kPaneClass, code, AEDesc::from_signature(four_cc("TQTX")));
    if (has_data)
        event.put_param(four_cc("data"), AEDesc::from_short(static_cast<int16_t>(data)));
    AppleEvent reply;
    const OSErr err =
        AESend(event, want_reply ? &reply : nullptr, want_reply ? kAEWaitReply : kAENoReply,
               kAENormalPriority, kAEDefaultTimeout);
    std::string line = "reply " + id + " err=" + std::to_string(err);
    if (id == "minf") {
        mouse_version_info info{};
        std::size_t size = 0;
        if (want_reply)
            reply.get_param_ptr(four_cc("mous"), typeWildCard, nullptr, &info, sizeof info, &size);
        char version[16];
        std::snprintf(version, sizeof version, "0x%x", info.driver_version);
        line += " size=" + std::to_string(size) + " version=" + version +
                " mice=" + std::to_string(info.num_mice);
    } else {
        int16_t value = -1;
        if (want_reply)
            reply.get_param_short(keyDirectObject, value);
        line += " value=" + std::to_string(value);
    }
    say(line);
}

} // namespace

int main(int argc, char **argv) {
    ProcessRegistration me;
    me.name = "System Preferences";
    me.signature = four_cc("sprf");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--name") {
            me.name = value;
        } else if (arg == "--signature") {
            if (!parse_signature(value, me.signature))
                return 2;
        } else if (arg == "--bdac-answer") {
            bdac_answer = std::atoi(value.c_str());
        } else if (arg == "--bdac-delay-ms") {
            bdac_delay_ms = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "pane_standin: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    EnsureEventLoop();
    if (const OSErr err = RegisterCurrentProcess(me)) {
        std::fprintf(stderr, "pane_standin: could not register (%d)\n", err);
        return 1;
    }
    install_pane_handlers();

    std::string pending;
    auto input = FileDescriptorSource::add(STDIN_FILENO, [&pending](int fd) {
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            QuitApplicationEventLoop();
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::istringstream words(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string command;
            words >> command;
            if (command == "send")
                send_request(words);
            else if (command == "quit")
                QuitApplicationEventLoop();
        }
    });
    ProcessSerialNumber self;
    GetCurrentProcess(self);
    say("ready " + std::to_string(self.highLongOfPSN) + " " + std::to_string(self.lowLongOfPSN));
    RunApplicationEventLoop();
    return 0;
}
