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
bool is_float_type(NumberType type);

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

class Array {
public:
    Array() = default;
    Array(std::initializer_list<Value> values);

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

    std::vector<Value>::iterator begin();
    std::vector<Value>::iterator end();
    std::vector<Value>::const_iterator begin() const;
    std::vector<Value>::const_iterator end() const;

    friend bool operator==(const Array &a, const Array &b);

private:
    std::vector<Value> items_;
};

// A dictionary with string keys that enumerates in insertion order (replacing a value keeps
// its place), so that files and diagnostics come out the same every time.
class Dictionary {
public:
    struct Entry;

    Dictionary();
    Dictionary(std::initializer_list<std::pair<std::string, Value>> entries);
    Dictionary(const Dictionary &);
    Dictionary(Dictionary &&) noexcept;
    Dictionary &operator=(const Dictionary &);
    Dictionary &operator=(Dictionary &&) noexcept;
    ~Dictionary();

    std::size_t size() const;
    bool empty() const;
    bool contains(std::string_view key) const;

    // The value for key, or null.
    const Value *find(std::string_view key) const;
    Value *find(std::string_view key);
    // The value for key when it is of kind T (std::string, Number, bool, Data, Date, Array,
    // Dictionary), else null: a value of the wrong kind counts as absent.
    template <class T> const T *find_as(std::string_view key) const;
    template <class T> T *find_as(std::string_view key);

    // Adds or replaces; returns the stored value.
    Value &set(std::string key, Value value);
    // Removes key; false when it was not there.
    bool remove(std::string_view key);
    void clear();

    // Position-based access in enumeration order, for callers that walk keys and values.
    const std::string &key_at(std::size_t index) const;
    Value &value_at(std::size_t index);
    const Value &value_at(std::size_t index) const;
    std::vector<std::string> keys() const;

    // Enumeration in insertion order (read-only; change values through value_at or find).
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    friend bool operator==(const Dictionary &a, const Dictionary &b);

private:
    std::optional<std::size_t> index_of(std::string_view key) const;
    void rebuild_index();
    void index_insert(std::size_t position);

    std::vector<Entry> entries_;
    // Open-addressing hash of entry positions (+1, 0 = free), kept for larger dictionaries only.
    std::vector<std::uint32_t> index_;
};

class Value {
public:
    enum class Kind { String, Number, Boolean, Data, Date, Array, Dictionary };

    Value() : v_(std::string()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(Number n) : v_(n) {}
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T n) : v_(Number(n)) {}
    template <class T>
    requires std::is_same_v<T, bool> Value(T b) : v_(b) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    // "String", "Number", "Boolean", "Data", "Date", "Array", "Dictionary".
    const char *kind_name() const;

    // The value when it is of kind T (std::string, Number, bool, Data, Date, Array,
    // Dictionary), else null.
    template <class T> const T *as() const { return std::get_if<T>(&v_); }
    template <class T> T *as() { return std::get_if<T>(&v_); }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }

    // Deep equality: different kinds are unequal; see the file comment.
    friend bool operator==(const Value &a, const Value &b) { return a.v_ == b.v_; }

private:
    std::variant<std::string, Number, bool, Data, Date, Array, Dictionary> v_;
};

struct Dictionary::Entry {
    std::string key;
    Value value;
};

// Members that need Value complete.
inline std::size_t Array::size() const {
    return items_.size();
}
inline bool Array::empty() const {
    return items_.empty();
}
inline Value &Array::operator[](std::size_t index) {
    return items_[index];
}
inline const Value &Array::operator[](std::size_t index) const {
    return items_[index];
}
inline void Array::clear() {
    items_.clear();
}
inline std::vector<Value>::iterator Array::begin() {
    return items_.begin();
}
inline std::vector<Value>::iterator Array::end() {
    return items_.end();
}
inline std::vector<Value>::const_iterator Array::begin() const {
    return items_.begin();
}
inline std::vector<Value>::const_iterator Array::end() const {
    return items_.end();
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

template <class T> const T *Dictionary::find_as(std::string_view key) const {
    const Value *v = find(key);
    return v ? v->as<T>() : nullptr;
}

template <class T> T *Dictionary::find_as(std::string_view key) {
    Value *v = find(key);
    return v ? v->as<T>() : nullptr;
}

} // namespace qd::cf
