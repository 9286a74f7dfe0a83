// A name resolver for tests in place of the system one: it answers from a table, and holds the
// names it is told to hang on until release(). Its state outlives it for look-ups still running.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zel_common/socket_client/name_lookup.hpp"

namespace lumavane::test {

class TestResolver {
  public:
    using Table = std::map<std::string, zel_common::Result<zel_common::Addresses>>;

    // Installs itself for every later look-up.
    explicit TestResolver(Table table, std::set<std::string> hung = {"hung.test"})
        : state_(std::make_shared<State>()) {
        state_->table = std::move(table);
        state_->hung = std::move(hung);
        zel_common::set_name_resolver(
            [state = state_](const std::string& host, std::uint16_t port) {
                return state->answer(host, port);
            });
    }
    // Releases the hung look-ups and puts the system resolver back.
    ~TestResolver() {
        release();
        zel_common::set_name_resolver({});
    }
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

    void release() {
        std::lock_guard lock(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }
    // Every look-up asked for, as "host:port".
    std::vector<std::string> asked() const {
        std::lock_guard lock(state_->lock);
        return state_->asked;
    }

  private:
    struct State {
        Table table;
        std::set<std::string> hung;
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        std::vector<std::string> asked;

        zel_common::Result<zel_common::Addresses> answer(const std::string& host,
                                                         std::uint16_t port) {
            std::unique_lock held(lock);
            asked.push_back(fmt::format("{}:{}", host, port));
            if (hung.contains(host)) {
                changed.wait(held, [this] { return released; });
                return zel_common::make_error("released");
            }
            auto it = table.find(host);
            if (it == table.end())
                return zel_common::make_error(
                    "failed to lookup address information: Name or service not known");
            return it->second;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace lumavane::test
