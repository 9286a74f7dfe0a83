/*
 * Checks the layout of a log line and how RotatingLogFile names, rotates and removes files. Lines
 * go to the file marked rCURRENT; when the local day changes or the size limit is passed, it is
 * renamed after the time it was begun and a new one is started. The caller passes the time to
 * open() and write(), so tests can cross midnight without waiting. The fixture sets UTC as local
 * time, which makes the times in file names match those given to at().
 */
#include "zel_common/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "log_test_util.hpp"

namespace zel_common::log {
namespace {

using namespace std::chrono;
using testing::file_names;
using testing::lines_of;
using testing::read_file;
using testing::ScopedTimeZone;
using testing::TempDir;

// Builds the time from UTC parts; it differs from local time once a test sets another zone.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

class LogFileTest : public ::testing::Test {
  protected:
    ScopedTimeZone utc_{"UTC"};
    TempDir tmp_;

    LogFileOptions options() const {
        LogFileOptions o;
        // Two levels that do not exist yet, so open() has to create both.
        o.dir = tmp_.path() / "logs" / "service";
        o.base = "service";
        return o;
    }
    std::string file(std::string_view name) const { return read_file(options().dir / name); }
};

TEST(LogFormatTest, LineCarriesLocalTimeWithOffsetLevelAndSite) {
    // POSIX zone strings count hours west of UTC, so -05:30 means five and a half hours east:
    // 18:00 UTC becomes 23:30.
    ScopedTimeZone tz("<+0530>-05:30");
    const SystemTime t = at(2026, 3, 1, 18, 0, 0) + microseconds(250);
    std::string line;
    format_line(line, t, Level::Warn, "src/ipc/auth.cpp", 42, "Rejected peer");
    EXPECT_EQ(line, "[2026-03-01 23:30:00.000250 +05:30] WARN [src/ipc/auth.cpp:42] Rejected peer");

    // Three hours west turns 02:00 on 1 March into 23:00 on the last day of February, so the date
    // must be converted along with the time.
    ScopedTimeZone west("<-03>3");
    line.clear();
    format_line(line, at(2026, 3, 1, 2, 0, 0), Level::Trace, nullptr, 0, "x");
    EXPECT_EQ(line, "[2026-02-28 23:00:00.000000 -03:00] TRACE [<unnamed>:0] x");
    line.clear();
    // An empty file name is shown like a null one.
    format_line(line, at(2026, 3, 1, 2, 0, 0), Level::Error, "", 0, "");
    EXPECT_EQ(line, "[2026-02-28 23:00:00.000000 -03:00] ERROR [<unnamed>:0] ");
}

TEST_F(LogFileTest, ChangedLocalDayRotatesUnderTheBeginTime) {
    auto f = RotatingLogFile::open(options(), at(2026, 3, 1, 23, 59, 58));
    ASSERT_TRUE(f.ok()) << f.error().full();
    (*f)->write("late\n", at(2026, 3, 1, 23, 59, 59));
    (*f)->write("early\n", at(2026, 3, 2, 0, 0, 1));
    // The name carries the opening time, 23:59:58, not that of the last line or of the rotation.
    EXPECT_EQ(file("service_r2026-03-01_23-59-58.log"), "late\n");
    EXPECT_EQ(file("service_rCURRENT.log"), "early\n");
    EXPECT_EQ(
        file_names(options().dir),
        (std::vector<std::string>{"service_r2026-03-01_23-59-58.log", "service_rCURRENT.log"}));
}

TEST_F(LogFileTest, FileGrownPast16MiBRotatesBeforeTheNextLine) {
    const SystemTime t = at(2026, 3, 1, 10, 0, 0);
    auto f = RotatingLogFile::open(options(), t);
    ASSERT_TRUE(f.ok());
    // 16777215 letters and a line feed make exactly 16 MiB.
    std::string big(16 * 1024 * 1024 - 1, 'b');
    big += '\n';
    (*f)->write(big, t);    // exactly 16 MiB: not past the limit yet
    (*f)->write("x\n", t);  // now past it
    (*f)->write("y\n", t);  // so this one begins a new file
    // The size is checked before a line is written, so a file may end up over the limit: here by
    // the two bytes of "x\n".
    EXPECT_EQ(std::filesystem::file_size(options().dir / "service_r2026-03-01_10-00-00.log"),
              big.size() + 2);
    EXPECT_EQ(file("service_rCURRENT.log"), "y\n");
}

TEST_F(LogFileTest, ClashingRotatedNamesGetARestartNumber) {
    auto o = options();
    // Each line is 6 bytes, over the limit of 4, so every write after the first rotates. All files
    // begin at the same second, which forces the names to clash.
    o.max_size = 4;
    const SystemTime t = at(2026, 3, 1, 10, 0, 0);
    auto f = RotatingLogFile::open(o, t);
    ASSERT_TRUE(f.ok());
    for (const char* line : {"one..\n", "two..\n", "three\n", "four.\n"}) (*f)->write(line, t);
    EXPECT_EQ(file("service_r2026-03-01_10-00-00.log"), "one..\n");
    EXPECT_EQ(file("service_r2026-03-01_10-00-00.restart-0001.log"), "two..\n");
    EXPECT_EQ(file("service_r2026-03-01_10-00-00.restart-0002.log"), "three\n");
    EXPECT_EQ(file("service_rCURRENT.log"), "four.\n");
}

TEST_F(LogFileTest, LeftOverCurrentFileIsMovedAsideAtOpen) {
    {
        // The inner scope closes the first file before the second open, as a restart of the
        // program would.
        auto f = RotatingLogFile::open(options(), at(2026, 3, 1, 9, 0, 0));
        ASSERT_TRUE(f.ok());
        (*f)->write("first run\n", at(2026, 3, 1, 9, 0, 0));
    }
    auto f = RotatingLogFile::open(options(), at(2026, 3, 1, 9, 30, 0));
    ASSERT_TRUE(f.ok());
    (*f)->write("second run\n", at(2026, 3, 1, 9, 30, 0));
    EXPECT_EQ(file("service_rCURRENT.log"), "second run\n");
    // The digit of a rotated name sorts before the C of rCURRENT, so the rotated file comes first.
    auto names = file_names(options().dir);
    ASSERT_EQ(names.size(), 2u);
    // Named after the time the earlier file was begun, as the file system recorded it.
    EXPECT_TRUE(
        std::regex_match(names[0], std::regex(R"(service_r\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
        << names[0];
    EXPECT_EQ(file(names[0]), "first run\n");
}

TEST_F(LogFileTest, OnlyThe90NewestRotatedFilesRemain) {
    const auto dir = options().dir;
    std::filesystem::create_directories(dir);
    auto touch = [&](const std::string& name) { std::ofstream(dir / name) << name; };
    // Names run from second 00 to 59 on 1 January, then from 00 to 34 on 2 January, 95 in all and
    // in order of age.
    for (int i = 0; i < 95; ++i) {
        touch(fmt::format("service_r2025-01-{:02}_00-00-{:02}.log", 1 + i / 60, i % 60));
    }
    // None of these fits the pattern of a rotated file: no time, another base name, another
    // ending. Clean-up must leave them alone even where their date is older.
    for (const char* other : {"service_rX.log", "client_r2020-01-01_00-00-00.log",
                              "service_r2020-01-01_00-00-00.txt", "notes.log"}) {
        touch(other);
    }
    auto o = options();
    o.max_size = 1;
    const SystemTime t = at(2026, 3, 1, 10, 0, 0);
    auto f = RotatingLogFile::open(o, t);
    ASSERT_TRUE(f.ok());
    (*f)->write("aa\n", t);
    (*f)->write("bb\n", t);  // rotates: 96 rotated files, the 6 oldest go

    auto names = file_names(dir);
    std::vector<std::string> rotated;
    for (const auto& n : names) {
        if (std::regex_match(n, std::regex(R"(service_r\d.*\.log)"))) rotated.push_back(n);
    }
    ASSERT_EQ(rotated.size(), 90u);
    // Seconds 00 to 05 were the six oldest, so 06 is the first left.
    EXPECT_EQ(rotated.front(), "service_r2025-01-01_00-00-06.log");
    EXPECT_EQ(rotated.back(), "service_r2026-03-01_10-00-00.log");
    for (const char* kept :
         {"service_rCURRENT.log", "service_rX.log", "client_r2020-01-01_00-00-00.log",
          "service_r2020-01-01_00-00-00.txt", "notes.log"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
    }
}

TEST_F(LogFileTest, LinesOfConcurrentWritersNeverInterleave) {
    auto f = RotatingLogFile::open(options(), at(2026, 3, 1, 10, 0, 0));
    ASSERT_TRUE(f.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread repeats its own letter, so a line mixed from two writers would contain a
            // second letter.
            const std::string line = std::string(300, char('a' + t)) + "\n";
            for (int i = 0; i < 500; ++i) (*f)->write(line, at(2026, 3, 1, 10, 0, 1));
        });
    }
    for (auto& th : threads) th.join();
    // 2000 lines of 301 bytes are about 600 kB, far below the size limit, so no rotation splits
    // them over several files.
    auto lines = lines_of(file("service_rCURRENT.log"));
    ASSERT_EQ(lines.size(), 2000u);
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), 300u);
        ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos);
    }
}

TEST_F(LogFileTest, DirectoryThatCannotBeMadeIsAnError) {
    // A regular file takes the place of the parent directory, which makes creating the directory
    // fail whatever rights the test runs with.
    std::ofstream(tmp_.path() / "logs") << "a file, not a directory";
    auto f = RotatingLogFile::open(options(), at(2026, 3, 1, 10, 0, 0));
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().message().find("Failed to create log directory"), std::string::npos);
}

}  // namespace
}  // namespace zel_common::log
