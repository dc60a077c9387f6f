#include "qd_plist.h"

#include "qd_plist_nodes.h"
#include "qd_text.h"

#include <plist/plist.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace qd::cf {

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

bool is_float_type(NumberType type) {
    return type == NumberType::Float32 || type == NumberType::Float64 ||
           type == NumberType::Float || type == NumberType::Double;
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
    if (a_real && b_real)
        return real_ == other.real_ || (real_ != real_ && other.real_ != other.real_);
    // Integer against real: equal only when the real is exactly that integer.
    const double r = a_real ? real_ : other.real_;
    const std::int64_t i = a_real ? other.integer_ : integer_;
    return Number(r).exact<std::int64_t>() == i;
}

Date Date::now() {
    using namespace std::chrono;
    const double unix_seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return from_unix(unix_seconds);
}

// ---------------------------------------------------------------------------------------
// The libplist tree under the handles

namespace {

// libplist's C strings end at a NUL, and its writers cut text at the first byte that is not
// UTF-8.
bool encodable_text(std::string_view s) {
    return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

// The key a dictionary node uses for key. A key libplist cannot hold is kept under 0xFF and
// its bytes in hex: distinct keys stay distinct, and no real key collides, since 0xFF never
// starts valid UTF-8. Such a dictionary cannot be written, so the spelling never leaves memory.
std::string node_key_for(const std::string &key, bool unencodable) {
    if (!unencodable)
        return key;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\xff";
    for (unsigned char c : key) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

void free_if_owner(detail::Node &node) {
    if (node.owner && node.plist)
        plist_free(node.plist);
    node = {};
}

// The key of a dictionary's item. (libplist 2.2 lends no pointer to a key's text.)
std::string key_of(plist_t item) {
    char *k = nullptr;
    plist_get_key_val(plist_dict_item_get_key(item), &k);
    std::string key = k ? k : "";
    std::free(k);
    return key;
}

// Puts fresh in old's place inside old's parent; libplist frees old with everything below it.
void replace_in_parent(plist_t old, plist_t fresh) {
    plist_t parent = plist_get_parent(old);
    if (plist_get_node_type(parent) == PLIST_DICT) {
        const std::string key = key_of(old);
        plist_dict_set_item(parent, key.c_str(), fresh);
    } else if (plist_get_node_type(parent) == PLIST_ARRAY) {
        plist_array_set_item(parent, fresh, plist_array_get_item_index(old));
    } else {
        plist_free(old);
    }
}

// Puts owned's node (which owns its tree; it must exist when place belongs to a tree) in
// place's stead: inside place's tree, or as the owner. owned is left empty.
void put_in_place(detail::Node &place, detail::Node &owned) {
    if (place.owner) {
        free_if_owner(place);
        place = owned;
    } else {
        replace_in_parent(place.plist, owned.plist);
        place = {owned.plist, false};
    }
    owned = {};
}

// Empties a container in place, keeping its place in the tree it belongs to.
void reset_container(detail::Node &node, plist_t (*make_empty)()) {
    if (!node.plist)
        return;
    if (node.owner) {
        plist_free(node.plist);
        node.plist = nullptr;
        return;
    }
    plist_t fresh = make_empty();
    replace_in_parent(node.plist, fresh);
    node.plist = fresh;
}

plist_t date_node(Date date, bool &out_of_range) {
    const double t = date.seconds_since_2001;
    double whole = std::floor(t);
    double usec = std::round((t - whole) * 1e6);
    if (usec >= 1e6) {
        whole += 1;
        usec = 0;
    }
    out_of_range = !(whole >= std::numeric_limits<std::int32_t>::min() &&
                     whole <= std::numeric_limits<std::int32_t>::max());
    if (out_of_range)
        return plist_new_date(0, 0);
    return plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(usec));
}

plist_t text_node(std::string_view s, bool &unencodable) {
    unencodable = !encodable_text(s);
    if (unencodable)
        return plist_new_data(s.data(), s.size());
    return plist_new_string(std::string(s).c_str());
}

} // namespace

detail::Scalar::Scalar(RelocateTag, Scalar &&other) noexcept
    : node(other.node), held(other.held), unencodable(other.unencodable), is_text(other.is_text) {
    other.node = {};
    other.held = {};
    other.unencodable = false;
    other.is_text = true;
}

detail::Scalar::~Scalar() {
    free_if_owner(node);
}

// A container value shared by its copies. Nothing changes it while it is shared, so copies of
// any part of it can share it too.
struct detail::Snapshot : std::enable_shared_from_this<Snapshot> {
    Value root;
};

// ---------------------------------------------------------------------------------------
// Array

Array::Array() = default;

Array::Array(std::initializer_list<Value> values) {
    items_.reserve(values.size());
    for (const Value &v : values)
        push_back(v);
}

Array::Array(const Array &other) {
    if (other.node_.plist) {
        detail::Access::mirror(*this, other, plist_copy(other.node_.plist));
        node_.owner = true;
    }
}

Array::Array(Array &&other) noexcept {
    if (other.node_.owner)
        take(std::move(other));
    else
        *this = std::as_const(other);
}

Array::Array(detail::RelocateTag, Array &&other) noexcept {
    take(std::move(other));
}

void Array::take(Array &&other) noexcept {
    node_ = std::exchange(other.node_, {});
    items_ = std::move(other.items_);
    other.items_.clear();
    pending_ = std::exchange(other.pending_, false);
    pending_snapshot_ = std::exchange(other.pending_snapshot_, nullptr);
}

Array &Array::operator=(const Array &other) {
    if (this != &other)
        *this = Array(other);
    return *this;
}

Array &Array::operator=(Array &&other) {
    if (this == &other)
        return *this;
    Array owned(std::move(other));
    if (!node_.owner)
        owned.ensure_node();
    put_in_place(node_, owned.node_);
    items_ = std::move(owned.items_);
    pending_ = owned.pending_;
    pending_snapshot_ = owned.pending_snapshot_;
    return *this;
}

Array::~Array() {
    free_if_owner(node_);
}

void Array::build_pending() const {
    detail::Access::build(*this);
}

void *Array::ensure_node() {
    if (!node_.plist)
        node_ = {plist_new_array(), true};
    return node_.plist;
}

const Value *Array::get(std::size_t index) const {
    materialize();
    return index < items_.size() ? &items_[index].value : nullptr;
}

Value *Array::get(std::size_t index) {
    materialize();
    return index < items_.size() ? &items_[index].value : nullptr;
}

Value &Array::push_back(Value value) {
    materialize();
    plist_array_append_item(ensure_node(), value.release_to_parent());
    return items_.emplace_back(std::move(value)).value;
}

void Array::insert(std::size_t index, Value value) {
    materialize();
    if (index >= items_.size()) {
        push_back(std::move(value));
        return;
    }
    plist_array_insert_item(ensure_node(), value.release_to_parent(),
                            static_cast<std::uint32_t>(index));
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Element(std::move(value)));
}

