/*
 * Checks the launchd plists from template to disk: embedded resources are looked up by name,
 * filled in with the application name and bundle identifier, and written below the system root.
 * The fixture points that root at a scratch directory, so write_plists() never touches the
 * machine's own Library. Expected contents are compared as flattened token lists, which makes key
 * order and nesting part of the check. The system root, application name and identifier are
 * process-wide, so they are set before a test and put back after it. The last test runs the
 * service executable itself, which gets its root through the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "os/bundle.hpp"
#include "os/command.hpp"
#include "os/system_paths.hpp"
#include "platform/macos/embedded_resources.hpp"
#include "platform/macos/plists.hpp"
#include "zel_common/config/paths.hpp"

namespace fs = std::filesystem;
using namespace lumavane::platform::macos;

namespace {

// Returns the bytes unchanged, and an empty string when the file cannot be opened, so a missing
// plist shows up as a failed comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The plist's dict as "key=value" lines in document order, values of arrays and dicts flattened.
std::vector<std::string> flatten(const std::string& plist) {
    std::vector<std::string> out;
    // Groups 1 and 2 catch a leaf and its text, with \1 requiring the matching closing tag; group
    // 3 catches a boolean, 4 an opening and 5 a closing container. For example <key>Label</key>
    // becomes "key:Label" and <true/> becomes "true". The XML header and the plist element match
    // nothing and are skipped.
    std::regex token(
        R"(<(key|string|integer)>([^<]*)</\1>|<(true|false)/>|<(array|dict)>|</(array|dict)>)");
    for (auto it = std::sregex_iterator(plist.begin(), plist.end(), token);
         it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m[1].matched)
            out.push_back(m[1].str() + ":" + m[2].str());
        else if (m[3].matched)
            out.push_back(m[3].str());
        else if (m[4].matched)
            out.push_back("<" + m[4].str() + ">");
        else
            out.push_back("</" + m[5].str() + ">");
    }
    return out;
}

// Gives a test an empty system root with the two launchd directories already in place, the stock
// application name and no main bundle identifier.
class PlistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's directories.
        root_ = fs::temp_directory_path() /
                ("plists-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a crashed earlier run may have left a directory of the same
        // name.
        fs::remove_all(root_);
        fs::create_directories(root_ / "Library/LaunchDaemons");
        fs::create_directories(root_ / "Library/LaunchAgents");
        os::set_system_root(root_.string());
        zel_common::config::set_app_name("Lumavane");
        os::set_main_bundle_identifier(std::nullopt);
    }
    // Undoes the process-wide settings, since a later test in the same process would otherwise
    // write below a root that is deleted here.
    void TearDown() override {
        os::set_system_root("");
        zel_common::config::set_app_name("Lumavane");
        os::set_main_bundle_identifier(std::nullopt);
        fs::remove_all(root_);
    }
    fs::path root_;
};

// Relative paths, because root_ / path with an absolute right-hand side would drop root_ and point
// at the real system directory.
const fs::path kDaemon = "Library/LaunchDaemons/com.quillet.Lumavane_service.plist";
const fs::path kAgent = "Library/LaunchAgents/com.quillet.Lumavane_server.plist";

}  // namespace

// A trailing slash, "/." or "//" still names the same resource, whereas a leading "./", "/" or
// another directory does not, and case matters. The update script is not found by its name here;
// its text comes from update_script_template().
TEST(EmbeddedResources, NamesMatchComponentByComponent) {
    for (const char* name : {"daemon.plist", "agent.plist", "install.scpt", "uninstall.scpt",
                             "update.scpt", "daemon.plist/", "daemon.plist/.", "daemon.plist//"})
        EXPECT_TRUE(get_embedded_resource(name)) << name;
    for (const char* name : {"./daemon.plist", "/daemon.plist", "x/daemon.plist",
                             "lumavane_update.sh", "", "Daemon.plist"})
        EXPECT_FALSE(get_embedded_resource(name)) << name;
    EXPECT_TRUE(update_script_template().starts_with("#!/bin/sh\n"));
}

// With the values the templates are written for, filling them in must be an exact no-op, byte for
// byte.
TEST_F(PlistTest, StockNameAndIdentifierLeaveTemplatesUnchanged) {
    os::set_main_bundle_identifier("com.quillet.lumavane");
    for (const char* name : {"daemon.plist", "agent.plist"}) {
        std::string text(*get_embedded_resource(name));
        EXPECT_EQ(fill_plist_template(text), text) << name;
    }
}

// The name keeps its case in the label and the bundle paths but is lower-cased in the log paths
// and the identifier: "Ridu Zorezo" gives /var/log/ridu zorezo_service.err. The identifier set
// here ends in "lumavane" and still comes out as com.quillet.ridu zorezo, so the name replacement
// also reaches the inserted identifier.
TEST_F(PlistTest, CustomNameRewritesLabelPathsAndInsertedIdentifier) {
    zel_common::config::set_app_name("Ridu Zorezo");
    os::set_main_bundle_identifier("com.quillet.lumavane");
    auto daemon = flatten(fill_plist_template(*get_embedded_resource("daemon.plist")));
    std::vector<std::string> want{"key:Label",
                                  "string:com.quillet.Ridu Zorezo_service",
                                  "key:AssociatedBundleIdentifiers",
                                  "string:com.quillet.ridu zorezo",
                                  "key:KeepAlive",
                                  "true",
                                  "key:ThrottleInterval",
                                  "integer:1",
                                  "key:ProgramArguments",
                                  "<array>",
                                  "string:/bin/sh",
                                  "string:-c",
                                  "string:/Applications/Ridu Zorezo.app/Contents/MacOS/service",
                                  "</array>",
                                  "key:RunAtLoad",
                                  "true",
                                  "key:WorkingDirectory",
                                  "string:/Applications/Ridu Zorezo.app/Contents/MacOS/",
                                  "key:StandardErrorPath",
                                  "string:/var/log/ridu zorezo_service.err",
                                  "key:StandardOutPath",
                                  "string:/var/log/ridu zorezo_service.out"};
    // The list above holds the contents of the outer dict, so its opening and closing tokens are
    // added around it before the comparison.
    want.insert(want.begin(), "<dict>");
    want.push_back("</dict>");
    EXPECT_EQ(daemon, want);

    // An identifier without the stock name in it passes through untouched, and a name outside
    // ASCII is inserted as it is.
    os::set_main_bundle_identifier("org.example.Other");
    zel_common::config::set_app_name("Ünïx");
    auto agent = flatten(fill_plist_template(*get_embedded_resource("agent.plist")));
    // Index 0 is "<dict>" and 1 is "key:Label", so 2 is the label's value; 3 is the identifier key
    // and 4 its value.
    EXPECT_EQ(agent[2], "string:com.quillet.Ünïx_server");
    EXPECT_EQ(agent[4], "string:org.example.Other");
}

// No main bundle identifier is set in this test, and the written plists then carry
// com.quillet.lumavane.
TEST_F(PlistTest, WritePlistsWritesBothWithExactKeysAndMode) {
    ASSERT_TRUE(write_plists());
    auto daemon = flatten(read_file(root_ / kDaemon));
    std::vector<std::string> want_daemon{"<dict>",
                                         "key:Label",
                                         "string:com.quillet.Lumavane_service",
                                         "key:AssociatedBundleIdentifiers",
                                         "string:com.quillet.lumavane",
                                         "key:KeepAlive",
                                         "true",
                                         "key:ThrottleInterval",
                                         "integer:1",
                                         "key:ProgramArguments",
                                         "<array>",
                                         "string:/bin/sh",
                                         "string:-c",
                                         "string:/Applications/Lumavane.app/Contents/MacOS/service",
                                         "</array>",
                                         "key:RunAtLoad",
                                         "true",
                                         "key:WorkingDirectory",
                                         "string:/Applications/Lumavane.app/Contents/MacOS/",
                                         "key:StandardErrorPath",
                                         "string:/var/log/lumavane_service.err",
                                         "key:StandardOutPath",
                                         "string:/var/log/lumavane_service.out",
                                         "</dict>"};
    EXPECT_EQ(daemon, want_daemon);
    // Unlike the daemon, whose KeepAlive is plain true, the agent has a KeepAlive dict:
    // SuccessfulExit false makes launchd restart it after a failure but not after a clean exit.
    std::vector<std::string> want_agent{"<dict>",
                                        "key:Label",
                                        "string:com.quillet.Lumavane_server",
                                        "key:AssociatedBundleIdentifiers",
                                        "string:com.quillet.lumavane",
                                        "key:LimitLoadToSessionType",
                                        "<array>",
                                        "string:LoginWindow",
                                        "string:Aqua",
                                        "</array>",
                                        "key:KeepAlive",
                                        "<dict>",
                                        "key:SuccessfulExit",
                                        "false",
                                        "key:AfterInitialDemand",
                                        "false",
                                        "</dict>",
                                        "key:ThrottleInterval",
                                        "integer:1",
                                        "key:RunAtLoad",
                                        "true",
                                        "key:ProgramArguments",
                                        "<array>",
                                        "string:/Applications/Lumavane.app/Contents/MacOS/Lumavane",
                                        "string:--server",
                                        "</array>",
                                        "key:WorkingDirectory",
                                        "string:/Applications/Lumavane.app/Contents/MacOS/",
                                        "key:ProcessType",
                                        "string:Interactive",
                                        "</dict>"};
    EXPECT_EQ(flatten(read_file(root_ / kAgent)), want_agent);
    // flatten() discards everything before the dict, so the XML declaration and document type are
    // checked on the raw text.
    std::string daemon_text = read_file(root_ / kDaemon);
    EXPECT_TRUE(daemon_text.starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
        "\"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">"));
    for (const auto& p : {kDaemon, kAgent}) {
        struct stat st {};
        ASSERT_EQ(::stat((root_ / p).c_str(), &st), 0);
        // The mask 07777 removes the file type bits but keeps setuid, setgid and sticky, so 0644
        // must match exactly. launchd refuses plists that group or others can write.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
    }
    // A count of one in either directory shows that no temporary file stayed behind after the
    // write.
    for (const auto& dir : {"Library/LaunchDaemons", "Library/LaunchAgents"})
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / dir), fs::directory_iterator{}), 1)
            << dir;
}

TEST_F(PlistTest, ExistingPlistIsReplacedWholeAndLeftoverTempIsPassedOver) {
    {
        // The old plist gets a second name below, and a file already sits at a temporary name
        // built from this process's id. Writing must neither fail on that file nor change it.
        std::ofstream(root_ / kDaemon) << "old";
        std::ofstream(root_ / (kDaemon.string() + ".tmp." + std::to_string(::getpid())))
            << "leftover";
    }
    // The hard link keeps hold of the old file's inode. A rename puts a new inode at the plist
    // path and leaves "old" readable here, while a rewrite in place would show through the link.
    fs::create_hard_link(root_ / kDaemon, root_ / "old-link");
    ASSERT_TRUE(write_plists());
    EXPECT_EQ(read_file(root_ / "old-link"), "old");  // replaced by rename, not rewritten in place
    EXPECT_NE(read_file(root_ / kDaemon).find("Lumavane_service"), std::string::npos);
    EXPECT_EQ(read_file(root_ / (kDaemon.string() + ".tmp." + std::to_string(::getpid()))),
              "leftover");
}

// Covers the command-line mode end to end: exit code, error text and the files produced. The extra
// argument "ignored" must not change the result.
TEST_F(PlistTest, ServiceModeExitsZeroOrReportsMissingDirectory) {
    // The service runs as a separate process, which set_system_root() in this one cannot reach, so
    // the scratch root is handed over in the environment.
    std::vector<std::string> env{"LUMAVANE_SYSTEM_ROOT=" + root_.string(), "PATH=/usr/bin:/bin"};
    auto ok = os::run_command(LUMAVANE_SERVICE_PATH, {"--write-plists", "ignored"}, {.env = env});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status.code, 0) << ok->err;
    EXPECT_TRUE(fs::is_regular_file(root_ / kDaemon));
    EXPECT_TRUE(fs::is_regular_file(root_ / kAgent));

    // Without the agents directory the agent plist has nowhere to go, which forces the failure
    // path.
    fs::remove_all(root_ / "Library/LaunchAgents");
    auto failed = os::run_command(LUMAVANE_SERVICE_PATH, {"--write-plists"}, {.env = env});
    // A command that ran and exited with 1 still counts as a successful run_command; the failure
    // is in its status and error output.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status.code, 1);
    EXPECT_EQ(failed->err, "Failed to write plists: No such file or directory\n");
    // After the failure the daemons directory still holds a single entry, so no temporary file was
    // left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Library/LaunchDaemons"),
                            fs::directory_iterator{}),
              1);
}
