/*
 * Implements the property list value tree: numbers, dates, arrays, insertion-ordered dictionaries
 * and the Value that holds one of them. A value stored in a container is marked as not its own
 * owner; a plain move from it copies, while the relocate constructors move the contents together
 * with that mark. Copying a Value that holds a container builds a reference-counted snapshot which
 * later copies share, and own_tree turns such a handle back into a private tree before it is
 * stored. The public constructors record whether text and dates can be written, and
 * Access::unencodable later reads those flags.
 */
#include "qd_plist.h"

#include "qd_plist_nodes.h"
#include "qd_text.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace qd::cf {

// A value outside the enumerators leaves the switch and gets the last return.
const char *number_type_name(NumberType type) {
    switch (type) {
    case NumberType::SInt8:
        return "SInt8";
    case NumberType::SInt16:
        return "SInt16";
    case NumberType::SInt32:
        return "SInt32";
    case NumberType::SInt64:
        return "SInt64";
    case NumberType::Float32:
        return "Float32";
    case NumberType::Float64:
        return "Float64";
    case NumberType::Char:
        return "Char";
    case NumberType::Short:
        return "Short";
    case NumberType::Int:
        return "Int";
    case NumberType::Long:
        return "Long";
    case NumberType::LongLong:
        return "LongLong";
    case NumberType::Float:
        return "Float";
    case NumberType::Double:
        return "Double";
    case NumberType::CFIndex:
        return "CFIndex";
    }
    return "Unknown Number Type";
}

Number Number::of_type(NumberType type, std::int64_t value) {
    Number n;
    n.type_ = type;
    if (is_float_type(type))
        n.real_ = static_cast<double>(value);
    else
        n.integer_ = value;
    return n;
}

Number Number::of_type(NumberType type, double value) {
    Number n;
    n.type_ = type;
    // A real for a single-precision type is rounded to float first, so 0.1 is held as about
    // 0.100000001.
    if (is_float_type(type))
        n.real_ = type == NumberType::Float32 || type == NumberType::Float
                      ? static_cast<double>(static_cast<float>(value))
                      : value;
    else
        n.integer_ = clamp_real<std::int64_t>(value);
    return n;
}

bool Number::equals(const Number &other) const {
    const bool a_real = is_float(), b_real = other.is_float();
    if (!a_real && !b_real)
        return integer_ == other.integer_;
    // Two NaNs count as equal here, unlike with ==, so that a number holding NaN still equals its
    // copy.
    if (a_real && b_real)
        return real_ == other.real_ || (real_ != real_ && other.real_ != other.real_);
    // Integer against real: equal only when the real is exactly that integer.
    const double r = a_real ? real_ : other.real_;
    const std::int64_t i = a_real ? other.integer_ : integer_;
    // The comparison is made in integers: casting 9007199254740993 to double would round it to
    // 9007199254740992 and make two different numbers equal.
    return Number(r).exact<std::int64_t>() == i;
}

Date Date::now() {
    using namespace std::chrono;
    const double unix_seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return from_unix(unix_seconds);
}

// ---------------------------------------------------------------------------------------
// Handles

