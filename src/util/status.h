#pragma once

// The one error style across the core's module boundaries: a Status that is
// either ok or carries a code and a message a user can read, and Result<T>,
// which holds either a value or a failed Status. Functions that can fail
// return one of these; exceptions never leave a layer.

#include <optional>
#include <string>
#include <utility>

namespace corvane {

enum class StatusCode {
    kOk = 0,
    kInvalidArgument,  // the caller's input is unusable
    kNotFound,         // a file, section, key or program is not there
    kIoError,          // the operating system refused a read, write, sync or rename
    kCorruption,       // stored data fails its checks
    kTruncated,        // stored data ends before it should
    kUnsupported,      // a format version or feature this build cannot handle
    kFailed,           // anything else: an external program failed, a step was refused
};

class [[nodiscard]] Status {
public:
    Status() = default;

    static Status Ok() { return Status(); }
    static Status Error(StatusCode code, std::string message) {
        return Status(code, std::move(message));
    }
    static Status InvalidArgument(std::string m) {
        return Error(StatusCode::kInvalidArgument, std::move(m));
    }
    static Status NotFound(std::string m) { return Error(StatusCode::kNotFound, std::move(m)); }
    static Status IoError(std::string m) { return Error(StatusCode::kIoError, std::move(m)); }
    static Status Corruption(std::string m) { return Error(StatusCode::kCorruption, std::move(m)); }
    static Status Truncated(std::string m) { return Error(StatusCode::kTruncated, std::move(m)); }
    static Status Unsupported(std::string m) {
        return Error(StatusCode::kUnsupported, std::move(m));
    }
    static Status Failed(std::string m) { return Error(StatusCode::kFailed, std::move(m)); }

    bool ok() const { return code_ == StatusCode::kOk; }
    StatusCode code() const { return code_; }
    // Empty for an ok status.
    const std::string& message() const { return message_; }

private:
    Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

    StatusCode code_ = StatusCode::kOk;
    std::string message_;
};

// Either a value or a failed Status. Reading value() of a failed Result is a
// programming error (it asserts through std::optional::value()).
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
    Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit by design

    bool ok() const { return value_.has_value(); }
    const Status& status() const { return status_; }

    T& value() & { return value_.value(); }
    const T& value() const& { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }

    T* operator->() { return &value_.value(); }
    const T* operator->() const { return &value_.value(); }
    T& operator*() & { return value_.value(); }
    const T& operator*() const& { return value_.value(); }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace corvane
