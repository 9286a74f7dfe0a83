// Storing a changed main record (compare, seal, atomic durable write) against a bare
// write + fsync + rename of the same bytes, and a `put` of an unchanged record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "zel_common/config/config_file.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/machine_uid.hpp"

namespace {

using namespace zel_common::config;

struct Home {
    std::string dir;
    Home() {
        char tmpl[] = "/tmp/config-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("HOME", dir.c_str(), 1);
        reset_config_stores_for_test();
        zel_common::MachineUidHooks hooks;
        hooks.read = []() -> zel_common::Result<std::string> {
            return std::string("4C4C4544-0042-3510-8052-B4C04F564433");
        };
        zel_common::set_machine_uid_hooks_for_test(hooks);
        set_machine_facts_for_test(
            {.primary_mac = [] { return os::MacAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}; }});
        (void)Config::get_key_pair();
        wait_for_key_pair_writers();
    }
    ~Home() {
        reset_config_stores_for_test();
        std::filesystem::remove_all(dir);
    }
};

void BM_PutChangedConfig(benchmark::State& state) {
    Home home;
    Config c = Config::get();
    for (auto _ : state) {
        c.key_confirmed = !c.key_confirmed;
        benchmark::DoNotOptimize(Config::put(c));
    }
}
BENCHMARK(BM_PutChangedConfig)->Unit(benchmark::kMicrosecond);

// The same bytes with only the three calls of a plain safe replace; with `dir_sync` the
// directory flush that the store adds after the rename.
void bare_write(benchmark::State& state, bool dir_sync) {
    Home home;
    Config c = Config::get();
    std::string text = *write_config_record(c);
    std::string target = Config::file_path("");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::string temp = target + ".tmp";
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        ::close(fd);
        if (::rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
        if (dir_sync) {
            int dir = ::open(std::filesystem::path(target).parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0 || ::fsync(dir) != 0) state.SkipWithError("directory flush failed");
            ::close(dir);
        }
    }
}
void BM_BareWriteFsyncRename(benchmark::State& state) {
    bare_write(state, false);
}
void BM_BareWriteFsyncRenameDirFsync(benchmark::State& state) {
    bare_write(state, true);
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteFsyncRenameDirFsync)->Unit(benchmark::kMicrosecond);

// The process's read and write calls so far (every file or socket I/O is one of them).
double io_calls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    double value = 0, total = 0;
    while (in >> key >> value)
        if (key == "syscr:" || key == "syscw:") total += value;
    return total;
}

void BM_PutUnchangedConfig(benchmark::State& state) {
    Home home;
    Config c = Config::get();
    // Counted apart from the timed loop: 1,000 puts, less what reading the counter itself costs.
    const double t0 = io_calls(), t1 = io_calls();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(Config::put(c));
    const double t2 = io_calls();
    state.counters["io_calls"] = (t2 - t1 - (t1 - t0)) / 1000.0;
    for (auto _ : state) benchmark::DoNotOptimize(Config::put(c));
}
BENCHMARK(BM_PutUnchangedConfig);

void BM_OptionLookup(benchmark::State& state) {
    Home home;
    insert_option(DEFAULT_OPTIONS, "allow-auto-update", "Y");
    Config::put_option("custom-rendezvous-server", "127.0.0.1:21116");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Config::option("custom-rendezvous-server"));
        benchmark::DoNotOptimize(Config::option("allow-auto-update"));
    }
}
BENCHMARK(BM_OptionLookup);

}  // namespace
