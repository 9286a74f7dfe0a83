// Concurrent clients that load two servers by turns: each client thread holds a kept connection
// to both, and the caller runs rounds of a fixed number of round trips per client against one of
// them at a time, so whatever else the machine does falls on both servers alike.
#pragma once

#include <sched.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ipc_peers.hpp"

namespace bench_ipc {

class ClientPool {
  public:
    // `clients` threads on `cpus`, each connected to both `paths`, each round `queries` round
    // trips of `request` answered by `reply_size` bytes.
    ClientPool(const std::string (&paths)[2], int clients, int queries, const cpu_set_t& cpus,
               const std::vector<std::uint8_t>& request, std::size_t reply_size)
        : queries_(queries),
          request_(request),
          reply_size_(reply_size),
          start_(clients + 1),
          done_(clients + 1) {
        for (int side = 0; side < 2; ++side)
            for (int c = 0; c < clients; ++c) fds_[side].push_back(connect_to(paths[side]));
        for (int c = 0; c < clients; ++c)
            threads_.emplace_back([this, c, &cpus] { run(static_cast<std::size_t>(c), cpus); });
    }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;
    ~ClientPool() {
        stop_ = true;
        start_.arrive_and_wait();
        for (auto& t : threads_) t.join();
        for (auto& side : fds_)
            for (int fd : side)
                if (fd >= 0) ::close(fd);
    }

    bool connected() const {
        for (const auto& side : fds_)
            for (int fd : side)
                if (fd < 0) return false;
        return true;
    }

    // One round against server `side` (0 or 1): every client's round trips, each one's time
    // kept in latency set `slot` when that is not negative. The round's wall time in seconds,
    // negative when a round trip failed.
    double round(int side, int slot) {
        side_ = side;
        slot_ = slot;
        if (slot >= 0 && static_cast<std::size_t>(slot) >= latencies_.size())
            latencies_.resize(static_cast<std::size_t>(slot) + 1,
                              std::vector<std::vector<double>>(threads_.size()));
        const auto t0 = Clock::now();
        start_.arrive_and_wait();
        done_.arrive_and_wait();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        return failed_ ? -1 : wall;
    }

    // The round-trip times of set `slot`, per client, in microseconds.
    const std::vector<std::vector<double>>& latencies(int slot) const {
        return latencies_.at(static_cast<std::size_t>(slot));
    }
    std::size_t queries_per_round() const {
        return threads_.size() * static_cast<std::size_t>(queries_);
    }

  private:
    using Clock = std::chrono::steady_clock;

    void run(std::size_t client, const cpu_set_t& cpus) {
        pin_to(0, -1);
        ::sched_setaffinity(0, sizeof cpus, &cpus);
        for (;;) {
            start_.arrive_and_wait();
            if (stop_) return;
            const int fd = fds_[side_][client];
            std::vector<double>* out =
                slot_ >= 0 ? &latencies_[static_cast<std::size_t>(slot_)][client] : nullptr;
            for (int q = 0; q < queries_; ++q) {
                const auto t0 = Clock::now();
                if (!round_trip(fd, request_, reply_size_)) {
                    failed_ = true;
                    break;
                }
                if (out)
                    out->push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            done_.arrive_and_wait();
        }
    }

    const int queries_;
    const std::vector<std::uint8_t>& request_;
    const std::size_t reply_size_;
    std::vector<int> fds_[2];
    std::vector<std::vector<std::vector<double>>> latencies_;  // [slot][client][query]
    // Set by the caller between rounds; the barriers order them for the clients.
    int side_ = 0;
    int slot_ = -1;
    bool stop_ = false;
    std::atomic<bool> failed_{false};
    std::barrier<> start_;
    std::barrier<> done_;
    std::vector<std::thread> threads_;
};

}  // namespace bench_ipc
