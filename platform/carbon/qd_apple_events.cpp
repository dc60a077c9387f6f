/*
 * Builds typed descriptors, packs them into events and routes those events to handlers in this
 * process or, through a replaceable transport, in another one. Reads of a descriptor mostly go
 * through AEDesc::coerce(), which yields a converted copy, and the typed getters then check its
 * byte size. AESend() resolves the target address to a serial number first, then either dispatches
 * to the process-wide handler table or calls the current transport. The handler table and the
 * transport slot are function-local statics shared by the whole process. ScriptedAETransport
 * stands in for the real transport and answers from one handler table per peer.
 */
#include "qd_apple_events.h"

#include "qd_alias.h"
#include "qd_text.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qd::carbon {

namespace {

// Goes through UTF-8 because the decoder yields that; the bytes are read in the system encoding,
// not as UTF-8.
std::u16string system_text_to_utf16(const std::vector<std::uint8_t> &bytes) {
    const std::string_view view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return qd::cf::utf8_to_utf16(qd::cf::decode_text_lossy(view, qd::cf::system_encoding()));
}

// Characters without a form in the system encoding become '?', as the system's lossy
// conversion does.
std::string utf16_to_system_text(std::u16string_view text) {
    return qd::cf::encode_text_lossy(qd::cf::utf16_to_utf8(text), qd::cf::system_encoding(), '?');
}

// Stores the value's bytes in native order, so T must be a plain type whose bytes are its value.
// read_scalar() is the inverse.
template <typename T> AEDesc scalar(DescType type, T value) {
    return AEDesc::from_ptr(type, &value, sizeof value);
}

// The size must match exactly: two bytes are not widened to a four-byte value. On a mismatch
// `value` is left untouched. memcpy is used because the byte vector promises no alignment for T.
template <typename T> bool read_scalar(const std::vector<std::uint8_t> &data, T &value) {
    if (data.size() != sizeof value)
        return false;
    std::memcpy(&value, data.data(), sizeof value);
    return true;
}

// The integer a numeric descriptor holds, if it is one.
bool integer_value(const AEDesc &desc, std::int64_t &value) {
    // A numeric type with the wrong number of bytes counts as no integer at all, so coerce() goes
    // on to its non-numeric cases. A 'type' code is read as its 32-bit pattern, and a Boolean
    // gives 0 or 1 whatever non-zero byte it holds.
    switch (desc.type()) {
    case typeSInt16: {
        std::int16_t v;
        if (!read_scalar(desc.data(), v))
            return false;
        value = v;
        return true;
    }
    case typeSInt32:
    case typeType: {
        std::int32_t v;
        if (!read_scalar(desc.data(), v))
            return false;
        value = v;
        return true;
    }
    case typeBoolean:
        if (desc.data().size() != 1)
            return false;
        value = desc.data()[0] != 0;
        return true;
    default:
        return false;
    }
}

// Skips 0, which a null event carries, and -1, which asks the AppleEvent constructor to generate
// an ID. After 32767 the count wraps to -32768 and climbs to -2, then goes on at 1, so IDs repeat
// after a full cycle.
std::int16_t next_return_id() {
    static std::int16_t last = 0;
    do {
        ++last;
    } while (last == kAutoGenerateReturnID || last == 0);
    return last;
}

} // namespace

// ---------------------------------------------------------------------------------------
// AEDesc

AEDesc::AEDesc(DescType type, std::span<const std::uint8_t> bytes)
    : type_(type), data_(bytes.begin(), bytes.end()) {}

// A null pointer gives an empty descriptor of the type, whatever `size` says. The bytes are
// copied, so the caller's buffer may go away afterwards.
AEDesc AEDesc::from_ptr(DescType type, const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    return AEDesc(type, std::span<const std::uint8_t>(bytes, data ? size : 0));
}

AEDesc AEDesc::from_short(std::int16_t value) {
    return scalar(typeSInt16, value);
}
AEDesc AEDesc::from_long(std::int32_t value) {
    return scalar(typeSInt32, value);
}
AEDesc AEDesc::from_boolean(bool value) {
    return scalar(typeBoolean, std::uint8_t(value ? 1 : 0));
}
AEDesc AEDesc::from_type(DescType value) {
    return scalar(typeType, value);
}

