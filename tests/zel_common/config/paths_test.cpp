/*
 * Checks the paths built for settings files, logs and sockets from the home directory, the
 * application name and the user ID. Most tests set HOME or the name and compare the resulting
 * text, so the directories need not exist.
 */
#include <unistd.h>

#include "support/config_fixture.hpp"

namespace zel_common::config::testing {
namespace {

using PathsTest = ConfigTest;

TEST_F(PathsTest, FilesAndLogDirectoryFollowHomeAndApplicationName) {
    ::setenv("HOME", "/var/root", 1);
    const std::string dir = "/var/root/Library/Preferences/com.quillet.Lumavane/";
    EXPECT_EQ(Config::file_path(""), dir + "Lumavane.toml");
    EXPECT_EQ(Config::file_path("2"), dir + "Lumavane2.toml");
    EXPECT_EQ(Config::file_path("_local"), dir + "Lumavane_local.toml");
    EXPECT_EQ(Config::file_path("_hwcodec"), dir + "Lumavane_hwcodec.toml");
    EXPECT_EQ(Config::in_config_dir("x"), dir + "x");
    EXPECT_EQ(Config::in_config_dir(""), dir);
    // An absolute name replaces the settings directory instead of being appended to it.
    EXPECT_EQ(Config::in_config_dir("/abs"), "/abs");
    EXPECT_EQ(Config::log_dir(), "/var/root/Library/Logs/Lumavane");
}

TEST_F(PathsTest, SpacesBecomeDashesOnlyInTheBundleDirectoryAndDotsStay) {
    ::setenv("HOME", "/h/Application Support/x", 1);
    set_app_name("My App.v2");
    // "Application Support" becomes "Preferences" even inside the home part, while the log path
    // below keeps it. The file name keeps its space, and the suffix "2" after "v2" gives "v22".
    EXPECT_EQ(Config::file_path("2"),
              "/h/Preferences/x/Library/Preferences/com.quillet.My-App.v2/My App.v22.toml");
    EXPECT_EQ(Config::log_dir(), "/h/Application Support/x/Library/Logs/My App.v2");
    EXPECT_EQ(Config::ipc_socket_dir(7, ""), "/tmp/My App.v2-7");
}

TEST_F(PathsTest, EmptyHomeFallsBackToThePasswordDatabase) {
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset, so the expected home is that of the real user ID.
    auto entry = os::user_by_uid(::getuid());
    ASSERT_TRUE(entry && !entry->home.empty());
    EXPECT_EQ(home_dir(), entry->home);
    EXPECT_EQ(Config::log_dir(), join_path(entry->home, "Library/Logs/Lumavane"));
}

// Exactly "_service" and anything starting with "_uinput_" share one directory for all users. Near
// misses such as "_service_x" and "_uinput" get the directory of the given user ID.
TEST_F(PathsTest, SocketDirectoriesOfProtectedAndUserPostfixes) {
    struct Case {
        std::uint32_t uid;
        const char* postfix;
        const char* dir;
    } cases[] = {
        {501, "_service", "/tmp/Lumavane-service"},  {0, "_uinput_", "/tmp/Lumavane-service"},
        {0, "_uinput_kbd", "/tmp/Lumavane-service"}, {501, "", "/tmp/Lumavane-501"},
        {0, "_service_x", "/tmp/Lumavane-0"},        {0, "_uinput", "/tmp/Lumavane-0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Config::ipc_socket_dir(c.uid, c.postfix), c.dir) << c.postfix;
    EXPECT_EQ(Config::ipc_socket_path("_service"), "/tmp/Lumavane-service/ipc_service");
    // The path without an explicit user ID uses the effective one.
    EXPECT_EQ(Config::ipc_socket_path(""), "/tmp/Lumavane-" + std::to_string(::geteuid()) + "/ipc");
}

TEST_F(PathsTest, JoinAndParentRules) {
    EXPECT_EQ(join_path("", "a"), "a");
    EXPECT_EQ(join_path("/d/", "a"), "/d/a");
    EXPECT_EQ(join_path("/d", "a"), "/d/a");
    EXPECT_EQ(parent_path(""), std::nullopt);
    // The root has no parent, whereas a file directly below it has the root as its parent.
    EXPECT_EQ(parent_path("/"), std::nullopt);
    EXPECT_EQ(parent_path("/a/b.toml"), "/a");
    EXPECT_EQ(parent_path("/a.toml"), "/");
}

}  // namespace
}  // namespace zel_common::config::testing