namespace {

// Property lists hold no NUL character and only UTF-8 text.
bool encodable_text(std::string_view s) {
    return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

} // namespace

namespace detail {

DateParts date_parts(Date date) {
    const double t = date.seconds_since_2001;
    DateParts parts{std::floor(t), 0, true};
    parts.usec = std::round((t - parts.whole) * 1e6);
    // Rounding can reach a full second: 1.9999999 gives 1 and 1000000 microseconds, which becomes
    // 2 and 0. The carry comes before the range test so that the test sees the final seconds.
    if (parts.usec >= 1e6) {
        parts.whole += 1;
        parts.usec = 0;
    }
    parts.in_range = parts.whole >= std::numeric_limits<std::int32_t>::min() &&
                     parts.whole <= std::numeric_limits<std::int32_t>::max();
    return parts;
}

} // namespace detail

namespace {

bool date_in_range(Date date) {
    return detail::date_parts(date).in_range;
}

} // namespace

// Moves the contents together with the node, so the owner mark goes with them, and leaves the
// source an empty string value. The explicit clear is needed because a moved-from std::string has
// no specified contents.
detail::Scalar::Scalar(RelocateTag, Scalar &&other) noexcept
    : node(other.node), held(other.held), bytes(std::move(other.bytes)),
      unencodable(other.unencodable), is_text(other.is_text), wide_unsigned(other.wide_unsigned) {
    other.node = {};
    other.held = {};
    other.bytes.clear();
    other.unencodable = false;
    other.is_text = true;
    other.wide_unsigned = false;
}

detail::Scalar::~Scalar() = default;

// A container value shared by its copies. Nothing changes it while it is shared, so copies of
// any part of it can share it too.
struct detail::Snapshot : std::enable_shared_from_this<Snapshot> {
    // Values in this tree point back to the snapshot through in_snapshot_, a plain pointer; a
    // counted one would form a cycle and the snapshot would never be freed.
    Value root;
};

// ---------------------------------------------------------------------------------------
// Array

Array::Array() = default;

Array::Array(std::initializer_list<Value> values) {
    items_.reserve(values.size());
    // The elements of an initializer list are const and so are copied. The copy of an unshared
    // container is a snapshot with a single holder, which push_back takes over without copying it
    // again.
    for (const Value &v : values)
        push_back(v);
}

// This is a deep copy in every case; sharing happens only at the level of Value.
Array::Array(const Array &other) {
    detail::Access::copy(*this, other, nullptr);
}

// An array that sits in a container is copied and left whole, so moving from a reference into a
// tree does not empty part of it. Since this is noexcept, a failed allocation in that copy ends
// the program.
Array::Array(Array &&other) noexcept {
    if (other.node_.owner)
        take(std::move(other));
    else
        detail::Access::copy(*this, other, nullptr);
}

// Takes the contents whatever the owner mark says and carries the mark along. Relocating stored
// values relies on this, because the plain move would copy them.
Array::Array(detail::RelocateTag, Array &&other) noexcept {
    take(std::move(other));
}

void Array::take(Array &&other) noexcept {
    node_ = std::exchange(other.node_, {});
    items_ = std::move(other.items_);
    other.items_.clear();
}

Array &Array::operator=(const Array &other) {
    if (this != &other)
        *this = Array(other);
    return *this;
}

Array &Array::operator=(Array &&other) {
    if (this == &other)
        return *this;
    // The contents are secured in a local first, because other may lie inside one of this array's
    // own elements and would be destroyed with them. node_ is left alone, so an array stored in a
    // container stays part of it.
    Array owned(std::move(other));
    items_ = std::move(owned.items_);
    return *this;
}

Array::~Array() = default;

const Value *Array::get(std::size_t index) const {
    return index < items_.size() ? &items_[index].value : nullptr;
}

Value *Array::get(std::size_t index) {
    return index < items_.size() ? &items_[index].value : nullptr;
}

// The value gets a tree of its own and loses its owner mark before it is stored. It comes in by
// value, so adding an element of this same array works even when the storage regrows. The returned
// reference lasts only until the storage moves again.
Value &Array::push_back(Value value) {
    value.release_to_parent();
    return items_.emplace_back(std::move(value)).value;
}

void Array::insert(std::size_t index, Value value) {
    // An index past the end is not an error: with 3 items, index 9 appends a fourth.
    if (index >= items_.size()) {
        push_back(std::move(value));
        return;
    }
    value.release_to_parent();
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Element(std::move(value)));
}