AEDesc AEDesc::from_text(std::string_view system_encoded) {
    return from_ptr(typeChar, system_encoded.data(), system_encoded.size());
}

AEDesc AEDesc::from_utf8(std::string_view utf8) {
    return from_unicode_text(qd::cf::utf8_to_utf16(utf8));
}

AEDesc AEDesc::from_unicode_text(std::u16string_view text) {
    // The size is in bytes, two per UTF-16 unit: three units make six bytes. No terminator is
    // stored.
    return from_ptr(typeUnicodeText, text.data(), text.size() * 2);
}

AEDesc AEDesc::from_psn(const ProcessSerialNumber &psn) {
    return scalar(typeProcessSerialNumber, psn);
}
AEDesc AEDesc::from_signature(OSType signature) {
    return scalar(typeApplSignature, signature);
}

AEDesc AEDesc::from_alias_path(std::string_view posix_path) {
    return from_ptr(typeAlias, posix_path.data(), posix_path.size());
}

AEDesc AEDesc::list() {
    AEDesc desc;
    desc.type_ = typeAEList;
    return desc;
}

AEDesc AEDesc::record() {
    AEDesc desc;
    desc.type_ = typeAERecord;
    return desc;
}

OSErr AEDesc::coerce(DescType desired, AEDesc &out) const {
    // Comes first so that any descriptor, including null, lists and records, can be had unchanged.
    // The bytes are not checked here: a three-byte 'shor' passes as 'shor', which is why the
    // getters check the size again.
    if (desired == typeWildCard || desired == type_) {
        out = *this;
        return noErr;
    }
    std::int64_t number;
    if (integer_value(*this, number)) {
        switch (desired) {
        case typeSInt16:
            // Out-of-range values fail rather than being cut: 40000 held as 'long' does not become
            // a 'shor', while -5 does.
            if (number < std::numeric_limits<std::int16_t>::min() ||
                number > std::numeric_limits<std::int16_t>::max())
                return errAECoercionFail;
            out = from_short(std::int16_t(number));
            return noErr;
        case typeSInt32:
            // Needs no range check, since integer_value() never yields more than 32 bits' worth of
            // value.
            out = from_long(std::int32_t(number));
            return noErr;
        case typeBoolean:
            // Just 0 and 1 convert. A 'long' of 2 is refused instead of being taken as true.
            if (number != 0 && number != 1)
                return errAECoercionFail;
            out = from_boolean(number != 0);
            return noErr;
        case typeType:
            // A type code needs all four bytes of a 'long', so 'shor' and 'bool' are refused. The
            // bytes stay as they are and only the type tag changes.
            if (type_ != typeSInt32)
                return errAECoercionFail;
            out = *this;
            out.type_ = typeType;
            return noErr;
        default:
            return errAECoercionFail;
        }
    }
    if (type_ == typeChar && desired == typeUnicodeText) {
        out = from_unicode_text(system_text_to_utf16(data_));
        return noErr;
    }
    if (type_ == typeUnicodeText && desired == typeChar) {
        // An odd byte count cannot be whole UTF-16 units, so it fails instead of dropping the last
        // byte.
        if (data_.size() % 2 != 0)
            return errAECoercionFail;
        std::u16string text(data_.size() / 2, u'\0');
        if (!data_.empty()) // empty data has no bytes to point at
            std::memcpy(text.data(), data_.data(), data_.size());
        out = from_text(utf16_to_system_text(text));
        return noErr;
    }
    // A lone item where a list is wanted: the system makes a one-item list.
    if (desired == typeAEList && !is_list() && !is_record()) {
        out = list();
        out.entries_.emplace_back(0, *this);
        return noErr;
    }
    return errAECoercionFail;
}

OSErr AEDesc::get_short(std::int16_t &value) const {
    AEDesc c;
    if (const OSErr err = coerce(typeSInt16, c))
        return err;
    // Reached with a wrong size when the descriptor already was 'shor' and coerce() passed it
    // through unchecked; that is corrupt data, not a failed conversion. get_long() and get_type()
    // follow the same pattern.
    return read_scalar(c.data_, value) ? noErr : errAECorruptData;
}

OSErr AEDesc::get_long(std::int32_t &value) const {
    AEDesc c;
    if (const OSErr err = coerce(typeSInt32, c))
        return err;
    return read_scalar(c.data_, value) ? noErr : errAECorruptData;
}

