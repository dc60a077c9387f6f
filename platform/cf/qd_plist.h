// Property-list values: dictionary, array, string, number, boolean, data and date.
//
// Values are plain C++ values: copying one is a deep copy, every copy is mutable, and
// operator== is the deep equality the preference code relies on (different kinds are unequal,
// arrays compare element by element in order, dictionaries by count and key lookup, numbers by
// numeric value whatever their stored width).
#pragma once

#include <cmath>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qd::cf {

// How a number was stored. The numbering is the original platform's, because diagnostics
// print the type by that number and name.
enum class NumberType : int {
    SInt8 = 1,
    SInt16 = 2,
    SInt32 = 3,
    SInt64 = 4,
    Float32 = 5,
    Float64 = 6,
    Char = 7,
    Short = 8,
    Int = 9,
    Long = 10,
    LongLong = 11,
    Float = 12,
    Double = 13,
    CFIndex = 14,
};

// "SInt8", "Float64", ...; "Unknown Number Type" for anything else.
const char *number_type_name(NumberType type);
// Inline: every read of a number asks it.
inline bool is_float_type(NumberType type) {
    return type == NumberType::Float32 || type == NumberType::Float64 ||
           type == NumberType::Float || type == NumberType::Double;
}

class Number {
public:
    Number() = default;
    // The stored type follows the C++ type: int8_t → SInt8, int16_t → SInt16, int32_t → SInt32,
    // int64_t → SInt64, float → Float32, double → Float64. Integers are held as signed 64-bit
    // values, as on the original platform: unsigned types take the type of their width and
    // uint64_t values above INT64_MAX wrap.
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Number(T v) {
        if constexpr (std::is_floating_point_v<T>) {
            type_ = sizeof(T) == 4 ? NumberType::Float32 : NumberType::Float64;
            real_ = static_cast<double>(v);
        } else {
            type_ = sizeof(T) == 1   ? NumberType::SInt8
                    : sizeof(T) == 2 ? NumberType::SInt16
                    : sizeof(T) == 4 ? NumberType::SInt32
                                     : NumberType::SInt64;
            integer_ = static_cast<std::int64_t>(v);
        }
    }
    // A number of an explicit stored type; an integer type keeps the integer, a floating type
    // the real value.
    static Number of_type(NumberType type, std::int64_t value);
    static Number of_type(NumberType type, double value);

    NumberType type() const { return type_; }
    bool is_float() const { return is_float_type(type_); }

    // The value converted like a C cast, but defined for every input: integers narrow modulo
    // 2^n, reals are truncated toward zero and clamped to the target's range (NaN gives 0).
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) T get()
    const {
        if constexpr (std::is_floating_point_v<T>)
            return is_float() ? static_cast<T>(real_) : static_cast<T>(integer_);
        else if (is_float())
            return clamp_real<T>(real_);
        else
            return static_cast<T>(integer_);
    }
    // The value when T holds it without loss, else nothing.
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) std::optional<T> exact()
    const {
        using L = std::numeric_limits<T>;
        if constexpr (std::is_floating_point_v<T>) {
            T v = get<T>();
            if (is_float())
                return (static_cast<double>(v) == real_ || (v != v && real_ != real_))
                           ? std::optional<T>(v)
                           : std::nullopt;
            // 2^63 is the first double outside the 64-bit range.
            if (static_cast<double>(v) < 9223372036854775808.0 &&
                static_cast<std::int64_t>(v) == integer_)
                return v;
            return std::nullopt;
        } else if (is_float()) {
            const double upper = std::ldexp(1.0, L::digits);
            const double lower = L::is_signed ? -upper : 0.0;
            if (real_ != std::trunc(real_) || !(real_ >= lower && real_ < upper))
                return std::nullopt;
            return static_cast<T>(real_);
        } else {
            if constexpr (L::is_signed) {
                if (integer_ < static_cast<std::int64_t>(L::min()) ||
                    integer_ > static_cast<std::int64_t>(L::max()))
                    return std::nullopt;
            } else {
                if (integer_ < 0 || static_cast<std::uint64_t>(integer_) > L::max())
                    return std::nullopt;
            }
            return static_cast<T>(integer_);
        }
    }

    // Numeric equality across stored types; NaN equals NaN so that every value equals its copy.
    bool equals(const Number &other) const;
    friend bool operator==(const Number &a, const Number &b) { return a.equals(b); }