bool Array::remove(std::size_t index) {
    if (index >= items_.size())
        return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

void Array::clear() {
    items_.clear();
}

bool operator==(const Array &a, const Array &b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Dictionary

namespace {

// Below this size a linear search is faster than hashing.
constexpr std::size_t kIndexThreshold = 12;

std::size_t hash_key(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

} // namespace

Dictionary::Entry::Entry(std::string k, Value &&v, bool unencodable)
    : key(std::move(k)), value(detail::relocate, std::move(v)), unencodable_key(unencodable) {}

Dictionary::Entry::Entry(Entry &&other) noexcept
    : key(std::move(other.key)), value(detail::relocate, std::move(other.value)),
      unencodable_key(other.unencodable_key) {}

// Erasing from the vector shifts later entries down through this operator. relocate_from is used
// because a plain assignment from a stored value would copy its whole tree.
Dictionary::Entry &Dictionary::Entry::operator=(Entry &&other) noexcept {
    key = std::move(other.key);
    value.relocate_from(std::move(other.value));
    unencodable_key = other.unencodable_key;
    return *this;
}

Dictionary::Dictionary() = default;

Dictionary::Dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
    entries_.reserve(entries.size());
    for (const auto &[key, value] : entries)
        set(key, value);
}

Dictionary::Dictionary(const Dictionary &other) {
    detail::Access::copy(*this, other, nullptr);
}

Dictionary::Dictionary(Dictionary &&other) noexcept {
    if (other.node_.owner)
        take(std::move(other));
    else
        detail::Access::copy(*this, other, nullptr);
}

Dictionary::Dictionary(detail::RelocateTag, Dictionary &&other) noexcept {
    take(std::move(other));
}

// The index holds positions, not pointers, so it stays valid for the moved entries. Both vectors
// of the source are cleared together, since a leftover index would refer to entries that are gone.
void Dictionary::take(Dictionary &&other) noexcept {
    node_ = std::exchange(other.node_, {});
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.index_.clear();
}

Dictionary &Dictionary::operator=(const Dictionary &other) {
    if (this != &other)
        *this = Dictionary(other);
    return *this;
}

Dictionary &Dictionary::operator=(Dictionary &&other) {
    if (this == &other)
        return *this;
    Dictionary owned(std::move(other));
    entries_ = std::move(owned.entries_);
    index_ = std::move(owned.index_);
    return *this;
}

Dictionary::~Dictionary() = default;

// Finds a key by linear search while there is no table, else by hashing with linear probing. A
// slot holds the entry's position plus one, so 0 can mean free. The table is at most half full, so
// a probe for a missing key meets a free slot and ends.
std::optional<std::size_t> Dictionary::index_of(std::string_view key) const {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].key == key)
                return i;
        return std::nullopt;
    }
    // The table size is a power of two, so a mask does the work of a modulo: with 32 slots the
    // mask is 31, and the probe after slot 31 wraps to 0.
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t stored = index_[slot];
        if (stored == 0)
            return std::nullopt;
        if (entries_[stored - 1].key == key)
            return stored - 1;
    }
}

// The entry must already be in entries_ and its key not yet in the table, since nothing here looks
// for duplicates.
void Dictionary::index_insert(std::size_t position) {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_key(entries_[position].key) & mask;
    while (index_[slot] != 0)
        slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(position + 1);
}

