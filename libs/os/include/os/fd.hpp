// File descriptors: the one owner that closes them, and a write of a whole buffer.
#pragma once

#include <string_view>

#include "base/expected.hpp"
#include "os/error.hpp"

namespace os {

// Owns an open descriptor and closes it when it goes; moves, never copies.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (its error ignored) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and reports what close() said: on some file systems a failed write-back
    // shows only here, so writers of stored files check it.
    SysStatus close();

  private:
    int fd_ = -1;
};

// Why write_all stopped.
struct WriteError {
    int number = 0;  // errno of the write that failed; 0 when a write accepted no byte at all
    bool wrote_nothing() const { return number == 0; }
};

// Writes every byte of `bytes`, going on after partial writes and retrying interrupted ones.
base::Expected<void, WriteError> write_all(int fd, std::string_view bytes);

}  // namespace os
