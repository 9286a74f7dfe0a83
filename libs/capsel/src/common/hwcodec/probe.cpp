/*
 * Starts one child process to check hardware codecs and logs how it ended. check_hwcodec_config
 * decides under the once-guard whether to launch a detached thread, and run_hwcodec_probe is that
 * thread's body: spawn, poll, kill on timeout, reap. Nothing here reads a result from the child or
 * stores a record; a record enters through set_hwcodec_config, whose flag also keeps a later check
 * from starting.
 */
#include <source_location>
#include <thread>

#include "capsel/hwcodec.hpp"
#include "os/child_process.hpp"
#include "os/process.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log.hpp"

namespace capsel {
namespace {

constexpr const char* kTarget = "capsel::common::hwcodec";
// One poll follows each one-second sleep, so 30 polls give the child about 30 s.
constexpr int kPolls = 30;

constinit zel_common::config::ProcessStore<HwcodecProbeHooks> g_hooks;

HwcodecProbeHooks current_hooks() {
    return g_hooks.copy();
}

// The once-guard, true once the probe was started: a second caller waits while the first
// starts the thread.
constinit zel_common::config::ProcessStore<bool> g_probe_started;

void sleep_for(const HwcodecProbeHooks& h, std::chrono::milliseconds d) {
    if (h.sleep)
        h.sleep(d);
    else
        std::this_thread::sleep_for(d);  // resumes after a signal for the rest of the time
}

// The default argument is evaluated where the function is called, so the logged position is the
// caller's.
void log_ignored(const std::string& error,
                 std::source_location site = std::source_location::current()) {
    ZLOG_DEBUG(kTarget, "{}, {} {}:{}:{}", error, kTarget, site.file_name(), site.line(),
               site.column());
}

}  // namespace

namespace detail {
void reset_probe_guard_for_test() {
    g_probe_started.write([](bool& started) { started = false; });
}
}  // namespace detail

void set_hwcodec_probe_hooks_for_test(HwcodecProbeHooks h) {
    g_hooks.write([&](HwcodecProbeHooks& hooks) { hooks = std::move(h); });
}

void check_hwcodec_config() {
    if (zel_common::config::Config::option("enable-hwcodec") == "N") return;
    if (hwcodec_config_is_set()) return;
    g_probe_started.write([](bool& started) {
        if (started) return;
        // Set before the thread exists: if the start throws, the flag stays true and later calls
        // do not try again.
        started = true;
        try {
            std::thread(&run_hwcodec_probe).detach();
        } catch (const std::system_error& e) {
            ZLOG_ERROR(kTarget, "Failed to start hwcodec check thread: {}", e.what());
            return;
        }
        if (auto hook = current_hooks().probe_thread_started) hook();
    });
}

void run_hwcodec_probe() {
    auto h = current_hooks();
    std::optional<std::string> exe;
    if (h.executable)
        exe = h.executable();
    else if (auto self = os::current_executable_path())
        exe = std::move(*self);
    // A path ending in a slash names a directory, so there is nothing to run.
    if (!exe || exe->empty() || exe->back() == '/') return;
    auto child = os::Child::spawn(*exe, {"--check-hwcodec-config"});
    if (!child) return;

    std::optional<os::ExitStatus> status;
    for (int i = 0; i < kPolls && !status; ++i) {
        sleep_for(h, std::chrono::seconds(1));
        // The outer result tells whether the query worked, the inner one whether the child has
        // exited. A failed query counts as still running and the polling goes on.
        if (auto polled = child->try_wait(); polled && *polled) status = *polled;
    }
    if (!status) {
        if (auto killed = child->kill(); !killed) log_ignored(killed.error().message());
    }
    // Gives a child just killed a moment to end, so that the single poll below can usually collect
    // it. The pause is taken after a normal exit too.
    sleep_for(h, std::chrono::milliseconds(30));

    if (!status) {
        auto polled = child->try_wait();
        if (!polled) {
            ZLOG_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}",
                       polled.error().message());
            return;
        }
        status = *polled;
        // Still not collected after the kill, so this thread blocks until the child is reaped.
        if (!status) {
            ZLOG_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
            if (auto waited = child->wait())
                ZLOG_INFO(kTarget, "Check hwcodec config, wait result: Ok({})",
                          waited->to_string());
            else
                ZLOG_INFO(kTarget, "Check hwcodec config, wait result: Err({})",
                          waited.error().message());
            return;
        }
    }
    ZLOG_INFO(kTarget, "Check hwcodec config, exit with: {}", status->to_string());
}

}  // namespace capsel