private:
    template <class T> static T clamp_real(double r) {
        if (r != r)
            return 0;
        if (r <= static_cast<double>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        if (r >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(r);
    }

    NumberType type_ = NumberType::SInt32;
    std::int64_t integer_ = 0;
    double real_ = 0;
};

// A point in time: seconds since 2001-01-01 00:00:00 UTC, as the property-list formats count.
struct Date {
    double seconds_since_2001 = 0;

    static constexpr double unix_epoch_offset = 978307200.0; // 2001-01-01 in Unix time
    static Date from_unix(double unix_seconds) { return {unix_seconds - unix_epoch_offset}; }
    static Date now();
    double unix_time() const { return seconds_since_2001 + unix_epoch_offset; }

    friend bool operator==(const Date &, const Date &) = default;
};

using Data = std::vector<std::uint8_t>;

class Value;
class Array;
class Dictionary;

namespace detail {

// Where a handle stands: at the top of a tree of its own (the owner), or inside a container,
// which a move must leave whole.
struct Node {
    bool owner = true;
};

// Selects the constructors that move a handle without changing where it stands; the
// containers use them when their storage moves handles around.
struct RelocateTag {};
inline constexpr RelocateTag relocate{};

struct Scalar;
struct Shared;
struct Snapshot;
struct Access;

} // namespace detail

// An optional copy of text or data. Unlike std::optional it cannot be made from nullptr, so
// `found ? d.find_as<std::string>(k) : nullptr`, which std::string would accept and throw
// on, does not compile.
template <class T> class Copied : public std::optional<const T> {
public:
    using std::optional<const T>::optional;
    Copied(std::nullptr_t) = delete;
};

// What Value::as<T>() and Dictionary::find_as<T>() give: a pointer for the kinds a handle
// holds as such (Number, bool, Date, Array, Dictionary), and a copy for text and data, which
// change only by assigning a new value.
template <class T>
using AsResult = std::conditional_t<std::is_same_v<T, std::string> || std::is_same_v<T, Data>,
                                    Copied<T>, const T *>;
template <class T>
using AsMutableResult =
    std::conditional_t<std::is_same_v<T, Array> || std::is_same_v<T, Dictionary>, T *, AsResult<T>>;

class Array {
public:
    class Element;
    template <class V, class Base> class Iterator;
    using iterator = Iterator<Value, std::vector<Element>::iterator>;
    using const_iterator = Iterator<const Value, std::vector<Element>::const_iterator>;

    Array();
    Array(std::initializer_list<Value> values);
    Array(const Array &other);
    Array(Array &&other) noexcept;
    Array &operator=(const Array &other);
    Array &operator=(Array &&other);
    ~Array();

    std::size_t size() const;
    bool empty() const;
    // The element at index, or null past the end.
    const Value *get(std::size_t index) const;
    Value *get(std::size_t index);
    Value &operator[](std::size_t index);
    const Value &operator[](std::size_t index) const;

    Value &push_back(Value value);
    // Inserts before index (appends when index >= size()).
    void insert(std::size_t index, Value value);
    // Removes the element at index; false past the end.
    bool remove(std::size_t index);
    void clear();

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const Array &a, const Array &b);

    // For the containers' own storage only: moves the handle as it stands.
    Array(detail::RelocateTag, Array &&other) noexcept;

private:
    friend class Value;
    friend struct detail::Access;
    // Moves other's handle here as it stands.
    void take(Array &&other) noexcept;

    detail::Node node_;
    std::vector<Element> items_;
};