bool Array::remove(std::size_t index) {
    materialize();
    if (index >= items_.size())
        return false;
    plist_array_remove_item(node_.plist, static_cast<std::uint32_t>(index));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

void Array::clear() {
    items_.clear();
    pending_ = false;
    reset_container(node_, plist_new_array);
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
    if (other.node_.plist) {
        detail::Access::mirror(*this, other, plist_copy(other.node_.plist));
        node_.owner = true;
    }
}

Dictionary::Dictionary(Dictionary &&other) noexcept {
    if (other.node_.owner)
        take(std::move(other));
    else
        *this = std::as_const(other);
}

Dictionary::Dictionary(detail::RelocateTag, Dictionary &&other) noexcept {
    take(std::move(other));
}

void Dictionary::take(Dictionary &&other) noexcept {
    node_ = std::exchange(other.node_, {});
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.index_.clear();
    pending_ = std::exchange(other.pending_, false);
    pending_snapshot_ = std::exchange(other.pending_snapshot_, nullptr);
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
    if (!node_.owner)
        owned.ensure_node();
    put_in_place(node_, owned.node_);
    entries_ = std::move(owned.entries_);
    index_ = std::move(owned.index_);
    pending_ = owned.pending_;
    pending_snapshot_ = owned.pending_snapshot_;
    return *this;
}

Dictionary::~Dictionary() {
    free_if_owner(node_);
}

void Dictionary::build_pending() const {
    detail::Access::build(*this);
}

void *Dictionary::ensure_node() {
    if (!node_.plist)
        node_ = {plist_new_dict(), true};
    return node_.plist;
}

std::optional<std::size_t> Dictionary::index_of(std::string_view key) const {
    materialize();
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].key == key)
                return i;
        return std::nullopt;
    }
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t stored = index_[slot];
        if (stored == 0)
            return std::nullopt;
        if (entries_[stored - 1].key == key)
            return stored - 1;
    }
}

