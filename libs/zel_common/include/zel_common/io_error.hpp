// I/O errors of stream operations: a kind and a text ("Overflow", "Too big packet",
// "bytes remaining on stream", ...), and IoResult<T>, the value or such an error.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "zel_common/result.hpp"

namespace zel_common {

enum class IoErrorKind { InvalidInput, InvalidData, UnexpectedEof, TimedOut, WriteZero, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    Error to_error() const { return Error(message); }
    bool operator==(const IoError&) const = default;
};

template <class T>
class [[nodiscard]] IoResult {
  public:
    IoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    IoResult(IoError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const IoError& error() const& { return std::get<1>(v_); }
    IoError&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] IoResult<void> {
  public:
    IoResult() = default;
    IoResult(IoError error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const IoError& error() const& { return error_; }
    IoError&& error() && { return std::move(error_); }

  private:
    IoError error_;
    bool ok_ = true;
};

using IoStatus = IoResult<void>;

}  // namespace zel_common
