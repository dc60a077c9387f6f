/*
 * Turns the driver's negative status codes into sentences for people. The lookup walks a constant
 * table and compares codes one by one, so the order of the rows does not matter and a new code
 * needs only a new row.
 */
#include "qd_driver_protocol.h"

namespace qd::driver {

namespace {

struct ErrorText {
    int code;
    const char *text;
};

constexpr ErrorText kErrorTexts[] = {
    {kErrMalformed, "the request was malformed"},
    {kErrUnknownRequest, "the driver does not know this request"},
    {kErrBadIndex, "no such button, menu item, data item or application set"},
    {kErrBadLength, "the length does not match the data item or the data space"},
    {kErrNotFound, "nothing by that number: no such device, data space, application set or "
                   "pending menu"},
    {kErrNoSpace, "no room left: every data-space number, queue place or device slot is taken"},
    {kErrNotPermitted, "not permitted: a client may speak only for its own user, and only the "
                       "active user and root reach the settings in force"},
    {kErrNoPersonality, "no plug-in personality matches the device, so the driver leaves it alone"},
};

} // namespace

// Gives null for a code without a row, 0 included, so a caller has to test the result before
// printing it. The text is a string literal: it stays valid for the whole run and must not be
// freed.
const char *driver_error_text(int code) {
    for (const ErrorText &e : kErrorTexts)
        if (e.code == code)
            return e.text;
    return nullptr;
}

} // namespace qd::driver