OSErr AEDesc::get_boolean(bool &value) const {
    AEDesc c;
    if (const OSErr err = coerce(typeBoolean, c))
        return err;
    if (c.data_.size() != 1)
        return errAECorruptData;
    // Any non-zero byte in a stored 'bool' reads as true, unlike the conversion from an integer,
    // which takes 0 and 1 alone.
    value = c.data_[0] != 0;
    return noErr;
}

OSErr AEDesc::get_type(DescType &value) const {
    AEDesc c;
    if (const OSErr err = coerce(typeType, c))
        return err;
    return read_scalar(c.data_, value) ? noErr : errAECorruptData;
}

OSErr AEDesc::get_text(std::string &system_encoded) const {
    AEDesc c;
    if (const OSErr err = coerce(typeChar, c))
        return err;
    system_encoded.assign(c.data_.begin(), c.data_.end());
    return noErr;
}

OSErr AEDesc::get_utf8(std::string &utf8) const {
    AEDesc c;
    if (const OSErr err = coerce(typeUnicodeText, c))
        return err;
    // Text converted from 'TEXT' has an even size; an odd one can come from a 'utxt' descriptor
    // built from raw bytes.
    if (c.data_.size() % 2 != 0)
        return errAECorruptData;
    std::u16string text(c.data_.size() / 2, u'\0');
    if (!c.data_.empty())
        std::memcpy(text.data(), c.data_.data(), c.data_.size());
    utf8 = qd::cf::utf16_to_utf8(text);
    return noErr;
}

OSErr AEDesc::get_psn(ProcessSerialNumber &psn) const {
    // Takes the exact type and does not go through coerce(), because no conversion to a serial
    // number exists.
    if (type_ != typeProcessSerialNumber)
        return errAECoercionFail;
    return read_scalar(data_, psn) ? noErr : errAECorruptData;
}

OSErr AEDesc::get_alias_path(std::string &posix_path) const {
    if (type_ != typeAlias)
        return errAECoercionFail;
    // Where the item is now; an item that is gone keeps its recorded path, so that opening it
    // fails as it should.
    if (ResolveAlias(data_, posix_path) != noErr)
        posix_path = AliasRecordedPath(data_);
    return noErr;
}

// With a null buffer or a zero `max_size` nothing is copied, which lets a caller ask for the type
// and size first. For a ten-byte value and a four-byte buffer, four bytes are copied and
// `actual_size` is 10, so comparing the two shows that the value was cut.
OSErr AEDesc::get_ptr(DescType desired, DescType *actual_type, void *buffer, std::size_t max_size,
                      std::size_t *actual_size) const {
    AEDesc c;
    if (const OSErr err = coerce(desired, c))
        return err;
    // Lists and records keep their content in entries_ and have no bytes to copy out.
    if (c.is_list() || c.is_record())
        return errAEWrongDataType;
    if (actual_type)
        *actual_type = c.type_;
    if (actual_size)
        *actual_size = c.data_.size();
    if (buffer && max_size)
        std::memcpy(buffer, c.data_.data(), std::min(max_size, c.data_.size()));
    return noErr;
}

long AEDesc::count() const {
    return (is_list() || is_record()) ? long(entries_.size()) : 0;
}

OSErr AEDesc::put_item(long index, AEDesc item) {
    if (!is_list() && !is_record())
        return errAEWrongDataType;
    // With three entries, index 0 or 4 appends, 1 to 3 replace, and 5 or -1 gives
    // errAEBadListItem.
    if (index == 0 || index == count() + 1) {
        entries_.emplace_back(0, std::move(item));
        return noErr;
    }
    if (index < 1 || index > count())
        return errAEBadListItem;
    // Replaces the descriptor but not its keyword, so a record entry stays under the same key.
    entries_[std::size_t(index - 1)].second = std::move(item);
    return noErr;
}

OSErr AEDesc::get_item(long index, DescType desired, AEDesc &out, AEKeyword *keyword) const {
    if (!is_list() && !is_record())
        return errAEWrongDataType;
    if (index < 1 || index > count())
        return errAEBadListItem;
    const auto &entry = entries_[std::size_t(index - 1)];
    // Set before the coercion, so the caller learns the keyword even when the value does not
    // convert. For a list item it is 0.
    if (keyword)
        *keyword = entry.first;
    return entry.second.coerce(desired, out);
}

