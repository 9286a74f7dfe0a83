/*
 * Runs the logging set-up for real and judges it by the files it leaves behind. Each set-up
 * happens in a forked child, which sends its records and reports through its exit status; the
 * parent then reads the log from a temporary directory that both see. Within a child, each check
 * that fails returns its own nonzero number, so the status tells which one it was.
 */
#include "zel_common/log_setup.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "log_test_util.hpp"
#include "zel_common/log.hpp"
#include "zel_common/log_filter.hpp"

namespace zel_common::log {
namespace {

using testing::file_names;
using testing::in_child;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

constexpr const char* kOwn = "liblumavane::ipc";

// The log files are expected to start with the executable's name without directory and extension,
// so the tests work whatever the binary is called. program_invocation_name is a GNU extension that
// comes from errno.h.
std::string base_name() {
    return std::filesystem::path(program_invocation_name).stem().string();
}

// The directory is made before the fork, so parent and child use the same path. in_child leaves
// through _Exit, which skips the fixture's destructor in the child and keeps the files for the
// parent. dir() matches the part name "service" that the tests pass to the set-up.
class LogSetupTest : public ::testing::Test {
  protected:
    TempDir tmp_;
    std::filesystem::path dir() const { return tmp_.path() / "service"; }
    std::filesystem::path current() const { return dir() / (base_name() + "_rCURRENT.log"); }
    std::string log() const { return read_file(current()); }
};

TEST_F(LogSetupTest, DefaultFilterWritesOwnDebugAndOnlyWarningsOfTheHttpClient) {
    const int rc = in_child([&] {
        ::unsetenv(kFilterVariable);
        auto handle = setup_logging_in(tmp_.path(), false, "service");
        if (!handle) return 2;
        ZLOG_DEBUG(kOwn, "own debug {}", 1);
        ZLOG_TRACE(kOwn, "own trace");
        ZLOG_DEBUG(targets::kHttpClient, "http debug");
        ZLOG_WARN(targets::kHttpClient, "http warn");
        write(Level::Info, kOwn, nullptr, 0, "no site");
        // A second set-up does nothing, whatever it is given.
        if (setup_logging_in(tmp_.path() / "other", true, "again")) return 3;
        // Releasing the handle does not uninstall the logger: the record sent afterwards must
        // still reach the file.
        handle->release();
        ZLOG_INFO(kOwn, "after release");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = lines_of(log());
    // Six records were sent; the filter drops the own trace and the http debug, which leaves four.
    ASSERT_EQ(lines.size(), 4u) << log();
    // regex_match has to cover the whole line: time with six decimals and zone offset, level,
    // source position, text. The line number is left open so that edits to the test don't break
    // it.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] DEBUG )"
                             R"(\[tests/zel_common/lib/log_setup_test\.cpp:\d+\] own debug 1)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(
        lines[1],
        std::regex(R"(\] WARN \[tests/zel_common/lib/log_setup_test\.cpp:\d+\] http warn$)")))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] INFO [<unnamed>:0] no site")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] after release")) << lines[3];
    // The refused second set-up must not even create its directory.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "other"));
}

TEST_F(LogSetupTest, VariableReplacesTheFilterUnlessAnEntryIsInvalid) {
    struct Case {
        const char* value;
        bool own_debug;
        bool http_info;
    };
    // The two flags tell which filter was in force. The http info passes under a bare info and the
    // own debug does not; under the default it is the other way round, as in the third row with
    // its invalid entry.
    for (const Case& c : {Case{"info", false, true}, Case{"INFO,zel_common=trace", false, true},
                          Case{"info,liblumavane::ipc=chatty", true, false}}) {
        SCOPED_TRACE(c.value);
        TempDir tmp;
        const int rc = in_child([&] {
            ::setenv(kFilterVariable, c.value, 1);
            auto handle = setup_logging_in(tmp.path(), false, "service");
            if (!handle) return 2;
            ZLOG_DEBUG(kOwn, "own debug");
            ZLOG_INFO(targets::kHttpClient, "http info");
            ZLOG_INFO(kOwn, "own info");
            return 0;
        });
        ASSERT_EQ(rc, 0);
        const std::string text =
            read_file(tmp.path() / "service" / (base_name() + "_rCURRENT.log"));
        EXPECT_EQ(text.find("own debug") != std::string::npos, c.own_debug) << text;
        EXPECT_EQ(text.find("http info") != std::string::npos, c.http_info) << text;
        // This record passes under both filters, so a line missing above was filtered and not lost
        // with an unwritten file.
        EXPECT_NE(text.find("own info"), std::string::npos) << text;
    }
}