void Dictionary::index_insert(std::size_t position) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_key(entries_[position].key) & mask;
    while (index_[slot] != 0)
        slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void Dictionary::rebuild_index() const {
    index_.clear();
    if (entries_.size() < kIndexThreshold)
        return;
    std::size_t slots = 32;
    while (slots < entries_.size() * 2)
        slots *= 2;
    index_.assign(slots, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_insert(i);
}

// Adds the handle of a node already in the tree.
void Dictionary::append_entry(std::string key, Value &&value) const {
    const bool unencodable = !encodable_text(key);
    entries_.emplace_back(std::move(key), std::move(value), unencodable);
    // Keep the table at most half full; growing rebuilds it.
    if (entries_.size() >= kIndexThreshold && entries_.size() * 2 <= index_.size())
        index_insert(entries_.size() - 1);
    else if (entries_.size() >= kIndexThreshold)
        rebuild_index();
}

const Value *Dictionary::find(std::string_view key) const {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

Value *Dictionary::find(std::string_view key) {
    auto i = index_of(key);
    return i ? &entries_[*i].value : nullptr;
}

Value &Dictionary::set(std::string key, Value value) {
    if (auto i = index_of(key)) {
        Entry &entry = entries_[*i];
        plist_dict_set_item(node_.plist, node_key_for(entry.key, entry.unencodable_key).c_str(),
                            value.release_to_parent());
        entry.value.relocate_from(std::move(value));
        return entry.value;
    }
    plist_dict_set_item(ensure_node(), node_key_for(key, !encodable_text(key)).c_str(),
                        value.release_to_parent());
    append_entry(std::move(key), std::move(value));
    return entries_.back().value;
}

bool Dictionary::remove(std::string_view key) {
    auto i = index_of(key);
    if (!i)
        return false;
    const Entry &entry = entries_[*i];
    plist_dict_remove_item(node_.plist, node_key_for(entry.key, entry.unencodable_key).c_str());
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
    rebuild_index();
    return true;
}

void Dictionary::clear() {
    entries_.clear();
    index_.clear();
    pending_ = false;
    reset_container(node_, plist_new_dict);
}

const std::string &Dictionary::key_at(std::size_t index) const {
    materialize();
    return entries_.at(index).key;
}
Value &Dictionary::value_at(std::size_t index) {
    materialize();
    return entries_.at(index).value;
}
const Value &Dictionary::value_at(std::size_t index) const {
    materialize();
    return entries_.at(index).value;
}

std::vector<std::string> Dictionary::keys() const {
    materialize();
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto &e : entries_)
        out.push_back(e.key);
    return out;
}

std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const {
    materialize();
    return entries_.begin();
}
std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const {
    materialize();
    return entries_.end();
}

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
    scalar.node.plist = text_node(s, scalar.unencodable);
}

Value::Value(Number n) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    scalar.held = n;
    scalar.node.plist = n.is_float()
                            ? plist_new_real(n.get<double>())
                            : plist_new_uint(static_cast<std::uint64_t>(n.get<std::int64_t>()));
}

Value::Value(boolean_tag, bool b) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    scalar.held = b;
    scalar.node.plist = plist_new_bool(b ? 1 : 0);
}

Value::Value(const Data &d) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    scalar.is_text = false;
    scalar.node.plist = plist_new_data(reinterpret_cast<const char *>(d.data()), d.size());
}

