/*
 * Turns a host name and port into socket addresses without blocking the calling coroutine.
 * lookup_host answers a literal address itself; otherwise it hands a shared job to a bounded set
 * of detached threads, where the installed resolver runs, or getaddrinfo when none is set. The
 * waiting side sleeps on a timer set to the deadline, and the thread wakes it early by posting a
 * cancel to its executor. The job's lock guards the result and the abandoned flag, so nothing is
 * posted for a caller that has left.
 */
#include "zel_common/socket_client/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "os/error.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/deadline.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constinit config::ProcessStore<NameResolver> g_resolver;

// The resolver is returned as a copy, so a slow look-up does not run inside the read of the store,
// and a replacement takes effect with the next job to start.
NameResolver current_resolver() {
    return g_resolver.read(
        [](const NameResolver& r) { return r ? r : NameResolver(system_name_lookup); });
}

// One look-up, shared by its waiting caller and the thread that runs it.
struct LookupJob {
    std::string host;
    std::uint16_t port = 0;
    asio::any_io_executor executor;          // the caller's
    std::weak_ptr<asio::steady_timer> wake;  // the caller's wait; touched on its executor only

    std::mutex lock;
    std::optional<Result<Addresses>> result;
    bool abandoned = false;  // the caller is gone: nothing may reach its executor any more

    bool is_abandoned() {
        std::lock_guard guard(lock);
        return abandoned;
    }
};

// The flag is tested twice: first to spare a look-up nobody waits for, then under the lock because
// the caller may have left while the resolver ran. The resolver itself runs without the lock, so a
// caller can leave without waiting for it.
void run_job(LookupJob& job) {
    if (job.is_abandoned()) return;
    auto answer = current_resolver()(job.host, job.port);
    std::lock_guard guard(job.lock);
    if (job.abandoned) return;
    job.result.emplace(std::move(answer));
    // Posted under the lock: the caller cannot leave between the test and the post.
    asio::post(job.executor, [wake = job.wake] {
        if (auto timer = wake.lock()) timer->cancel();
    });
}

void fail_job(LookupJob& job, std::string why) {
    std::lock_guard guard(job.lock);
    if (job.abandoned) return;
    job.result.emplace(make_error(std::move(why)));
    asio::post(job.executor, [wake = job.wake] {
        if (auto timer = wake.lock()) timer->cancel();
    });
}

// Detached threads, at most kMaxLookupThreads at once; each takes queued jobs when its own ends.
// Never destroyed: its threads may outlive every caller.
class LookupThreads {
  public:
    // A thread is counted under the lock before it exists, so parallel calls cannot pass the
    // limit. If it cannot start, the count is taken back and the job fails with the reason.
    void submit(std::shared_ptr<LookupJob> job) {
        std::unique_lock guard(lock_);
        if (running_ >= kMaxLookupThreads) {
            queue_.push_back(std::move(job));
            return;
        }
        ++running_;
        guard.unlock();
        try {
            std::thread([this, job] { work(job); }).detach();
        } catch (const std::system_error& e) {
            {
                std::lock_guard again(lock_);
                --running_;
            }
            fail_job(*job, fmt::format("failed to start a name lookup: {}", e.what()));
        }
    }

  private:
    void work(std::shared_ptr<LookupJob> job) {
        for (;;) {
            run_job(*job);
            // Emptied so that the loop below can tell whether it has found a new job; abandoned
            // ones are dropped there without being run.
            job.reset();
            std::lock_guard guard(lock_);
            while (!queue_.empty() && !job) {
                job = std::move(queue_.front());
                queue_.pop_front();
                if (job->is_abandoned()) job.reset();
            }
            if (!job) {
                // The count drops under the same lock as the test for an empty queue, so a job
                // submitted at that moment is either seen here or finds the lower count.
                --running_;
                return;
            }
        }
    }

    std::mutex lock_;
    std::size_t running_ = 0;
    std::deque<std::shared_ptr<LookupJob>> queue_;
};

constinit config::ProcessObject<LookupThreads> g_lookup_threads;

// Marks the job abandoned however the waiting coroutine ends, its frame's destruction included.
struct AbandonOnExit {
    std::shared_ptr<LookupJob> job;
    ~AbandonOnExit() {
        std::lock_guard guard(job->lock);
        job->abandoned = true;
    }
};

// For EAI_SYSTEM the real cause is in errno, which the caller passes in as it stood right after
// the look-up.
std::string lookup_error_text(int rc, int saved_errno) {
    const std::string why = rc == EAI_SYSTEM ? os::error_message(saved_errno) : ::gai_strerror(rc);
    return fmt::format("failed to lookup address information: {}", why);
}

}  // namespace

Result<Addresses> system_name_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo could list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return make_error(lookup_error_text(rc, errno));
    Addresses out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // The family test above keeps ai_addrlen within what an endpoint can hold.
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        out.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    return out;
}

void set_name_resolver(NameResolver resolver) {
    g_resolver.write([&](NameResolver& r) { r = std::move(resolver); });
}

asio::awaitable<Result<Addresses>> lookup_host(std::string host, std::uint16_t port,
                                               Clock::time_point deadline) {
    error_code literal;
    auto address = asio::ip::make_address(host, literal);
    if (!literal) co_return Addresses{tcp::endpoint(address, port)};  // stands for itself
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    auto job = std::make_shared<LookupJob>();
    job->host = std::move(host);
    job->port = port;
    job->executor = executor;
    job->wake = timer;
    // In place before the job is submitted, so no way out of the coroutine leaves the job
    // unmarked.
    AbandonOnExit guard{job};
    g_lookup_threads.get().submit(job);
    for (;;) {
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        {
            // The result is tested before the clock, so an answer that is there when the deadline
            // wakes the caller still counts. A wake with neither goes back to waiting on the same
            // timer, whose expiry time a cancel does not change.
            std::lock_guard lock(job->lock);
            if (job->result) co_return std::move(*job->result);
        }
        if (Clock::now() >= deadline) co_return make_error(kDeadlineElapsed);
    }
}

}  // namespace zel_common
