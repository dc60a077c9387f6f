// Apple Events: typed descriptors, events with parameters and a reply, handlers per class and
// ID, and sending to another process of this login session. Between processes an event is one
// D-Bus call on the session bus (see platform/session/README.md); tests swap the transport for
// ScriptedAETransport.
#pragma once

#include "qd_carbon_types.h"
#include "qd_process_manager.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::carbon {

using DescType = OSType;
using AEKeyword = OSType;
using AEEventClass = OSType;
using AEEventID = OSType;
using AEReturnID = std::int16_t;
using AETransactionID = std::int32_t;

// Descriptor types.
inline constexpr DescType typeNull = four_cc("null");
inline constexpr DescType typeWildCard = four_cc("****"); // raw bytes; as a desired type: any
inline constexpr DescType typeSInt16 = four_cc("shor");
inline constexpr DescType typeSInt32 = four_cc("long");
inline constexpr DescType typeBoolean = four_cc("bool");
inline constexpr DescType typeChar = four_cc("TEXT"); // text in the system encoding (Mac OS Roman)
inline constexpr DescType typeUnicodeText = four_cc("utxt"); // UTF-16, native byte order
inline constexpr DescType typeType = four_cc("type");
inline constexpr DescType typeAlias =
    four_cc("alis"); // an alias: here the item's POSIX path, UTF-8
inline constexpr DescType typeAEList = four_cc("list");
inline constexpr DescType typeAERecord = four_cc("reco");
inline constexpr DescType typeProcessSerialNumber = four_cc("psn ");
inline constexpr DescType typeApplSignature = four_cc("sign");

// Keywords, classes and IDs the system uses.
inline constexpr AEKeyword keyDirectObject = four_cc("----");
inline constexpr AEKeyword keyErrorNumber = four_cc("errn");
inline constexpr AEKeyword keyErrorString = four_cc("errs");
inline constexpr AEEventClass kCoreEventClass = four_cc("aevt");
inline constexpr AEEventID kAEOpenApplication = four_cc("oapp");
inline constexpr AEEventID kAEOpenDocuments = four_cc("odoc");
inline constexpr AEEventID kAEQuitApplication = four_cc("quit");
inline constexpr AEEventID kAEAnswer = four_cc("ansr");

inline constexpr AEReturnID kAutoGenerateReturnID = -1;
inline constexpr AETransactionID kAnyTransactionID = 0;

// One typed value. Scalars hold bytes; 'list' holds items, 'reco' keyword/descriptor pairs.
class AEDesc {
public:
    AEDesc() = default; // the null descriptor
    // A scalar of any type (for 'list' and 'reco' use list() / record()).
    AEDesc(DescType type, std::span<const std::uint8_t> bytes);
    static AEDesc from_ptr(DescType type, const void *data, std::size_t size);
    static AEDesc from_short(std::int16_t value);
    static AEDesc from_long(std::int32_t value);
    static AEDesc from_boolean(bool value);
    static AEDesc from_type(DescType value);
    static AEDesc from_text(std::string_view system_encoded);  // 'TEXT', bytes as given
    static AEDesc from_utf8(std::string_view utf8);            // 'utxt'
    static AEDesc from_unicode_text(std::u16string_view text); // 'utxt'
    static AEDesc from_psn(const ProcessSerialNumber &psn);
    static AEDesc from_signature(OSType signature); // an address: the first process with it
    static AEDesc from_alias_path(std::string_view posix_path);
    static AEDesc list();
    static AEDesc record();

    DescType type() const { return type_; }
    bool is_null() const { return type_ == typeNull; }
    bool is_list() const { return type_ == typeAEList; }
    bool is_record() const { return type_ == typeAERecord; }
    // The bytes of a scalar; empty for lists and records.
    const std::vector<std::uint8_t> &data() const { return data_; }

    // Converts to `desired` ('****' keeps the descriptor as it is): 'shor' <-> 'long' (in
    // range), 'bool' <-> integers, 'TEXT' <-> 'utxt', 'type' <-> 'long'. errAECoercionFail
    // otherwise.
    OSErr coerce(DescType desired, AEDesc &out) const;