Value::Value(Date d) : v_(std::in_place_type<detail::Scalar>) {
    auto &scalar = std::get<detail::Scalar>(v_);
    scalar.held = d;
    scalar.node.plist = date_node(d, scalar.unencodable);
}

Value::Value(Array a) : v_(std::in_place_type<Array>, std::move(a)) {}

Value::Value(Dictionary d) : v_(std::in_place_type<Dictionary>, std::move(d)) {}

Value::Value(const Value &other) : Value() {
    if (const auto *shared = std::get_if<detail::Shared>(&other.v_)) {
        v_.emplace<detail::Shared>(*shared);
        return;
    }
    if (other.in_snapshot_) {
        v_.emplace<detail::Shared>(other.in_snapshot_->shared_from_this(), &other);
        return;
    }
    if (!other.node().plist) {
        // An empty value of its kind.
        if (other.is<Array>())
            v_.emplace<Array>();
        else if (other.is<Dictionary>())
            v_.emplace<Dictionary>();
        else
            std::get<detail::Scalar>(v_).is_text = other.kind() == Kind::String;
        return;
    }
    if (!other.is<Array>() && !other.is<Dictionary>()) {
        detail::Access::deep_copy(*this, other);
        return;
    }
    // Preference code copies containers level by level and mostly only reads the copies: a
    // snapshot makes every later copy of any part of this one free.
    auto snapshot = std::make_shared<detail::Snapshot>();
    detail::Access::mirror(snapshot->root, other, plist_copy(other.node().plist), snapshot.get());
    snapshot->root.node().owner = true;
    const Value *root = &snapshot->root;
    v_.emplace<detail::Shared>(std::move(snapshot), root);
}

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

Value::Value(Value &&other) noexcept : Value() {
    if (std::holds_alternative<detail::Shared>(other.v_) || other.node().owner)
        relocate_from(std::move(other));
    else
        *this = std::as_const(other);
}

Value::Value(detail::RelocateTag, Value &&other) noexcept : Value() {
    relocate_from(std::move(other));
}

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
    if (!std::holds_alternative<detail::Shared>(v_) && !node().owner) {
        plist_t fresh = value.release_to_parent();
        replace_in_parent(node().plist, fresh);
        // Our node is gone with the old subtree; this handle now borrows the new one.
        node() = {};
    }
    relocate_from(std::move(value));
}

void *Value::release_to_parent() {
    own_tree();
    detail::Node &n = node();
    if (!n.plist) {
        if (auto *a = std::get_if<Array>(&v_))
            a->ensure_node();
        else if (auto *d = std::get_if<Dictionary>(&v_))
            d->ensure_node();
        else if (std::get<detail::Scalar>(v_).is_text)
            n.plist = plist_new_string("");
        else
            n.plist = plist_new_data("", 0);
    }
    n.owner = false;
    return n.plist;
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
    std::shared_ptr<const detail::Snapshot> snapshot = std::move(shared->snapshot);
    const Value *target = shared->target;
    if (snapshot.use_count() == 1 && target == &snapshot->root) {
        // No other copy sees the snapshot: take its tree over.
        Value &root = const_cast<detail::Snapshot &>(*snapshot).root;
        detail::Access::mark(root, nullptr);
        relocate_from(std::move(root));
        return;
    }
    Value copy;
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
    static constexpr const char *names[] = {"String", "Number", "Boolean",   "Data",
                                            "Date",   "Array",  "Dictionary"};
    return names[static_cast<int>(kind())];
}

std::optional<std::string_view> Value::bytes() const {
    const auto *scalar = std::get_if<detail::Scalar>(&shown().v_);
    if (!scalar || scalar->held.index() != 0)
        return std::nullopt;
    plist_t n = scalar->node.plist;
    if (!n)
        return std::string_view();
    std::uint64_t length = 0;
    const char *p = plist_get_node_type(n) == PLIST_DATA ? plist_get_data_ptr(n, &length)
                                                         : plist_get_string_ptr(n, &length);
    return p ? std::string_view(p, length) : std::string_view();
}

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
// Handles over libplist trees