OSErr AEDesc::put_key(AEKeyword keyword, AEDesc value) {
    if (!is_record())
        return errAEWrongDataType;
    // Replacing keeps the entry's position. Order matters: get_item() counts by it, and operator==
    // treats records with the same keys in a different order as unequal.
    for (auto &entry : entries_) {
        if (entry.first == keyword) {
            entry.second = std::move(value);
            return noErr;
        }
    }
    entries_.emplace_back(keyword, std::move(value));
    return noErr;
}

OSErr AEDesc::get_key(AEKeyword keyword, DescType desired, AEDesc &out) const {
    if (!is_record())
        return errAEWrongDataType;
    for (const auto &entry : entries_) {
        if (entry.first == keyword)
            return entry.second.coerce(desired, out);
    }
    return errAEDescNotFound;
}

bool AEDesc::has_key(AEKeyword keyword) const {
    return is_record() && std::any_of(entries_.begin(), entries_.end(),
                                      [keyword](const auto &e) { return e.first == keyword; });
}

OSErr AEDesc::delete_key(AEKeyword keyword) {
    if (!is_record())
        return errAEWrongDataType;
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [keyword](const auto &e) { return e.first == keyword; });
    if (found == entries_.end())
        return errAEDescNotFound;
    // Later entries move down by one, so a loop deleting by index must not advance after a
    // deletion.
    entries_.erase(found);
    return noErr;
}

// ---------------------------------------------------------------------------------------
// AppleEvent

AppleEvent::AppleEvent(AEEventClass event_class, AEEventID event_id, AEDesc target,
                       AEReturnID return_id, AETransactionID transaction_id)
    : event_class_(event_class), event_id_(event_id), target_(std::move(target)),
      return_id_(return_id == kAutoGenerateReturnID ? next_return_id() : return_id),
      transaction_id_(transaction_id) {}

OSErr AppleEvent::put_param(AEKeyword keyword, AEDesc value) {
    return parameters_.put_key(keyword, std::move(value));
}

OSErr AppleEvent::put_param_ptr(AEKeyword keyword, DescType type, const void *data,
                                std::size_t size) {
    // Raw bytes cannot stand for entries: a descriptor tagged as a list but filled from a pointer
    // would hold data and no items.
    if (type == typeAEList || type == typeAERecord)
        return errAEWrongDataType;
    return put_param(keyword, AEDesc::from_ptr(type, data, size));
}

OSErr AppleEvent::get_param(AEKeyword keyword, DescType desired, AEDesc &out) const {
    return parameters_.get_key(keyword, desired, out);
}

OSErr AppleEvent::get_param_ptr(AEKeyword keyword, DescType desired, DescType *actual_type,
                                void *buffer, std::size_t max_size,
                                std::size_t *actual_size) const {
    AEDesc value;
    // Fetched in its stored type so that get_ptr() does the one conversion and reports the
    // resulting type and full size. A missing parameter thus gives errAEDescNotFound and an
    // unsuitable one errAECoercionFail. The short and long readers below work alike.
    if (const OSErr err = get_param(keyword, typeWildCard, value))
        return err;
    return value.get_ptr(desired, actual_type, buffer, max_size, actual_size);
}

OSErr AppleEvent::get_param_short(AEKeyword keyword, std::int16_t &value) const {
    AEDesc desc;
    if (const OSErr err = get_param(keyword, typeWildCard, desc))
        return err;
    return desc.get_short(value);
}

OSErr AppleEvent::get_param_long(AEKeyword keyword, std::int32_t &value) const {
    AEDesc desc;
    if (const OSErr err = get_param(keyword, typeWildCard, desc))
        return err;
    return desc.get_long(value);
}

bool AppleEvent::has_param(AEKeyword keyword) const {
    return parameters_.has_key(keyword);
}
OSErr AppleEvent::delete_param(AEKeyword keyword) {
    return parameters_.delete_key(keyword);
}

// ---------------------------------------------------------------------------------------
// Handlers

OSErr AEHandlerTable::install(AEEventClass event_class, AEEventID event_id, AEEventHandler handler,
                              std::intptr_t refcon) {
    // An empty std::function would throw when dispatch() called it, so it is refused here.
    if (!handler)
        return paramErr;
    entries_[{event_class, event_id}] = Entry{std::move(handler), refcon};
    return noErr;
}

