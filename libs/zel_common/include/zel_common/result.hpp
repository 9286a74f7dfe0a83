// Result<T>: the value of a fallible operation, or the error text that says why it failed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace zel_common {

// An error message with its chain of causes, outermost first.
class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The outermost message, as `{}` shows an error.
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Every message of the chain joined with ": ", as `{:#}` shows an error.
    std::string full() const {
        std::string out;
        for (const auto& m : chain_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }
    const std::vector<std::string>& chain() const { return chain_; }

    // A new error whose message is `outer`, caused by this one.
    Error context(std::string outer) const& {
        Error e(std::move(outer));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    bool operator==(const Error& other) const = default;

  private:
    std::vector<std::string> chain_;
};

inline Error make_error(std::string message) {
    return Error(std::move(message));
}

// The value of a fallible operation, or the error text that says why it failed.
template <class T>
using Result = base::Expected<T, Error>;
using Status = Result<void>;

}  // namespace zel_common