namespace detail {

void Access::mirror(Array &out, const Array &source, void *tree, const Snapshot *snapshot) {
    out.node_ = {tree, false};
    if (source.pending_) {
        // The copy's elements get their handles when the copy is first used, like these.
        out.pending_ = true;
        out.pending_snapshot_ = snapshot;
        return;
    }
    out.items_.reserve(source.items_.size());
    for (std::size_t i = 0; i < source.items_.size(); ++i)
        mirror(out.items_.emplace_back(Value()).value, source.items_[i].value,
               plist_array_get_item(tree, static_cast<std::uint32_t>(i)), snapshot);
}

void Access::mirror(Dictionary &out, const Dictionary &source, void *tree,
                    const Snapshot *snapshot) {
    out.node_ = {tree, false};
    if (source.pending_) {
        out.pending_ = true;
        out.pending_snapshot_ = snapshot;
        return;
    }
    out.entries_.reserve(source.entries_.size());
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(tree, &it);
    for (const auto &entry : source.entries_) {
        plist_t item = nullptr;
        plist_dict_next_item(tree, it, nullptr, &item);
        auto &added = out.entries_.emplace_back(entry.key, Value(), entry.unencodable_key);
        mirror(added.value, entry.value, item, snapshot);
    }
    std::free(it);
    out.index_ = source.index_;
}

void Access::mirror(Value &out, const Value &source_value, void *tree, const Snapshot *snapshot) {
    const Value &source = source_value.shown();
    out.in_snapshot_ = snapshot;
    if (const auto *a = std::get_if<Array>(&source.v_)) {
        mirror(out.v_.emplace<Array>(), *a, tree, snapshot);
    } else if (const auto *d = std::get_if<Dictionary>(&source.v_)) {
        mirror(out.v_.emplace<Dictionary>(), *d, tree, snapshot);
    } else {
        const auto &from = std::get<Scalar>(source.v_);
        auto &to = out.v_.emplace<Scalar>();
        to.node = {tree, false};
        to.held = from.held;
        to.unencodable = from.unencodable;
        to.is_text = from.is_text;
    }
}

void Access::deep_copy(Value &out, const Value &source) {
    plist_t tree = source.node().plist;
    if (!tree) {
        out = Value(source);
        return;
    }
    mirror(out, source, plist_copy(tree));
    out.node().owner = true;
}

void Access::mark(Value &value, const Snapshot *snapshot) {
    value.in_snapshot_ = snapshot;
    if (auto *a = std::get_if<Array>(&value.v_)) {
        a->pending_snapshot_ = snapshot;
        for (auto &element : a->items_)
            mark(element.value, snapshot);
    } else if (auto *d = std::get_if<Dictionary>(&value.v_)) {
        d->pending_snapshot_ = snapshot;
        for (auto &entry : d->entries_)
            mark(entry.value, snapshot);
    }
}

void *Access::node(const Value &value) {
    return value.node().plist;
}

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

namespace {

bool utf8_node_text(plist_t node) {
    std::uint64_t length = 0;
    const char *p = plist_get_string_ptr(node, &length);
    return !p || is_valid_utf8(std::string_view(p, length));
}

} // namespace

void Access::over(Value &out, void *node, const Snapshot *snapshot) {
    out.in_snapshot_ = snapshot;
    const plist_type type = plist_get_node_type(node);
    switch (type) {
    case PLIST_ARRAY: {
        Array &array = out.v_.emplace<Array>();
        array.node_ = {node, false};
        array.pending_ = true;
        array.pending_snapshot_ = snapshot;
        return;
    }
    case PLIST_DICT: {
        Dictionary &dict = out.v_.emplace<Dictionary>();
        dict.node_ = {node, false};
        dict.pending_ = true;
        dict.pending_snapshot_ = snapshot;
        return;
    }
    case PLIST_UID: {
        // Keyed-archive references read back the way their XML form spells them.
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        plist_t reference = plist_new_dict();
        plist_dict_set_item(reference, "CF$UID", plist_new_uint(uid));
        replace_in_parent(node, reference);
        over(out, reference, snapshot);
        return;
    }
    case PLIST_NONE: {
        plist_t empty = plist_new_string("");
        replace_in_parent(node, empty);
        over(out, empty, snapshot);
        return;
    }
    default:
        break;
    }
    auto &scalar = out.v_.emplace<Scalar>();
    scalar.node = {node, false};
    switch (type) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        scalar.held = b != 0;
        break;
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        scalar.held = Number(static_cast<std::int64_t>(u));
        break;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        scalar.held = Number(d);
        break;
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        scalar.held = Date{sec + usec / 1e6};
        break;
    }
    case PLIST_DATA:
        scalar.is_text = false;
        break;
    default: // PLIST_STRING, PLIST_KEY
        break;
    }
}

