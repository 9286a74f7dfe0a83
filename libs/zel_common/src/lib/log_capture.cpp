/*
 * Keeps log records in memory so that they can be queried or waited for. A CaptureSink attaches
 * its Impl to the logger when built and detaches it when destroyed; in between, consume stores
 * each record it is handed and wakes the waiters. One mutex guards the records, and queries return
 * copies that outlive a later clear.
 */
#include "zel_common/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "lib/log_registry.hpp"

namespace zel_common::log {

class CaptureSink::Impl final : public detail::Sink {
  public:
    explicit Impl(Filter filter) : filter_(std::move(filter)) {}

    bool accepts(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    Level max_level() const override { return filter_.max_level(); }

    void consume(const detail::RecordView& r) override {
        {
            std::lock_guard lock(mutex_);
            // The record's texts are views into buffers the logger reuses, so they are copied into
            // owned strings; a null file becomes an empty one.
            records_.push_back({r.level, std::string(r.target), r.file ? std::string(r.file) : "",
                                r.line, std::string(r.message), std::string(r.formatted)});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        cv_.notify_all();
    }

    const Filter filter_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<CapturedRecord> records_;
};

CaptureSink::CaptureSink(Level level) : CaptureSink(Filter(level)) {}

CaptureSink::CaptureSink(Filter filter) : impl_(std::make_unique<Impl>(std::move(filter))) {
    // Records may arrive from other threads as soon as this returns, so the Impl must be complete
    // first.
    detail::attach(impl_.get());
}

CaptureSink::~CaptureSink() {
    // The logger holds a bare pointer, so it must be dropped before impl_ is freed.
    detail::detach(impl_.get());
}

std::vector<CapturedRecord> CaptureSink::records() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->records_;
}

std::vector<CapturedRecord> CaptureSink::records_for(std::string_view target_prefix) const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<CapturedRecord> out;
    for (const auto& r : impl_->records_) {
        // A plain text prefix: "net" also matches "network", and an empty prefix matches every
        // record.
        if (std::string_view(r.target).starts_with(target_prefix)) out.push_back(r);
    }
    return out;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<std::string> out;
    for (const auto& r : impl_->records_) out.push_back(r.message);
    return out;
}

std::size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard lock(impl_->mutex_);
    return static_cast<std::size_t>(
        std::count_if(impl_->records_.begin(), impl_->records_.end(),
                      [&](const auto& r) { return r.message == message; }));
}

bool CaptureSink::contains(std::string_view message) const {
    // count takes the mutex itself; locking here as well would deadlock.
    return count(message) > 0;
}

bool CaptureSink::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
    return wait_for([&](const CapturedRecord& r) { return r.message == message; }, timeout);
}

bool CaptureSink::wait_for(const std::function<bool(const CapturedRecord&)>& pred,
                           std::chrono::milliseconds timeout) const {
    // Records already held are tested before any waiting, so an earlier match returns at once. The
    // predicate runs with the mutex held and must not call back into this sink or log anything it
    // accepts.
    std::unique_lock lock(impl_->mutex_);
    return impl_->cv_.wait_for(lock, timeout, [&] {
        return std::any_of(impl_->records_.begin(), impl_->records_.end(), pred);
    });
}

void CaptureSink::clear() {
    std::lock_guard lock(impl_->mutex_);
    impl_->records_.clear();
}

}  // namespace zel_common::log