// A dictionary with string keys that enumerates in insertion order (replacing a value keeps
// its place), so that files and diagnostics come out the same every time.
class Dictionary {
public:
    struct Entry;

    Dictionary();
    Dictionary(std::initializer_list<std::pair<std::string, Value>> entries);
    Dictionary(const Dictionary &other);
    Dictionary(Dictionary &&other) noexcept;
    Dictionary &operator=(const Dictionary &other);
    Dictionary &operator=(Dictionary &&other);
    ~Dictionary();

    std::size_t size() const;
    bool empty() const;
    bool contains(std::string_view key) const;

    // The value for key, or null.
    const Value *find(std::string_view key) const;
    Value *find(std::string_view key);
    // The value for key when it is of kind T (std::string, Number, bool, Data, Date, Array,
    // Dictionary), else nothing: a value of the wrong kind counts as absent.
    template <class T> AsResult<T> find_as(std::string_view key) const;
    template <class T> AsMutableResult<T> find_as(std::string_view key);

    // Adds or replaces; returns the stored value.
    Value &set(std::string key, Value value);
    // Removes key; false when it was not there.
    bool remove(std::string_view key);
    void clear();
    // Makes room for `entries` in all, so that adding up to that many moves nothing.
    void reserve(std::size_t entries);

    // Position-based access in enumeration order, for callers that walk keys and values.
    const std::string &key_at(std::size_t index) const;
    Value &value_at(std::size_t index);
    const Value &value_at(std::size_t index) const;
    std::vector<std::string> keys() const;

    // Enumeration in insertion order (read-only; change values through value_at or find).
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    friend bool operator==(const Dictionary &a, const Dictionary &b);

    // For the containers' own storage only: moves the handle as it stands.
    Dictionary(detail::RelocateTag, Dictionary &&other) noexcept;

private:
    friend class Value;
    friend struct detail::Access;
    // Moves other's handle here as it stands.
    void take(Dictionary &&other) noexcept;
    std::optional<std::size_t> index_of(std::string_view key) const;
    // Sized for the entries there are, or for `capacity` when that is more.
    void rebuild_index(std::size_t capacity = 0);
    void index_insert(std::size_t position);
    void append_entry(std::string key, Value &&value);

    detail::Node node_;
    std::vector<Entry> entries_;
    // Open-addressing hash of entry positions (+1, 0 = free), kept for larger dictionaries only.
    std::vector<std::uint32_t> index_;
};

namespace detail {

// A string, number, boolean, data or date handle.
struct Scalar {
    Node node;
    std::variant<std::monostate, Number, bool, Date> held;
    // A string's or a data value's bytes.
    std::string bytes;
    // Set for what no property list can hold, which serialising refuses rather than cut
    // short: text with a NUL character or not UTF-8, a date outside the formats' range.
    bool unencodable = false;
    bool is_text = true;
    // An integer a file spelled above the signed 64-bit range: held wrapped, written back as
    // the file spelled it.
    bool wide_unsigned = false;

    Scalar() = default;
    Scalar(const Scalar &) = delete;
    Scalar &operator=(const Scalar &) = delete;
    Scalar(RelocateTag, Scalar &&other) noexcept;
    ~Scalar();
};

// A copy of a value (or of a part of one) inside a snapshot that nothing changes while it is
// shared; the first change through the copy gives it a tree of its own.
struct Shared {
    std::shared_ptr<const Snapshot> snapshot;
    const Value *target = nullptr;

    Shared(std::shared_ptr<const Snapshot> s, const Value *t) : snapshot(std::move(s)), target(t) {}
    Shared(const Shared &) = default;
    Shared &operator=(const Shared &) = default;
    Shared(RelocateTag, Shared &&other) noexcept
        : snapshot(std::move(other.snapshot)), target(other.target) {
        other.target = nullptr;
    }
};

} // namespace detail