void Access::build(const Array &array) {
    array.pending_ = false;
    plist_t node = array.node_.plist;
    const std::uint32_t n = plist_array_get_size(node);
    array.items_.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        over(array.items_.emplace_back(Value()).value, plist_array_get_item(node, i),
             array.pending_snapshot_);
}

void Access::build(const Dictionary &dict) {
    dict.pending_ = false;
    plist_t node = dict.node_.plist;
    dict.entries_.reserve(plist_dict_get_size(node));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    bool repeated_key = false;
    for (;;) {
        plist_t item = nullptr;
        plist_dict_next_item(node, it, nullptr, &item);
        if (!item)
            break;
        std::string key = key_of(item);
        if (dict.contains(key)) {
            repeated_key = true;
            break;
        }
        dict.append_entry(std::move(key), Value());
        over(dict.entries_.back().value, item, dict.pending_snapshot_);
    }
    std::free(it);
    if (!repeated_key)
        return;
    // A key given twice keeps its first place and its last value, as setting it twice would:
    // rebuild the node that way and take that instead. Nothing holds the handles made so far.
    dict.entries_.clear();
    dict.index_.clear();
    plist_t rebuilt = plist_new_dict();
    it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
        char *key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item)
            plist_dict_set_item(rebuilt, key ? key : "", plist_copy(item));
        std::free(key);
        if (!item)
            break;
    }
    std::free(it);
    auto &place = const_cast<Node &>(dict.node_);
    if (place.owner)
        plist_free(node);
    else
        replace_in_parent(node, rebuilt);
    place.plist = rebuilt;
    dict.pending_ = true;
    build(dict);
}

namespace {

struct PlistFree {
    void operator()(void *node) const { plist_free(node); }
};
using PlistOwner = std::unique_ptr<void, PlistFree>;

// Whether every key and string below node is UTF-8, as the formats require.
bool text_is_utf8(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY: {
        const std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i)
            if (!text_is_utf8(plist_array_get_item(node, i)))
                return false;
        return true;
    }
    case PLIST_DICT: {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool valid = true;
        for (;;) {
            plist_t item = nullptr;
            plist_dict_next_item(node, it, nullptr, &item);
            if (!item)
                break;
            if (!is_valid_utf8(key_of(item)) || !text_is_utf8(item)) {
                valid = false;
                break;
            }
        }
        std::free(it);
        return valid;
    }
    case PLIST_STRING:
        return utf8_node_text(node);
    default:
        return true;
    }
}

} // namespace

Result<Value> Access::adopt_parsed(void *root, bool text_known_valid) {
    PlistOwner owned(root);
    if (!text_known_valid && !text_is_utf8(root))
        return Error{ErrorCode::corrupt, "the property list holds text that is not UTF-8"};
    // A top level of its own kind is read straight into a value of that kind.
    switch (plist_get_node_type(root)) {
    case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(root, &uid);
        owned.reset(plist_new_dict());
        plist_dict_set_item(owned.get(), "CF$UID", plist_new_uint(uid));
        break;
    }
    case PLIST_NONE:
        owned.reset(plist_new_string(""));
        break;
    default:
        break;
    }
    Value value;
    over(value, owned.get(), nullptr);
    owned.release();
    value.node().owner = true;
    return value;
}

} // namespace detail

} // namespace qd::cf