    // Typed reads through coerce(); errAECoercionFail when the value does not convert.
    OSErr get_short(std::int16_t &value) const;
    OSErr get_long(std::int32_t &value) const;
    OSErr get_boolean(bool &value) const;
    OSErr get_type(DescType &value) const;
    OSErr get_text(std::string &system_encoded) const; // as 'TEXT'
    OSErr get_utf8(std::string &utf8) const;           // as 'utxt', converted to UTF-8
    OSErr get_psn(ProcessSerialNumber &psn) const;
    OSErr get_alias_path(std::string &posix_path) const;
    // Copies up to `max_size` bytes of the value coerced to `desired`; `actual_size` gets the
    // full size (the copy is cut when the buffer is smaller, as the system does).
    OSErr get_ptr(DescType desired, DescType *actual_type, void *buffer, std::size_t max_size,
                  std::size_t *actual_size) const;

    // Lists and records: number of entries; index is 1-based.
    long count() const;
    // index 0 (or count() + 1) appends. errAEWrongDataType on a scalar.
    OSErr put_item(long index, AEDesc item);
    OSErr get_item(long index, DescType desired, AEDesc &out, AEKeyword *keyword = nullptr) const;
    // Records: one entry per keyword (putting again replaces it).
    OSErr put_key(AEKeyword keyword, AEDesc value);
    OSErr get_key(AEKeyword keyword, DescType desired, AEDesc &out) const;
    bool has_key(AEKeyword keyword) const;
    OSErr delete_key(AEKeyword keyword);

    friend bool operator==(const AEDesc &, const AEDesc &) = default;
    friend struct AEWire;

private:
    DescType type_ = typeNull;
    std::vector<std::uint8_t> data_;
    std::vector<std::pair<AEKeyword, AEDesc>> entries_; // list items carry keyword 0
};

// An event: class, ID, target address ('psn ' or 'sign'), return and transaction IDs and its
// parameters. A reply is an AppleEvent of class 'aevt', ID 'ansr'.
class AppleEvent {
public:
    AppleEvent() = default; // the null event, e.g. a reply before the send
    AppleEvent(AEEventClass event_class, AEEventID event_id, AEDesc target,
               AEReturnID return_id = kAutoGenerateReturnID,
               AETransactionID transaction_id = kAnyTransactionID);

    bool is_null() const { return event_class_ == 0 && event_id_ == 0; }
    AEEventClass event_class() const { return event_class_; }
    AEEventID event_id() const { return event_id_; }
    const AEDesc &target() const { return target_; }
    AEReturnID return_id() const { return return_id_; }
    AETransactionID transaction_id() const { return transaction_id_; }
    // The sender, as the receiving side learnt it from the session; zero for a local event
    // or when the sender is not a registered process.
    const ProcessSerialNumber &sender() const { return sender_; }
    void set_sender(const ProcessSerialNumber &psn) { sender_ = psn; }

    OSErr put_param(AEKeyword keyword, AEDesc value);
    OSErr put_param_ptr(AEKeyword keyword, DescType type, const void *data, std::size_t size);
    // errAEDescNotFound when the parameter is missing, errAECoercionFail when it does not
    // convert to `desired`.
    OSErr get_param(AEKeyword keyword, DescType desired, AEDesc &out) const;
    OSErr get_param_ptr(AEKeyword keyword, DescType desired, DescType *actual_type, void *buffer,
                        std::size_t max_size, std::size_t *actual_size) const;
    OSErr get_param_short(AEKeyword keyword, std::int16_t &value) const;
    OSErr get_param_long(AEKeyword keyword, std::int32_t &value) const;
    bool has_param(AEKeyword keyword) const;
    OSErr delete_param(AEKeyword keyword);
    const AEDesc &parameters() const { return parameters_; }

    // The wire form between processes; unflatten() checks every length and nesting depth and
    // answers errAECorruptData for anything malformed.
    std::vector<std::uint8_t> flatten() const;
    static OSErr unflatten(std::span<const std::uint8_t> bytes, AppleEvent &out);

    friend bool operator==(const AppleEvent &, const AppleEvent &) = default;
    friend struct AEWire;

private:
    AEEventClass event_class_ = 0;
    AEEventID event_id_ = 0;
    AEDesc target_;
    AEReturnID return_id_ = 0;
    AETransactionID transaction_id_ = kAnyTransactionID;
    ProcessSerialNumber sender_{};
    AEDesc parameters_ = AEDesc::record();
};

// A handler gets the event, the reply to fill (null when the sender asked for none) and the
// reference constant given at installation. A non-zero result reaches a waiting sender as the
// result of its AESend and as 'errn' in its reply.
using AEEventHandler =
    std::function<OSErr(const AppleEvent &event, AppleEvent *reply, std::intptr_t refcon)>;

