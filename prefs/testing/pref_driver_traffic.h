// The driver traffic of the preferences store, as tests and benchmarks see it: every request
// block the driver link sends, in order, with what came back. The driver's dump shows only the
// state a pass leaves behind; the order of the requests that built it is seen only here.
//
// Link qd_prefs_traffic: it routes the driver link's transfer call through a recorder at link
// time (the driver link itself stays as it is), so only programs that link it are affected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qd::prefs_test {

struct driver_request {
    std::vector<uint8_t> block; // the whole request block, length word to checksum
    int allow_resize = 0;       // as the link sent it
    int16_t status = 0;         // the transfer's status
    int16_t result = 0;         // the reply's result; 0 without a valid reply
};

// Records every request sent while it lives (one recorder at a time).
class driver_traffic_recorder {
public:
    driver_traffic_recorder();
    ~driver_traffic_recorder();
    driver_traffic_recorder(const driver_traffic_recorder &) = delete;
    driver_traffic_recorder &operator=(const driver_traffic_recorder &) = delete;

    const std::vector<driver_request> &requests() const { return requests_; }
    std::vector<driver_request> take() { return std::move(requests_); }

private:
    friend struct traffic_tap;
    std::vector<driver_request> requests_;
};

// Sends a recorded request again exactly as it went out (the bare round trip, no store code
// around it). Returns the transfer's status; *result gets the reply's result.
int16_t replay_request(const driver_request &request, int16_t *result);

// One line naming the request and the part of it that matters for the order of traffic:
//   "InControlPanel 1", "CurrentEditApp Browser|Browser App", "GetAppName 1",
//   "DeleteAppName Browser App", "GlobalData 2 write", "AppData 72 read",
//   "GetResponses 0-25", "SetResponseData 0 1 2 ..." (the buttons of its base blocks, ascending),
//   other requests by their code ("Request 12"); "Invalid" for a block that does not validate.
std::string describe_request(const driver_request &request);

} // namespace qd::prefs_test