OSErr AEHandlerTable::remove(AEEventClass event_class, AEEventID event_id) {
    // Wildcards are plain keys here and in has(): removing the entry for 'aevt' and '****' leaves
    // one for 'aevt' and 'odoc' in place.
    return entries_.erase({event_class, event_id}) ? noErr : errAEHandlerNotFound;
}

bool AEHandlerTable::has(AEEventClass event_class, AEEventID event_id) const {
    return entries_.count({event_class, event_id}) != 0;
}

OSErr AEHandlerTable::dispatch(const AppleEvent &event, AppleEvent *reply) const {
    // Most specific first, and a class match beats an ID match. With handlers for ('aevt', '****')
    // and ('****', 'odoc'), an 'aevt'/'odoc' event goes to the first.
    const std::pair<AEEventClass, AEEventID> keys[] = {
        {event.event_class(), event.event_id()},
        {event.event_class(), typeWildCard},
        {typeWildCard, event.event_id()},
        {typeWildCard, typeWildCard},
    };
    for (const auto &key : keys) {
        const auto found = entries_.find(key);
        if (found == entries_.end())
            continue;
        // Copy: the handler may install or remove handlers while it runs.
        const Entry entry = found->second;
        const OSErr err = entry.handler(event, reply, entry.refcon);
        // A number the handler put in the reply itself is kept, though `err` is still what the
        // sender gets as the result.
        if (err != noErr && reply && !reply->has_param(keyErrorNumber))
            reply->put_param(keyErrorNumber, AEDesc::from_long(err));
        // The first match ends the search even if it fails; a broader handler is not tried after
        // it.
        return err;
    }
    if (reply)
        reply->put_param(keyErrorNumber, AEDesc::from_long(errAEEventNotHandled));
    return errAEEventNotHandled;
}

AEHandlerTable &process_event_handlers() {
    // Built on first use, so handlers can be installed from static initialisers in other files.
    static AEHandlerTable table;
    return table;
}

OSErr AEInstallEventHandler(AEEventClass event_class, AEEventID event_id, AEEventHandler handler,
                            std::intptr_t refcon) {
    return process_event_handlers().install(event_class, event_id, std::move(handler), refcon);
}

OSErr AERemoveEventHandler(AEEventClass event_class, AEEventID event_id) {
    return process_event_handlers().remove(event_class, event_id);
}

// ---------------------------------------------------------------------------------------
// Sending

int ae_timeout_milliseconds(long timeout_ticks) {
    // Must come before the test for non-positive values, since kNoTimeOut is itself negative and
    // would otherwise become 60 seconds.
    if (timeout_ticks == kNoTimeOut)
        return -1;
    if (timeout_ticks == kAEDefaultTimeout || timeout_ticks <= 0)
        return 60 * 1000;
    // Multiplies before dividing to keep fractions of a second: 90 ticks give 1500 ms, and 1 tick
    // gives 16. The result is capped at the largest int, as a plain conversion would not preserve
    // a longer wait.
    const long long ms = static_cast<long long>(timeout_ticks) * 1000 / 60;
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(ms);
}

namespace {

std::unique_ptr<AETransport> &transport_slot() {
    static std::unique_ptr<AETransport> slot;
    return slot;
}

OSErr resolve_target(const AEDesc &address, ProcessSerialNumber &psn) {
    switch (address.type()) {
    case typeProcessSerialNumber:
        // A serial number of the wrong size is reported as a bad address, not as corrupt data.
        return address.get_psn(psn) == noErr ? noErr : errAEUnknownAddressType;
    case typeApplSignature: {
        OSType signature;
        if (address.data().size() != sizeof signature)
            return errAEUnknownAddressType;
        std::memcpy(&signature, address.data().data(), sizeof signature);
        return FindProcessBySignature(signature, 0, psn);
    }
    default:
        return errAEUnknownAddressType;
    }
}

// Carries the event's return and transaction IDs, by which a reply is matched to its request. The
// reply has a null target address.
AppleEvent make_reply(const AppleEvent &event) {
    return AppleEvent(kCoreEventClass, kAEAnswer, AEDesc(), event.return_id(),
                      event.transaction_id());
}

} // namespace

