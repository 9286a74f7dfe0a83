/*
 * Builds the process's one I/O context with its worker threads and the stack's factory, and starts
 * coroutines on it. The first call of webrtc_io_runtime reads the test settings, builds the
 * factory and then starts the threads. Later calls return the same pointer, null included, so a
 * failed build is not tried again. The test setters therefore work only before that first call,
 * and callers must check for null.
 */
#include "webrtc/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <mutex>
#include <thread>

#include "os/process.hpp"
#include "webrtc/session.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/log.hpp"

namespace zel_common::webrtc {
namespace {

namespace asio = boost::asio;

class IoRuntime final : public Runtime {
  public:
    // With two threads in io_.run(), handlers can run at the same time; those that must not need a
    // strand.
    static constexpr int kWorkers = 2;

    explicit IoRuntime(std::unique_ptr<stack::Factory> factory)
        : factory_(std::move(factory)), work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < kWorkers; ++i) {
            // The threads start once all members are set. They use this without owning it, so the
            // object must never be destroyed.
            std::thread([this] {
                os::set_current_thread_name("webrtc-io");
                io_.run();
            }).detach();
        }
    }
    asio::any_io_executor executor() override { return io_.get_executor(); }
    stack::Factory& factory() override { return *factory_; }

  private:
    asio::io_context io_{kWorkers};
    std::unique_ptr<stack::Factory> factory_;
    // Without this guard io_.run() would return as soon as no work was pending, and the worker
    // threads would end. It must stay declared below io_, from which it is made.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// What tests choose before the one build reads it.
struct TestSettings {
    stack::FactoryOptions options;
    std::optional<std::string> failure;
};
TestSettings no_test_settings() {
    return {};
}
constinit config::ProcessStore<TestSettings> RUNTIME_TEST_SETTINGS{&no_test_settings};

Runtime* build() {
    auto [options, failure] = RUNTIME_TEST_SETTINGS.copy();
    Result<std::unique_ptr<stack::Factory>> factory =
        failure ? Result<std::unique_ptr<stack::Factory>>(make_error(*failure))
                : stack::build_factory(options);
    if (!factory) {
        ZLOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}",
                   factory.error().message());
        return nullptr;
    }
    // Kept for the life of the process: its threads never stop.
    return new IoRuntime(std::move(factory.value()));
}

}  // namespace

Runtime* webrtc_io_runtime() {
    static Runtime* const runtime = build();
    return runtime;
}

void spawn_detached(Runtime& runtime, asio::awaitable<void> task) {
    asio::co_spawn(runtime.executor(), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ZLOG_DEBUG(kLogTarget, "WebRTC task ended abnormally: {}", ex.what());
        }
    });
}

stack::Factory* stack_factory_for_test() {
    Runtime* runtime = webrtc_io_runtime();
    return runtime ? &runtime->factory() : nullptr;
}

void set_stack_options_for_test(const stack::FactoryOptions& options) {
    RUNTIME_TEST_SETTINGS.write([&](TestSettings& s) { s.options = options; });
}

void fail_runtime_build_for_test(std::string reason) {
    RUNTIME_TEST_SETTINGS.write([&](TestSettings& s) { s.failure = std::move(reason); });
}

}  // namespace zel_common::webrtc
