#include "os/main_queue.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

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
};

Queue& queue() {
    static Queue* q = new Queue;  // outlives threads still posting at exit
    return *q;
}

void push(std::int64_t delay_ns, std::function<void()> work) {
    auto& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.items.push_back({q.now_ns + delay_ns, q.seq++, std::move(work)});
    }
    q.cv.notify_all();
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

bool is_main_thread() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return q.main_set && q.main_thread == std::this_thread::get_id();
}

void main_queue_async(std::function<void()> work) { push(0, std::move(work)); }

void main_queue_after(std::chrono::nanoseconds delay, std::function<void()> work) {
    push(delay.count() < 0 ? 0 : delay.count(), std::move(work));
}

void main_queue_sync(std::function<void()> work) {
    if (is_main_thread()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    push(0, [&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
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
        bool due = q.cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(20)),
                                   [&] {
                                       for (auto& i : q.items)
                                           if (i.due_ns <= q.now_ns) return true;
                                       return false;
                                   });
        if (!due && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
    }
}

void advance_absolute_time(std::chrono::milliseconds by) {
    auto& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.now_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }
    q.cv.notify_all();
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
    }
}

}  // namespace os
