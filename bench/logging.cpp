// What a log statement costs: one the filter turns away against one written to the log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zel_common/log.hpp"
#include "zel_common/log_filter.hpp"
#include "zel_common/log_setup.hpp"

namespace {

namespace zl = zel_common::log;

// One file logger for the whole program, with the default filter, in a temporary directory.
const std::filesystem::path& log_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bench-log-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        ::unsetenv(zl::kFilterVariable);
        static auto handle = zl::setup_logging_in(tmpl, false, "service");
        if (!handle) std::abort();
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

void BM_DisabledTrace(benchmark::State& state) {
    log_dir();
    int n = 0;
    for (auto _ : state) {
        ZLOG_TRACE("liblumavane::ipc", "ipc '{}' connection closed: {}", "_service", ++n);
    }
}
BENCHMARK(BM_DisabledTrace);

void BM_DisabledDebugByTarget(benchmark::State& state) {
    log_dir();
    int n = 0;
    for (auto _ : state) {
        ZLOG_DEBUG(zl::targets::kHttpClient, "connection {} idle", ++n);
    }
}
BENCHMARK(BM_DisabledDebugByTarget);

void BM_EnabledDebugToFile(benchmark::State& state) {
    log_dir();
    int n = 0;
    for (auto _ : state) {
        ZLOG_DEBUG("liblumavane::ipc", "ipc '{}' connection closed: {}", "_service", ++n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledDebugToFile);

}  // namespace

// Removes the logs when the program ends.
static struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(log_dir(), ec);
    }
} cleanup;