// Handlers by class and ID; '****' as class or ID matches anything, exact entries win.
class AEHandlerTable {
public:
    // Installing for a pair that has a handler replaces it.
    OSErr install(AEEventClass event_class, AEEventID event_id, AEEventHandler handler,
                  std::intptr_t refcon);
    OSErr remove(AEEventClass event_class, AEEventID event_id); // errAEHandlerNotFound
    bool has(AEEventClass event_class, AEEventID event_id) const;
    // Runs the matching handler; errAEEventNotHandled when there is none. Puts 'errn' into
    // the reply when the handler fails and did not put one itself.
    OSErr dispatch(const AppleEvent &event, AppleEvent *reply) const;

private:
    struct Entry {
        AEEventHandler handler;
        std::intptr_t refcon;
    };
    std::map<std::pair<AEEventClass, AEEventID>, Entry> entries_;
};

// Send modes, priorities and time-outs (in ticks, 1/60 s).
enum AESendMode : std::int32_t {
    kAENoReply = 0x00000001,
    kAEQueueReply = 0x00000002, // treated as kAENoReply: nothing here reads queued replies
    kAEWaitReply = 0x00000003,
    kAENeverInteract = 0x00000010,
    kAECanInteract = 0x00000020,
};
enum AESendPriority : std::int16_t { kAENormalPriority = 0, kAEHighPriority = 1 };
inline constexpr long kAEDefaultTimeout = -1; // 60 seconds
inline constexpr long kNoTimeOut = -2;        // wait as long as it takes

// The process's own handler table (the one incoming events are dispatched to).
OSErr AEInstallEventHandler(AEEventClass event_class, AEEventID event_id, AEEventHandler handler,
                            std::intptr_t refcon);
OSErr AERemoveEventHandler(AEEventClass event_class, AEEventID event_id);
AEHandlerTable &process_event_handlers();

// Sends `event` to its target. With kAEWaitReply `reply` receives the answer and the call
// blocks (no other work of this process runs) until it arrives or the time-out passes
// (errAETimeout). Results: procNotFound for a target that is not in the session,
// connectionInvalid when it went away, errAEEventNotHandled when it has no handler, else the
// handler's own result. An event to the current process runs its handler directly.
OSErr AESend(const AppleEvent &event, AppleEvent *reply, std::int32_t send_mode,
             AESendPriority priority, long timeout_ticks);

// How events reach other processes.
class AETransport {
public:
    virtual ~AETransport();
    // `target` is the resolved serial number. reply is null for a send without reply.
    virtual OSErr deliver(const ProcessSerialNumber &target, const AppleEvent &event,
                          AppleEvent *reply, long timeout_ticks) = 0;
};

AETransport &ae_transport();
// Installs `transport` (null: back to the session bus) and returns the previous one.
std::unique_ptr<AETransport> set_ae_transport(std::unique_ptr<AETransport> transport);
std::unique_ptr<AETransport> make_session_ae_transport();

class ScopedAETransport {
public:
    explicit ScopedAETransport(std::unique_ptr<AETransport> transport);
    ~ScopedAETransport();
    ScopedAETransport(const ScopedAETransport &) = delete;
    ScopedAETransport &operator=(const ScopedAETransport &) = delete;

private:
    std::unique_ptr<AETransport> previous_;
};

// Scripted peers for tests: every delivered event is recorded; a peer answers through its
// own handler table; events to unknown serial numbers fail with procNotFound.
class ScriptedAETransport : public AETransport {
public:
    struct Delivery {
        ProcessSerialNumber target;
        AppleEvent event;
        bool wants_reply = false;
        long timeout_ticks = 0;
    };

    AEHandlerTable &peer(const ProcessSerialNumber &psn);
    void remove_peer(const ProcessSerialNumber &psn);
    const std::vector<Delivery> &deliveries() const { return deliveries_; }
    void clear_deliveries() { deliveries_.clear(); }

    OSErr deliver(const ProcessSerialNumber &target, const AppleEvent &event, AppleEvent *reply,
                  long timeout_ticks) override;

private:
    std::vector<std::pair<ProcessSerialNumber, std::unique_ptr<AEHandlerTable>>> peers_;
    std::vector<Delivery> deliveries_;
};

// Ticks to milliseconds for a wait: kAEDefaultTimeout is 60 s, kNoTimeOut is -1 (unlimited).
int ae_timeout_milliseconds(long timeout_ticks);

} // namespace qd::carbon