// Sizes the table for the larger of the given capacity and the present entries, then enters every
// entry again. Below the threshold it stays empty, which sends index_of to its linear search.
void Dictionary::rebuild_index(std::size_t capacity) {
    index_.clear();
    capacity = std::max(capacity, entries_.size());
    if (capacity < kIndexThreshold)
        return;
    std::size_t slots = 32;
    // Doubles until at least half the slots stay free: a capacity of 16 gives 32 slots, 17 gives
    // 64.
    while (slots < capacity * 2)
        slots *= 2;
    index_.assign(slots, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_insert(i);
}

// Adds an entry for a key not in the dictionary; value is ready to be stored.
void Dictionary::append_entry(std::string key, Value &&value) {
    // The test comes first because the next line moves the key away. Its result is kept with the
    // entry, so Access::unencodable need not scan the key again.
    const bool unencodable = !encodable_text(key);
    entries_.emplace_back(std::move(key), std::move(value), unencodable);
    // Keep the table at most half full; growing rebuilds it. (A reserved table exists before
    // the threshold.)
    if (!index_.empty() && entries_.size() * 2 <= index_.size())
        index_insert(entries_.size() - 1);
    else if (entries_.size() >= kIndexThreshold)
        rebuild_index();
}

const Value *Dictionary::find(std::string_view key) const {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

// The pointer must not be kept across adding or removing entries, as either can move the stored
// values.
Value *Dictionary::find(std::string_view key) {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

// Replaces in place or appends, so a key set again keeps its position and takes the new value. The
// argument comes by value and gets its own tree before anything is overwritten, so passing a value
// from this same dictionary works.
Value &Dictionary::set(std::string key, Value value) {
    value.release_to_parent();
    if (auto i = index_of(key)) {
        Entry &entry = entries_[*i];
        // A plain move assignment would copy here, because value no longer counts as its own
        // owner.
        entry.value.relocate_from(std::move(value));
        return entry.value;
    }
    append_entry(std::move(key), std::move(value));
    return entries_.back().value;
}

bool Dictionary::remove(std::string_view key) {
    auto i = index_of(key);
    if (!i)
        return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
    // Erasing moves the later entries down by one, so the positions stored for them are wrong
    // until the table is rebuilt.
    rebuild_index();
    return true;
}

void Dictionary::clear() {
    entries_.clear();
    index_.clear();
}

void Dictionary::reserve(std::size_t entries) {
    entries_.reserve(entries);
    // Builds the table early, so that adding the announced entries does not rebuild it on the way:
    // 100 entries get 256 slots at once.
    if (entries * 2 > index_.size())
        rebuild_index(entries);
}

// An index out of range throws std::out_of_range, unlike a failed find, which returns null.
const std::string &Dictionary::key_at(std::size_t index) const {
    return entries_.at(index).key;
}
Value &Dictionary::value_at(std::size_t index) {
    return entries_.at(index).value;
}
const Value &Dictionary::value_at(std::size_t index) const {
    return entries_.at(index).value;
}

std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto &e : entries_)
        out.push_back(e.key);
    return out;
}

std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const {
    return entries_.begin();
}
std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const {
    return entries_.end();
}

// Order is not compared. Equal counts and every key of a found in b are enough, because keys are
// unique within a dictionary.
bool operator==(const Dictionary &a, const Dictionary &b) {
    if (a.size() != b.size())
        return false;
    for (const auto &e : a) {
        const Value *other = b.find(e.key);
        if (!other || !(e.value == *other))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Value

Value::Value() : v_(std::in_place_type<detail::Scalar>) {}

Value::Value(std::string_view s) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    scalar.bytes = s;
    scalar.unencodable = !encodable_text(s);
}

Value::Value(std::string &&s) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    // The check must come before the move, which takes the text out of s.
    scalar.unencodable = !encodable_text(s);
    scalar.bytes = std::move(s);
}

Value::Value(Number n) : v_(std::in_place_type<detail::Scalar>) {
    std::get<detail::Scalar>(v_).held = n;
}

Value::Value(boolean_tag, bool b) : v_(std::in_place_type<detail::Scalar>) {
    std::get<detail::Scalar>(v_).held = b;
}

Value::Value(const Data &d) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    // Data shares the bytes field with text, and is_text alone tells them apart.
    scalar.is_text = false;
    scalar.bytes.assign(d.begin(), d.end());
}

Value::Value(Date d) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    scalar.held = d;
    // A date out of range is still held as given; the flag makes Access::unencodable report it.
    scalar.unencodable = !date_in_range(d);
}

Value::Value(Array a) : v_(std::in_place_type<Array>, std::move(a)) {}

Value::Value(Dictionary d) : v_(std::in_place_type<Dictionary>, std::move(d)) {}

// Copies in the cheapest way that applies: another handle on the same snapshot, a handle on part
// of a snapshot, a plain copy of a scalar, or a new snapshot for a container. The source is not
// changed, so copying the same unshared container twice makes two snapshots.
Value::Value(const Value &other) : Value() {
    if (const auto *shared = std::get_if<detail::Shared>(&other.v_)) {
        v_.emplace<detail::Shared>(*shared);
        return;
    }
    if (other.in_snapshot_) {
        // The handle keeps the whole snapshot alive, even when it refers to one small element.
        v_.emplace<detail::Shared>(other.in_snapshot_->shared_from_this(), &other);
        return;
    }
    if (!other.is<Array>() && !other.is<Dictionary>()) {
        detail::Access::deep_copy(*this, other);
        return;
    }
    // Preference code copies containers level by level and mostly only reads the copies: a
    // snapshot makes every later copy of any part of this one free.
    auto snapshot = std::make_shared<detail::Snapshot>();
    detail::Access::copy(snapshot->root, other, snapshot.get());
    // Taken before the move below, which leaves the snapshot pointer null.
    const Value *root = &snapshot->root;
    v_.emplace<detail::Shared>(std::move(snapshot), root);
}