TEST_F(LogSetupTest, SecondRunMovesTheFirstRunsFileAside) {
    for (const char* run : {"first run", "second run"}) {
        // Each pass is a process of its own in the same directory, so the second set-up finds the
        // file left by the first.
        ASSERT_EQ(in_child([&] {
                      auto handle = setup_logging_in(tmp_.path(), false, "service");
                      if (!handle) return 2;
                      ZLOG_INFO(kOwn, "{}", run);
                      return 0;
                  }),
                  0);
    }
    auto names = file_names(dir());
    ASSERT_EQ(names.size(), 2u);
    // file_names sorts its result, and digits come before the C of CURRENT, so the dated file is
    // names[0].
    const std::regex rotated(base_name() + R"(_r\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)");
    EXPECT_TRUE(std::regex_match(names[0], rotated)) << names[0];
    EXPECT_TRUE(read_file(dir() / names[0]).ends_with("] first run\n"));
    EXPECT_EQ(names[1], base_name() + "_rCURRENT.log");
    EXPECT_TRUE(log().ends_with("] second run\n"));
    // One line shows that the second run began a new file instead of appending to the first one.
    EXPECT_EQ(lines_of(log()).size(), 1u);
}

TEST_F(LogSetupTest, AsyncWriterKeepsEveryLineAndEndsOnRelease) {
    const int rc = in_child([&] {
        auto handle = setup_logging_in(tmp_.path(), true, "service");
        if (!handle) return 2;
        std::vector<std::thread> threads;
        // Four threads with 500 lines each give 2000 records. The 250 letters at the end make a
        // cut or mixed line visible.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 500; ++i)
                    ZLOG_INFO(kOwn, "t{} line {} {}", t, i, std::string(250, 'z'));
            });
        }
        // Every record must have been handed over before the writer is ended.
        for (auto& th : threads) th.join();
        // On Linux /proc/self/task has one directory for each thread of the process, and its comm
        // file holds the thread's name followed by a newline.
        auto writer_running = [] {
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
                if (read_file(e.path() / "comm") == "log-writer\n") return true;
            }
            return false;
        };
        // Seeing the thread before the release gives the check after it a meaning; a renamed
        // thread would otherwise pass unnoticed.
        if (!writer_running()) return 5;
        handle->release();
        // The thread must be gone as soon as release returns, so release has to wait for its end.
        if (writer_running()) return 4;
        ZLOG_INFO(kOwn, "written directly");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 2001u);
    std::set<std::string> seen;
    const std::string tail = " " + std::string(250, 'z');
    // Stops before the last line, which was written after the release and has no tail of letters.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto& l = lines[i];
        const auto at = l.find("] t");
        ASSERT_NE(at, std::string::npos) << l;
        ASSERT_TRUE(l.ends_with(tail)) << l;
        seen.insert(l.substr(at + 2, l.size() - tail.size() - at - 2));
    }
    EXPECT_EQ(seen.size(), 2000u);  // every line once, none torn
    EXPECT_TRUE(lines.back().ends_with("] written directly"));
}

TEST_F(LogSetupTest, UnusableDirectoryGivesNoHandleAndDropsRecords) {
    // A plain file takes the name that the log directory needs, so the directory cannot be made.
    std::ofstream(tmp_.path() / "service") << "a file";
    const int rc = in_child([&] {
        auto handle = setup_logging_in(tmp_.path(), false, "service");
        if (handle) return 2;
        ZLOG_ERROR(kOwn, "dropped");
        // With no logger installed even the highest level asked for here must be reported as off,
        // and the logging call before it must do no harm.
        return level_may_pass(Level::Error) ? 3 : 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(LogSetupTest, PartNameJoinsOrReplacesTheDirectory) {
    TempDir abs;
    ASSERT_EQ(in_child([&] {
                  // An absolute part name replaces the base directory, as it does when filesystem
                  // paths are joined with the slash operator.
                  auto handle = setup_logging_in(tmp_.path(), false, abs.path().string());
                  if (!handle) return 2;
                  return handle->current_file().parent_path() == abs.path() ? 0 : 3;
              }),
              0);
    ASSERT_EQ(in_child([&] {
                  // An empty part name adds nothing, so the file lies directly in the base
                  // directory.
                  auto handle = setup_logging_in(tmp_.path(), false, "");
                  if (!handle) return 2;
                  return handle->current_file().parent_path() == tmp_.path() ? 0 : 3;
              }),
              0);
}

}  // namespace
}  // namespace zel_common::log

namespace zel_common::log {
namespace {

TEST(LogSetupHomeTest, LogsUnderTheHomeLogDirectoryJoinedWithThePartName) {
    testing::TempDir home;
    ASSERT_EQ(testing::in_child([&] {
                  ::setenv("HOME", home.path().c_str(), 1);
                  auto handle = setup_logging(false, "service");
                  if (!handle) return 2;
                  ZLOG_INFO("liblumavane::platform::macos", "Username: {}", "root");
                  return 0;
              }),
              0);
    const auto file =
        home.path() / "Library/Logs/Lumavane/service" / (base_name() + "_rCURRENT.log");
    EXPECT_TRUE(testing::read_file(file).ends_with("] Username: root\n"));
}

}  // namespace
}  // namespace zel_common::log
