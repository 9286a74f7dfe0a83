/*
 * Swaps two directories, first by a direct call and then through the helper tool run as a child
 * process. Marker files tell the outcome: `from-a` starts in a.app and `from-b` in b.app, so a
 * marker found under the other name shows that the directory moved with its contents.
 */
#include "os/path_exchange.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "os/command.hpp"
#include "os/tools.hpp"
#include "platform/macos/update_script.hpp"

namespace fs = std::filesystem;

namespace os {
namespace {

class PathExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The PID keeps test processes running at the same time apart; a tree left under the same
        // name is cleared first.
        dir_ = fs::temp_directory_path() / ("path-exchange-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a.app");
        fs::create_directories(dir_ / "b.app");
        std::ofstream(dir_ / "a.app/from-a") << "";
        std::ofstream(dir_ / "b.app/from-b") << "";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Both directories trade places whole; a missing partner moves nothing.
TEST_F(PathExchangeTest, DirectoriesTradePlacesOrNothingMoves) {
    ASSERT_TRUE(exchange_paths(dir_ / "a.app", dir_ / "b.app"));
    EXPECT_TRUE(fs::exists(dir_ / "a.app/from-b"));
    EXPECT_TRUE(fs::exists(dir_ / "b.app/from-a"));
    // The first swap stands: a.app still holds `from-b` after the failed call, and the missing
    // name is not created.
    EXPECT_EQ(exchange_paths(dir_ / "a.app", dir_ / "missing.app").error().number, ENOENT);
    EXPECT_TRUE(fs::exists(dir_ / "a.app/from-b"));
    EXPECT_FALSE(fs::exists(dir_ / "missing.app"));
}

// The update script's helper does the same from the shell.
TEST_F(PathExchangeTest, HelperToolSwapsAndReportsFailures) {
    const std::string tool = tool_path(lumavane::platform::macos::kSwapTool);
    auto swapped = run_command(tool, {(dir_ / "a.app").string(), (dir_ / "b.app").string()});
    ASSERT_TRUE(swapped) << swapped.error().text();
    EXPECT_EQ(swapped->status.code, 0) << swapped->err;
    EXPECT_TRUE(fs::exists(dir_ / "a.app/from-b"));
    // The tool does start in both failing calls, so `run_command` succeeds and the exit code tells
    // them apart: 1 for a failed exchange, 64 for a wrong number of arguments.
    auto missing = run_command(tool, {(dir_ / "a.app").string(), (dir_ / "gone").string()});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status.code, 1);
    EXPECT_NE(missing->err.find("No such file or directory"), std::string::npos);
    auto usage = run_command(tool, {"only-one"});
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->status.code, 64);
}

}  // namespace
}  // namespace os