// Turns an owned container into a handle on a snapshot without copying it, where the copy
// constructor would copy once. Scalars and values already shared come back unchanged.
Value Value::shared(Value value) {
    if (std::holds_alternative<detail::Shared>(value.v_) ||
        !(value.is<Array>() || value.is<Dictionary>()) || !value.node().owner)
        return value;
    // The snapshot takes the tree over as it stands; only the handles learn where they live.
    auto snapshot = std::make_shared<detail::Snapshot>();
    snapshot->root.relocate_from(std::move(value));
    detail::Access::mark(snapshot->root, snapshot.get());
    const Value *root = &snapshot->root;
    Value out;
    out.v_.emplace<detail::Shared>(std::move(snapshot), root);
    return out;
}

// The test for a handle must come first: node() on a handle gives the node of its target, and a
// target inside a container is not an owner. A value still stored in a container is copied, so its
// parent keeps it.
Value::Value(Value &&other) noexcept : Value() {
    if (std::holds_alternative<detail::Shared>(other.v_) || other.node().owner)
        relocate_from(std::move(other));
    else
        *this = std::as_const(other);
}

Value::Value(detail::RelocateTag, Value &&other) noexcept : Value() {
    relocate_from(std::move(other));
}

// Takes over the contents with their owner mark and snapshot link, without the checks of a plain
// move. emplace destroys what this value held before it builds the new contents, so other must
// neither be this value nor lie inside it.
void Value::relocate_from(Value &&other) noexcept {
    in_snapshot_ = other.in_snapshot_;
    std::visit(
        [this](auto &source) {
            using T = std::decay_t<decltype(source)>;
            v_.template emplace<T>(detail::relocate, std::move(source));
        },
        other.v_);
}

Value &Value::operator=(const Value &other) {
    // The temporary is complete before the old contents go, so a value can be assigned one of its
    // own elements.
    if (this != &other)
        replace_with(Value(other));
    return *this;
}

Value &Value::operator=(Value &&other) {
    if (this != &other)
        replace_with(Value(std::move(other)));
    return *this;
}

Value::~Value() = default;

void Value::replace_with(Value &&value) {
    // A value inside a container stays one: the new contents get a tree of their own there.
    if (!std::holds_alternative<detail::Shared>(v_) && !node().owner)
        value.release_to_parent();
    relocate_from(std::move(value));
}

void Value::release_to_parent() {
    // This must run first: the node of a handle lies in the shared snapshot, and clearing the mark
    // there would change a tree that other copies see.
    own_tree();
    node().owner = false;
}

const detail::Node &Value::node() const {
    return std::visit(
        [](const auto &alternative) -> const detail::Node & {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, detail::Scalar>)
                return alternative.node;
            else if constexpr (std::is_same_v<T, detail::Shared>)
                return alternative.target->node();
            else
                return alternative.node_;
        },
        v_);
}

void Value::own_tree() {
    auto *shared = std::get_if<detail::Shared>(&v_);
    if (!shared)
        return;
    // The local pointer keeps the snapshot alive to the end of the function, because relocate_from
    // destroys the handle while its source may still lie in the snapshot.
    std::shared_ptr<const detail::Snapshot> snapshot = std::move(shared->snapshot);
    const Value *target = shared->target;
    if (snapshot.use_count() == 1 && target == &snapshot->root) {
        // No other copy sees the snapshot: take its tree over.
        Value &root = const_cast<detail::Snapshot &>(*snapshot).root;
        // The links are cleared first, as the snapshot is about to be destroyed and a later copy
        // would otherwise call shared_from_this on it.
        detail::Access::mark(root, nullptr);
        relocate_from(std::move(root));
        return;
    }
    Value copy;
    // A sole holder gets here too when it refers to an inner element; that part alone is copied,
    // and the rest goes with the snapshot.
    detail::Access::deep_copy(copy, *target);
    relocate_from(std::move(copy));
}