OSErr AESend(const AppleEvent &event, AppleEvent *reply, std::int32_t send_mode,
             AESendPriority /*priority: the bus keeps order; nothing to jump*/,
             long timeout_ticks) {
    // The low two bits hold the reply mode and the interaction flags lie above them: 0x13 waits,
    // while 0x12 and 0x11 do not.
    const bool wait = (send_mode & 0x3) == kAEWaitReply;
    if (wait && !reply)
        return paramErr;
    // Cleared before anything else can fail, so an early error leaves a null event and not an old
    // answer. A send that does not wait leaves it null too.
    if (reply)
        *reply = AppleEvent();
    if (event.is_null())
        return paramErr;

    ProcessSerialNumber target;
    if (const OSErr err = resolve_target(event.target(), target))
        return err;

    // The current process can be named in two ways, by the kCurrentProcess constant or by its real
    // serial number. Both must be caught, or an event to oneself would go out through the
    // transport.
    bool local = target.highLongOfPSN == 0 && target.lowLongOfPSN == kCurrentProcess;
    if (!local) {
        ProcessSerialNumber self;
        local = GetCurrentProcess(self) == noErr && self == target;
    }
    if (local) {
        if (wait) {
            *reply = make_reply(event);
            return process_event_handlers().dispatch(event, reply);
        }
        // Without a reply the event is queued, as it would be for another process: its handler
        // must not run inside the sender's call.
        if (QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [event] { process_event_handlers().dispatch(event, nullptr); },
                Qt::QueuedConnection);
        } else {
            // Without an application object there is no event loop to queue on, so here the
            // handler does run inside the sender's call.
            process_event_handlers().dispatch(event, nullptr);
        }
        return noErr;
    }

    if (!wait)
        return ae_transport().deliver(target, event, nullptr, timeout_ticks);
    *reply = make_reply(event);
    return ae_transport().deliver(target, event, reply, timeout_ticks);
}

AETransport::~AETransport() = default;

AETransport &ae_transport() {
    auto &slot = transport_slot();
    // Created at the first send to another process, so code that installs its own transport
    // beforehand never makes the session one. After set_ae_transport(nullptr) the next call
    // creates it afresh.
    if (!slot)
        slot = make_session_ae_transport();
    return *slot;
}

std::unique_ptr<AETransport> set_ae_transport(std::unique_ptr<AETransport> transport) {
    // Hands ownership of the old transport to the caller; dropping the result destroys it, and
    // references from ae_transport() then dangle.
    auto previous = std::move(transport_slot());
    transport_slot() = std::move(transport);
    return previous;
}

ScopedAETransport::ScopedAETransport(std::unique_ptr<AETransport> transport)
    : previous_(set_ae_transport(std::move(transport))) {}

ScopedAETransport::~ScopedAETransport() {
    // previous_ may be null when no transport had been made yet, which restores creation on
    // demand. Nested scopes must end in reverse order, or an outer transport is put back too late.
    set_ae_transport(std::move(previous_));
}

// ---------------------------------------------------------------------------------------
// ScriptedAETransport

AEHandlerTable &ScriptedAETransport::peer(const ProcessSerialNumber &psn) {
    for (auto &[peer_psn, table] : peers_) {
        if (peer_psn == psn)
            return *table;
    }
    // Each table is held by pointer so that the reference returned here survives growth of peers_.
    // It ends with remove_peer().
    peers_.emplace_back(psn, std::make_unique<AEHandlerTable>());
    return *peers_.back().second;
}

void ScriptedAETransport::remove_peer(const ProcessSerialNumber &psn) {
    std::erase_if(peers_, [&psn](const auto &entry) { return entry.first == psn; });
}

OSErr ScriptedAETransport::deliver(const ProcessSerialNumber &target, const AppleEvent &event,
                                   AppleEvent *reply, long timeout_ticks) {
    // Recorded before the peer is looked up, so sends that fail with procNotFound show up in
    // deliveries() too.
    deliveries_.push_back(Delivery{target, event, reply != nullptr, timeout_ticks});
    for (auto &[peer_psn, table] : peers_) {
        if (peer_psn == target) {
            const OSErr err = table->dispatch(event, reply);
            // A sender that asked for no reply does not learn of the handler's failure, which
            // matches the local path in AESend().
            return reply ? err : noErr;
        }
    }
    return procNotFound;
}

} // namespace qd::carbon
