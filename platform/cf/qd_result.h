// Error values of the CoreFoundation stand-in: a signed status code and a message, carried in a
// Result instead of an exception so that failures stay visible at every call site.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qd::cf {

// Signed status codes, kept close to the numbers the original URL and property-list calls
// report, so that code printing "Error code = %ld" shows something familiar.
enum class ErrorCode : std::int32_t {
    io = -10,               // the file system refused for another reason
    not_found = -12,        // no such file or folder
    access_denied = -13,    // no permission
    invalid_argument = -15, // a caller passed something that cannot work (empty path, ...)
    corrupt = -3840,        // empty, truncated or not a property list / strings table
    wrong_type = -3841,     // a property list whose top level is not what the caller needs
    unencodable = -3842,    // a value the file format cannot hold (NUL in a string, ...)
};

struct Error {
    ErrorCode code = ErrorCode::io;
    std::string message;

    std::int32_t status() const { return static_cast<std::int32_t>(code); }
};

// Either a T or an Error.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(v_); }
    const T &value() const & { return std::get<0>(v_); }
    T &&value() && { return std::get<0>(std::move(v_)); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    const Error &error() const { return std::get<1>(v_); }
    // 0 on success, else the error's status code.
    std::int32_t status() const { return ok() ? 0 : error().status(); }

private:
    std::variant<T, Error> v_;
};

// Success or an Error, for operations without a result value.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error &error() const { return error_; }
    std::int32_t status() const { return ok() ? 0 : error_.status(); }

private:
    Error error_;
    bool failed_ = false;
};

} // namespace qd::cf