detail::Node &Value::node() {
    return const_cast<detail::Node &>(std::as_const(*this).node());
}

Value::Kind Value::kind() const {
    if (const auto *shared = std::get_if<detail::Shared>(&v_))
        return shared->target->kind();
    if (std::holds_alternative<Array>(v_))
        return Kind::Array;
    if (std::holds_alternative<Dictionary>(v_))
        return Kind::Dictionary;
    const auto &scalar = std::get<detail::Scalar>(v_);
    // The index follows the order of the alternatives in held. Index 0 means no number, boolean or
    // date, so the value is text or raw data.
    switch (scalar.held.index()) {
    case 1:
        return Kind::Number;
    case 2:
        return Kind::Boolean;
    case 3:
        return Kind::Date;
    default:
        return scalar.is_text ? Kind::String : Kind::Data;
    }
}

const char *Value::kind_name() const {
    // The names stand in the order of Kind, whose numeric value is the index; a new kind needs its
    // name at the matching place.
    static constexpr const char *names[] = {"String", "Number", "Boolean",   "Data",
                                            "Date",   "Array",  "Dictionary"};
    return names[static_cast<int>(kind())];
}

// Gives the bytes of a string or of data, and nothing for other kinds. The view points into this
// value or its snapshot and must not outlive it or a change to it.
std::optional<std::string_view> Value::bytes() const {
    const auto *scalar = std::get_if<detail::Scalar>(&shown().v_);
    if (!scalar || scalar->held.index() != 0)
        return std::nullopt;
    return std::string_view(scalar->bytes);
}