// A property-list value. A copy is independent of its original, every copy is mutable, and
// operator== is the deep equality the preference code relies on (different kinds are unequal,
// arrays compare element by element in order, dictionaries by count and key lookup, numbers
// by numeric value whatever their stored width).
//
// A copied container shares what it was copied from until either is changed. Pointers and
// references into a container stay valid until that container (or the value holding it) is changed.
class Value {
public:
    enum class Kind { String, Number, Boolean, Data, Date, Array, Dictionary };

    Value();
    Value(std::string_view s);
    Value(const std::string &s) : Value(std::string_view(s)) {}
    Value(std::string &&s); // takes the text over, no copy
    Value(const char *s) : Value(std::string_view(s)) {}
    Value(Number n);
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T n) : Value(Number(n)) {}
    template <class T>
    requires std::is_same_v<T, bool> Value(T b) : Value(boolean_tag{}, b) {}
    Value(const Data &d);
    Value(Date d);
    Value(Array a);
    Value(Dictionary d);

    Value(const Value &other);
    // Moving takes the tree over when the source owns it; a value inside a container is
    // copied, so that the container stays whole.
    Value(Value &&other) noexcept;
    Value &operator=(const Value &other);
    Value &operator=(Value &&other);
    ~Value();

    Kind kind() const;
    // "String", "Number", "Boolean", "Data", "Date", "Array", "Dictionary".
    const char *kind_name() const;

    // The value when it is of kind T (std::string, Number, bool, Data, Date, Array,
    // Dictionary), else nothing. Text and data come as copies; change them by assigning a
    // new value.
    template <class T> AsResult<T> as() const;
    template <class T> AsMutableResult<T> as();
    template <class T> bool is() const;

    // Deep equality: different kinds are unequal; see the class comment.
    friend bool operator==(const Value &a, const Value &b);

    // For the containers' own storage only: moves the handle as it stands.
    Value(detail::RelocateTag, Value &&other) noexcept;

    // Moves value into a snapshot that every later copy of it, or of any part of it, shares
    // (no tree copy) until that copy is changed. For values kept to be copied out often,
    // such as a cached file. A value already shared, a scalar, or a part of a container is
    // returned as a copy would be.
    static Value shared(Value value);

private:
    friend class Array;
    friend class Array::Element;
    friend class Dictionary;
    friend struct Dictionary::Entry;
    friend struct detail::Access;
    struct boolean_tag {};
    Value(boolean_tag, bool b);
    // Takes other's handle as it stands (where this handle stands is other's).
    void relocate_from(Value &&other) noexcept;
    // Puts value (which owns its tree) in this handle's place, in the tree this handle
    // belongs to when it belongs to one.
    void replace_with(Value &&value);
    // Readies the value to be stored in a container: a tree of its own, no longer the owner.
    void release_to_parent();
    const detail::Node &node() const;
    detail::Node &node();
    // A string's or a data value's bytes.
    std::optional<std::string_view> bytes() const;

    // Gives a shared copy a tree of its own, before anything changes it.
    void own_tree();
    // What this value shows: the shared snapshot's part for a shared copy, else itself.
    const Value &shown() const;

    std::variant<detail::Scalar, Array, Dictionary, detail::Shared> v_;
    // The snapshot this handle is part of, if any: copying it then only shares.
    const detail::Snapshot *in_snapshot_ = nullptr;
};

struct Dictionary::Entry {
    std::string key;
    Value value;
    // The key holds a NUL character or is not UTF-8, which no file can hold.
    bool unencodable_key = false;

    Entry(std::string k, Value &&v, bool unencodable);
    Entry(Entry &&other) noexcept;
    Entry &operator=(Entry &&other) noexcept;
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
};

class Array::Element {
public:
    explicit Element(Value &&v) : value(detail::relocate, std::move(v)) {}
    Element(Element &&other) noexcept : value(detail::relocate, std::move(other.value)) {}
    Element &operator=(Element &&other) noexcept {
        value.relocate_from(std::move(other.value));
        return *this;
    }
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;

    Value value;
};

