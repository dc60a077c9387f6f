#include "qd_plist.h"

#include <chrono>
#include <functional>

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

// ---- Array ----

Array::Array(std::initializer_list<Value> values) : items_(values) {}

const Value *Array::get(std::size_t index) const {
    return index < items_.size() ? &items_[index] : nullptr;
}

Value *Array::get(std::size_t index) {
    return index < items_.size() ? &items_[index] : nullptr;
}

Value &Array::push_back(Value value) {
    return items_.emplace_back(std::move(value));
}

void Array::insert(std::size_t index, Value value) {
    if (index >= items_.size())
        items_.push_back(std::move(value));
    else
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
}

bool Array::remove(std::size_t index) {
    if (index >= items_.size())
        return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

bool operator==(const Array &a, const Array &b) {
    return a.items_ == b.items_;
}

// ---- Dictionary ----

namespace {

// Below this size a linear search is faster than hashing.
constexpr std::size_t kIndexThreshold = 12;

std::size_t hash_key(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

} // namespace

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary &) = default;
Dictionary::Dictionary(Dictionary &&) noexcept = default;
Dictionary &Dictionary::operator=(const Dictionary &) = default;
Dictionary &Dictionary::operator=(Dictionary &&) noexcept = default;
Dictionary::~Dictionary() = default;

Dictionary::Dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
    for (const auto &[key, value] : entries)
        set(key, value);
}

std::optional<std::size_t> Dictionary::index_of(std::string_view key) const {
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

void Dictionary::index_insert(std::size_t position) {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_key(entries_[position].key) & mask;
    while (index_[slot] != 0)
        slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void Dictionary::rebuild_index() {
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
        entries_[*i].value = std::move(value);
        return entries_[*i].value;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    // Keep the table at most half full; growing rebuilds it.
    if (entries_.size() >= kIndexThreshold && entries_.size() * 2 <= index_.size())
        index_insert(entries_.size() - 1);
    else if (entries_.size() >= kIndexThreshold)
        rebuild_index();
    return entries_.back().value;
}

bool Dictionary::remove(std::string_view key) {
    auto i = index_of(key);
    if (!i)
        return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
    rebuild_index();
    return true;
}

void Dictionary::clear() {
    entries_.clear();
    index_.clear();
}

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

bool operator==(const Dictionary &a, const Dictionary &b) {
    if (a.size() != b.size())
        return false;
    for (const auto &e : a.entries_) {
        const Value *other = b.find(e.key);
        if (!other || !(e.value == *other))
            return false;
    }
    return true;
}

// ---- Value ----

const char *Value::kind_name() const {
    static constexpr const char *names[] = {"String", "Number", "Boolean",   "Data",
                                            "Date",   "Array",  "Dictionary"};
    return names[v_.index()];
}

} // namespace qd::cf