// Kinds must match first, so true does not equal the number 1, and text does not equal data with
// the same bytes.
bool operator==(const Value &a, const Value &b) {
    const Value::Kind kind = a.kind();
    if (kind != b.kind())
        return false;
    switch (kind) {
    case Value::Kind::String:
    case Value::Kind::Data:
        return a.bytes() == b.bytes();
    case Value::Kind::Number:
        return *a.as<Number>() == *b.as<Number>();
    case Value::Kind::Boolean:
        return *a.as<bool>() == *b.as<bool>();
    case Value::Kind::Date:
        return *a.as<Date>() == *b.as<Date>();
    case Value::Kind::Array:
        return *a.as<Array>() == *b.as<Array>();
    case Value::Kind::Dictionary:
        return *a.as<Dictionary>() == *b.as<Dictionary>();
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Copies, and values made by the readers

namespace detail {

// Fills out with a deep copy. The snapshot pointer, null for a tree that is not shared, is set on
// each value on the way down.
void Access::copy(Array &out, const Array &source, const Snapshot *snapshot) {
    out.items_.clear();
    out.items_.reserve(source.items_.size());
    for (const auto &element : source.items_) {
        Value &made = out.items_.emplace_back(Value()).value;
        copy(made, element.value, snapshot);
        // The mark is cleared after the copy, because copy() replaces the contents and the node
        // with them.
        made.node().owner = false;
    }
}

void Access::copy(Dictionary &out, const Dictionary &source, const Snapshot *snapshot) {
    out.entries_.clear();
    out.entries_.reserve(source.entries_.size());
    for (const auto &entry : source.entries_) {
        auto &added = out.entries_.emplace_back(entry.key, Value(), entry.unencodable_key);
        copy(added.value, entry.value, snapshot);
        added.value.node().owner = false;
    }
    // The entries were added in the same order, so the positions in the source's table fit the
    // copy and no key is hashed again.
    out.index_ = source.index_;
}

void Access::copy(Value &out, const Value &source_value, const Snapshot *snapshot) {
    // A handle is followed to its target, so the copy holds real contents and no handle ends up
    // inside a snapshot.
    const Value &source = source_value.shown();
    out.in_snapshot_ = snapshot;
    if (const auto *a = std::get_if<Array>(&source.v_)) {
        copy(out.v_.emplace<Array>(), *a, snapshot);
    } else if (const auto *d = std::get_if<Dictionary>(&source.v_)) {
        copy(out.v_.emplace<Dictionary>(), *d, snapshot);
    } else {
        const auto &from = std::get<Scalar>(source.v_);
        auto &to = out.v_.emplace<Scalar>();
        to.held = from.held;
        to.bytes = from.bytes;
        // The flag is copied, not worked out again, so a date read from a file stays unflagged
        // even when it is out of range.
        to.unencodable = from.unencodable;
        to.is_text = from.is_text;
        to.wide_unsigned = from.wide_unsigned;
    }
}

void Access::deep_copy(Value &out, const Value &source) {
    copy(out, source, nullptr);
    // copy() leaves the owner mark of the top value to its caller; here the result stands as a
    // tree of its own.
    out.node().owner = true;
}

// Sets the snapshot link of a value and everything below it, or clears it when given null. No
// contents move, so pointers into the tree stay valid.
void Access::mark(Value &value, const Snapshot *snapshot) {
    value.in_snapshot_ = snapshot;
    if (auto *a = std::get_if<Array>(&value.v_)) {
        for (auto &element : a->items_)
            mark(element.value, snapshot);
    } else if (auto *d = std::get_if<Dictionary>(&value.v_)) {
        for (auto &entry : d->entries_)
            mark(entry.value, snapshot);
    }
}

// Returns the reason for the first key or value that cannot be written, searching depth first, or
// null when there is none. A key is tested before its own value.
const char *Access::unencodable(const Value &shown_value) {
    const Value &value = shown_value.shown();
    if (const auto *a = std::get_if<Array>(&value.v_)) {
        for (const auto &element : *a)
            if (const char *why = unencodable(element))
                return why;
    } else if (const auto *d = std::get_if<Dictionary>(&value.v_)) {
        for (const auto &entry : *d) {
            if (entry.unencodable_key)
                return kUnencodableKey;
            if (const char *why = unencodable(entry.value))
                return why;
        }
    } else if (std::get<Scalar>(value.v_).unencodable) {
        return value.kind() == Value::Kind::Date ? kUnencodableDate : kUnencodableText;
    }
    return nullptr;
}

// Takes the bytes over without the check that the string constructors make, so the unencodable
// flag keeps its initial value.
Value Access::file_text(std::string &&bytes, bool is_text) {
    Value value;
    auto &scalar = std::get<Scalar>(value.v_);
    scalar.bytes = std::move(bytes);
    scalar.is_text = is_text;
    return value;
}

// The 64 bits are kept as a signed number, so 18446744073709551615 is held as -1; wide_unsigned is
// what tells the two apart.
Value Access::file_integer(std::uint64_t bits, bool wide_unsigned) {
    Value value(Number(static_cast<std::int64_t>(bits)));
    std::get<Scalar>(value.v_).wide_unsigned = wide_unsigned;
    return value;
}

Value Access::file_date(double seconds_since_2001) {
    // Any date a file spells can be written back as XML; the binary writer checks the range.
    Value value;
    std::get<Scalar>(value.v_).held = Date{seconds_since_2001};
    return value;
}

void Access::reserve(Array &array, std::size_t count) {
    array.items_.reserve(count);
}

// Reserves the entries only. Dictionary::reserve can also build the lookup table, which here waits
// until append_entry needs it.
void Access::reserve(Dictionary &dict, std::size_t count) {
    dict.entries_.reserve(count);
}

void Access::append(Array &array, Value &&value) {
    // The value must not be a handle, or the mark would be cleared inside its snapshot; push_back
    // handles that case by giving the value its own tree first.
    value.node().owner = false;
    array.items_.emplace_back(std::move(value));
}

void Access::append(Dictionary &dict, std::string &&key, Value &&value) {
    // A key given twice keeps its first place and its last value, as setting it twice would.
    if (auto i = dict.index_of(key)) {
        dict.set(std::move(key), std::move(value));
        return;
    }
    // Cleared only after the duplicate case, since set() receives its argument by a plain move,
    // and that would copy a value no longer marked as owner.
    value.node().owner = false;
    dict.append_entry(std::move(key), std::move(value));
}

// Gives null for an array or a dictionary; a handle is followed to its target first.
const Scalar *Access::scalar(const Value &value) {
    return std::get_if<Scalar>(&value.shown().v_);
}

} // namespace detail

} // namespace qd::cf
