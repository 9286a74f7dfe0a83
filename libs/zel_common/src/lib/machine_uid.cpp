/*
 * Supplies the bytes that identify this machine, read from the platform and kept for the life of
 * the process. The first call to platform_machine_id() runs the retry loop once; later calls use
 * the stored value or, lacking one, make a single new attempt. When that fails too, the configured
 * public key is returned instead. The hooks let tests replace the read, the user name and the
 * sleep.
 */
#include "zel_common/machine_uid.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "os/identity.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/log.hpp"

namespace zel_common {
namespace {

constexpr std::string_view kTarget = "zel_common";
constexpr int kMaxLoggedFailures = 30;

// `lock` guards hooks and cell, init_mutex lets one thread at a time run the first initialisation,
// and the atomics are read without either.
struct State {
    std::shared_mutex lock;
    MachineUidHooks hooks;
    std::optional<std::string> cell;
    std::mutex init_mutex;
    std::atomic<bool> initialised{false};
    std::atomic<int> logged_failures{0};
};

constinit config::ProcessObject<State> g_state;

State& state() {
    return g_state.get();
}

// Returns a copy, so a hook is called after the lock is released and may itself use this module.
MachineUidHooks hooks() {
    std::shared_lock guard(state().lock);
    return state().hooks;
}

Result<std::string> read_identifier() {
    if (auto read = hooks().read) return read();
    if (auto uuid = os::machine_uuid()) return *uuid;
    return make_error("platform UUID not readable");
}

void set_cell(const std::string& value) {
    std::unique_lock guard(state().lock);
    // The first value stored wins, so the identifier does not change once it is known.
    if (!state().cell) state().cell = value;
}

std::optional<std::string> cell() {
    std::shared_lock guard(state().lock);
    return state().cell;
}

std::string effective_user_name() {
    if (auto get = hooks().user_name) {
        if (auto name = get()) return *name;
        return "Unknown";
    }
    return os::current_user_name();
}

std::vector<std::uint8_t> to_bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

}  // namespace

void init_machine_uid() {
    // With 50 ms after each failure, the sleeps add up to 16 * 50 = 800 ms for root and 8 * 50 =
    // 400 ms for others.
    int attempts = effective_user_name() == "root" ? 16 : 8;
    auto sleep = hooks().sleep;
    for (int i = 0; i < attempts; ++i) {
        auto id = read_identifier();
        if (id) {
            set_cell(*id);
            return;
        }
        ZLOG_ERROR(kTarget, "Failed to get machine uid in macOS retry #{}: {}", i,
                   id.error().full());
        if (sleep)
            sleep(std::chrono::milliseconds(50));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::uint8_t> platform_machine_id() {
    if (!state().initialised.load(std::memory_order_acquire)) {
        std::lock_guard guard(state().init_mutex);
        // Checked again under the mutex, as another thread may have finished while this one
        // waited. The flag is set even when all attempts failed, so the long loop is not repeated.
        if (!state().initialised.load(std::memory_order_relaxed)) {
            init_machine_uid();
            state().initialised.store(true, std::memory_order_release);
        }
    }
    if (auto id = cell()) return to_bytes(*id);
    auto id = read_identifier();
    if (id) {
        set_cell(*id);
        // Reads the cell back instead of using its own `id`, so threads racing here all return the
        // value stored first.
        return to_bytes(*cell());
    }
    int logged = state().logged_failures.load();
    // A failed exchange reloads `logged`, so the loop ends either with a slot claimed or at the
    // limit of 30; only a claimed slot logs.
    while (logged < kMaxLoggedFailures &&
           !state().logged_failures.compare_exchange_weak(logged, logged + 1)) {
    }
    if (logged < kMaxLoggedFailures)
        ZLOG_ERROR(kTarget, "Failed to get machine uid: {}", id.error().full());
    // Not stored in the cell, so a later successful read still takes effect.
    return config::Config::get_key_pair().public_key;
}

void set_machine_uid_hooks_for_test(MachineUidHooks h) {
    std::unique_lock guard(state().lock);
    state().hooks = std::move(h);
}

void reset_machine_uid_for_test() {
    // Same order as in platform_machine_id(), where init_mutex is held when the state lock is
    // taken; the reverse could deadlock.
    std::lock_guard init(state().init_mutex);
    std::unique_lock guard(state().lock);
    state().cell.reset();
    state().initialised = false;
    state().logged_failures = 0;
}

}  // namespace zel_common
