#include "os/main_queue.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process_store.hpp"

namespace os {
namespace {

// An arbitrary start (seconds since the reference date) so that times look plausible.
constexpr double kClockStart = 788918400.0;

struct Item {
    std::int64_t due_ns;
    std::uint64_t seq;
    std::function<void()> work;
};

struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Item> items;
    std::uint64_t seq = 0;
    std::int64_t now_ns = 0;
    std::thread::id main_thread;
    bool main_set = false;
    // The run loop's waker: has_waker and wake_pending under `mutex`, the waker itself under
    // `waker_mutex`, which is taken first when both are held.
    bool has_waker = false;
    bool wake_pending = false;
    std::mutex waker_mutex;
    std::function<void()> waker;
};

// Never destroyed: threads still posting at exit find it whole.
constinit base::ProcessObject<Queue> g_queue;

Queue& queue() {
    return g_queue.get();
}

bool any_due(const Queue& q) {
    for (const auto& i : q.items)
        if (i.due_ns <= q.now_ns) return true;
    return false;
}

// Under `mutex`: whether the run loop is to be woken now (and it is then marked as woken).
bool claim_wake(Queue& q) {
    if (!q.has_waker || q.wake_pending || !any_due(q)) return false;
    q.wake_pending = true;
    return true;
}

void wake(Queue& q) {
    std::lock_guard lock(q.waker_mutex);
    if (q.waker) q.waker();
}

void push(std::int64_t delay_ns, std::function<void()> work) {
    auto& q = queue();
    bool woken = false;
    {
        std::lock_guard lock(q.mutex);
        q.items.push_back({q.now_ns + delay_ns, q.seq++, std::move(work)});
        woken = claim_wake(q);
    }
    q.cv.notify_all();
    if (woken) wake(q);
}

// The due item queued first; removed from the queue.
std::function<void()> take_due(Queue& q) {
    auto best = q.items.end();
    for (auto it = q.items.begin(); it != q.items.end(); ++it) {
        if (it->due_ns > q.now_ns) continue;
        if (best == q.items.end() || it->due_ns < best->due_ns ||
            (it->due_ns == best->due_ns && it->seq < best->seq))
            best = it;
    }
    if (best == q.items.end()) return {};
    auto work = std::move(best->work);
    q.items.erase(best);
    return work;
}

}  // namespace

void make_current_thread_main() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.main_thread = std::this_thread::get_id();
    q.main_set = true;
}

void clear_main_thread_for_test() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.main_set = false;
}

bool is_main_thread() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return q.main_set && q.main_thread == std::this_thread::get_id();
}

void main_queue_async(std::function<void()> work) {
    push(0, std::move(work));
}

void main_queue_after(std::chrono::nanoseconds delay, std::function<void()> work) {
    push(delay.count() < 0 ? 0 : delay.count(), std::move(work));
}

bool main_queue_sync(std::function<void()> work, std::chrono::milliseconds timeout) {
    if (is_main_thread()) {
        work();
        return true;
    }
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        if (!q.main_set) return false;  // nothing would ever run it
    }
    // A call given up while still queued is marked so; the main thread then skips it and never
    // touches `work`, which lives in the caller's frame.
    enum class Phase { Queued, Running, Done, GivenUp };
    struct Call {
        std::mutex mutex;
        std::condition_variable cv;
        Phase phase = Phase::Queued;
    };
    auto call = std::make_shared<Call>();
    push(0, [call, &work] {
        {
            std::lock_guard lock(call->mutex);
            if (call->phase == Phase::GivenUp) return;
            call->phase = Phase::Running;
        }
        struct Finish {
            Call& call;
            ~Finish() {
                {
                    std::lock_guard lock(call.mutex);
                    call.phase = Phase::Done;
                }
                call.cv.notify_all();
            }
        } finish{*call};
        work();
    });
    std::unique_lock lock(call->mutex);
    auto done = [&] { return call->phase == Phase::Done; };
    if (call->cv.wait_for(lock, timeout, done)) return true;
    if (call->phase == Phase::Queued) {
        call->phase = Phase::GivenUp;
        return false;
    }
    call->cv.wait(lock, done);  // started on the main thread: it ends there
    return true;
}

void set_main_queue_waker(std::function<void()> waker) {
    auto& q = queue();
    std::lock_guard waker_lock(q.waker_mutex);
    q.waker = std::move(waker);
    bool woken = false;
    {
        std::lock_guard lock(q.mutex);
        q.has_waker = static_cast<bool>(q.waker);
        q.wake_pending = false;
        woken = claim_wake(q);
    }
    if (woken) q.waker();
}

double absolute_time_now() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return kClockStart + static_cast<double>(q.now_ns) / 1e9;
}

std::size_t run_main_queue() {
    auto& q = queue();
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(q.mutex);
            work = take_due(q);
            // Nothing left that is due: work queued from now on wakes the run loop again.
            if (!work) q.wake_pending = false;
        }
        if (!work) return ran;
        work();
        ++ran;
    }
}

bool run_main_queue_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto& q = queue();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_main_queue();
        if (done()) return true;
        std::unique_lock lock(q.mutex);
        bool due = q.cv.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            [&] { return any_due(q); });
        if (!due && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
    }
}

void advance_absolute_time(std::chrono::milliseconds by) {
    auto& q = queue();
    bool woken = false;
    {
        std::lock_guard lock(q.mutex);
        q.now_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
        woken = claim_wake(q);
    }
    q.cv.notify_all();
    if (woken) wake(q);
}

std::size_t main_queue_pending() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return q.items.size();
}

void reset_main_queue_for_test() {
    auto& q = queue();
    std::deque<Item> dropped;
    {
        std::lock_guard lock(q.mutex);
        dropped.swap(q.items);
        q.now_ns = 0;
        q.wake_pending = false;
    }
}

}  // namespace os