template <class V, class Base> class Array::Iterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = V *;
    using reference = V &;

    Iterator() = default;
    explicit Iterator(Base it) : it_(it) {}

    reference operator*() const { return it_->value; }
    pointer operator->() const { return &it_->value; }
    reference operator[](difference_type n) const { return it_[n].value; }
    Iterator &operator++() {
        ++it_;
        return *this;
    }
    Iterator operator++(int) { return Iterator(it_++); }
    Iterator &operator--() {
        --it_;
        return *this;
    }
    Iterator operator--(int) { return Iterator(it_--); }
    Iterator &operator+=(difference_type n) {
        it_ += n;
        return *this;
    }
    Iterator &operator-=(difference_type n) {
        it_ -= n;
        return *this;
    }
    friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
    friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
    friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iterator &a, const Iterator &b) { return a.it_ - b.it_; }
    friend bool operator==(const Iterator &a, const Iterator &b) { return a.it_ == b.it_; }
    friend auto operator<=>(const Iterator &a, const Iterator &b) { return a.it_ <=> b.it_; }

private:
    Base it_{};
};

// Members that need Value complete.
inline std::size_t Array::size() const {
    return items_.size();
}
inline bool Array::empty() const {
    return items_.empty();
}
inline Value &Array::operator[](std::size_t index) {
    return items_[index].value;
}
inline const Value &Array::operator[](std::size_t index) const {
    return items_[index].value;
}
inline Array::iterator Array::begin() {
    return iterator(items_.begin());
}
inline Array::iterator Array::end() {
    return iterator(items_.end());
}
inline Array::const_iterator Array::begin() const {
    return const_iterator(items_.begin());
}
inline Array::const_iterator Array::end() const {
    return const_iterator(items_.end());
}

inline std::size_t Dictionary::size() const {
    return entries_.size();
}
inline bool Dictionary::empty() const {
    return entries_.empty();
}
inline bool Dictionary::contains(std::string_view key) const {
    return index_of(key).has_value();
}

inline const Value &Value::shown() const {
    const auto *shared = std::get_if<detail::Shared>(&v_);
    return shared ? *shared->target : *this;
}

template <class T> bool Value::is() const {
    if (const auto *shared = std::get_if<detail::Shared>(&v_))
        return shared->target->is<T>();
    if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Dictionary>)
        return std::holds_alternative<T>(v_);
    else if constexpr (std::is_same_v<T, std::string>)
        return kind() == Kind::String;
    else if constexpr (std::is_same_v<T, Data>)
        return kind() == Kind::Data;
    else {
        const auto *s = std::get_if<detail::Scalar>(&v_);
        return s && std::holds_alternative<T>(s->held);
    }
}

template <class T> AsResult<T> Value::as() const {
    if (const auto *shared = std::get_if<detail::Shared>(&v_))
        return shared->target->as<T>();
    if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Dictionary>) {
        return std::get_if<T>(&v_);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (kind() != Kind::String)
            return std::nullopt;
        const auto b = bytes();
        return Copied<std::string>(std::in_place, b->begin(), b->end());
    } else if constexpr (std::is_same_v<T, Data>) {
        if (kind() != Kind::Data)
            return std::nullopt;
        const auto b = bytes();
        return Copied<Data>(std::in_place, b->begin(), b->end());
    } else {
        const auto *s = std::get_if<detail::Scalar>(&v_);
        return s ? std::get_if<T>(&s->held) : nullptr;
    }
}

template <class T> AsMutableResult<T> Value::as() {
    if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Dictionary>) {
        if (is<T>())
            own_tree();
        return std::get_if<T>(&v_);
    } else
        return std::as_const(*this).template as<T>();
}

template <class T> AsResult<T> Dictionary::find_as(std::string_view key) const {
    const Value *v = find(key);
    if (!v)
        return AsResult<T>{};
    return v->as<T>();
}

template <class T> AsMutableResult<T> Dictionary::find_as(std::string_view key) {
    Value *v = find(key);
    if (!v)
        return AsMutableResult<T>{};
    return v->as<T>();
}

} // namespace qd::cf
