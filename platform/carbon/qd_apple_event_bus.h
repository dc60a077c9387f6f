// The receiving end of Apple Events on a D-Bus connection: one object per process at
// qd::session::kAppleEventPath whose "Send" (with reply) and "Post" (without) calls carry a
// flattened event. Registering a process exports it; qdsessiond exports it for its own
// handlers.
#pragma once

#include "qd_apple_events.h"
#include "qd_process_manager.h"

#include <QDBusConnection>
#include <QString>

#include <functional>

namespace qd::carbon {

// Maps the unique bus name of an event's sender to its serial number (zero when unknown).
using SenderResolver = std::function<ProcessSerialNumber(const QString &bus_name)>;

// Exports the endpoint on `connection` (once per connection; later calls only replace the
// resolver). Incoming events run on the main loop through process_event_handlers().
bool export_apple_event_endpoint(QDBusConnection connection, SenderResolver resolve_sender = {});

// The transport over the given connection (make_session_ae_transport() uses the session bus).
std::unique_ptr<AETransport> make_dbus_ae_transport(QDBusConnection connection);

} // namespace qd::carbon
