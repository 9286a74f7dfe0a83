// A real temporary HOME, a fixed machine (UUID, MAC list) and fresh configuration stores for
// every test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "os/identity.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/machine_uid.hpp"

namespace zel_common::config::testing {

inline constexpr const char* kMachineUuid = "4C4C4544-0042-3510-8052-B4C04F564433";

class ConfigTest : public ::testing::Test {
  protected:
    // A derived fixture that overrides these calls SetUp before its own work and TearDown after
    // it, because the home directory and the machine hooks exist only between the two.
    void SetUp() override {
        char tmpl[] = "/tmp/config-test-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("HOME", home_.c_str(), 1);
        reset_config_stores_for_test();
        set_uuid(kMachineUuid);
        MachineFacts facts;
        facts.primary_mac = [] { return os::MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}; };
        facts.host_name = []() -> Result<std::string> { return std::string("test host"); };
        set_machine_facts_for_test(std::move(facts));
    }
    void TearDown() override {
        reset_config_stores_for_test();
        set_machine_facts_for_test({});
        set_machine_uid_hooks_for_test({});
        std::filesystem::remove_all(home_);
    }

    // The identifier the secrets are sealed under; none makes it unreadable.
    static void set_uuid(std::optional<std::string> uuid) {
        MachineUidHooks hooks;
        // Captures the identifier by copy, since the hook outlives this call.
        hooks.read = [uuid]() -> Result<std::string> {
            if (uuid) return *uuid;
            return make_error("no platform UUID");
        };
        // Waiting does nothing, so retries after a failed read cost a test no time.
        hooks.sleep = [](std::chrono::milliseconds) {};
        set_machine_uid_hooks_for_test(std::move(hooks));
        // Comes after the new hooks are installed, so that the next lookup uses them and not an
        // identifier read earlier.
        reset_machine_uid_for_test();
    }

    // A file that can't be opened reads as empty text; use exists to tell it from an empty file.
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write_file(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Replaces any earlier content. The temporary stream closes at the end of the statement,
        // so the text can be read back as soon as this returns.
        std::ofstream(path, std::ios::binary) << text;
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }
    // Returns 0 when the file can't be examined. The mask drops the file type, so a regular file
    // with st_mode 0100600 gives 0600.
    static unsigned mode_of(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    // Records of the configuration store's targets at `level`.
    std::vector<std::string> logged(log::Level level,
                                    std::string_view target_prefix = "zel_common") const {
        std::vector<std::string> out;
        // The default prefix leaves out records from other parts of the program; pass another to
        // see those.
        for (const auto& r : log_.records_for(target_prefix))
            if (r.level == level) out.push_back(r.message);
        return out;
    }

    std::string main_file() const { return Config::file_path(""); }
    std::string options_file() const { return Config::file_path("2"); }

    std::string home_;
    log::CaptureSink log_;
};

}  // namespace zel_common::config::testing
