/*
 * Sends the process with signature FNDR an open-documents event whose direct object is a list
 * holding one alias for the path, waits for the reply and returns the first error met on the way.
 */
#include "qd_launch_services.h"

#include "qd_apple_events.h"

namespace qd::carbon {

OSErr LSOpenItemAtPath(const std::string &posix_path) {
    if (posix_path.empty() || posix_path.front() != '/')
        return paramErr;
    AppleEvent odoc(kCoreEventClass, kAEOpenDocuments, AEDesc::from_signature(four_cc("FNDR")));
    AEDesc items = AEDesc::list();
    if (const OSErr err = items.put_item(0, AEDesc::from_alias_path(posix_path)))
        return err;
    if (const OSErr err = odoc.put_param(keyDirectObject, items))
        return err;
    AppleEvent reply;
    return AESend(odoc, &reply, kAEWaitReply, kAENormalPriority, kLSOpenTimeoutTicks);
}

} // namespace qd::carbon
