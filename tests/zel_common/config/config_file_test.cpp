/*
 * Tests the main configuration file and the file-writing layer it shares with the options file.
 * Config::store seals the ID and password, writes the known keys and replaces what was there;
 * Config::load reads them back leniently and traces the result with the secret key masked. Below
 * that, store_config_file creates the directory, writes through a temporary named after its
 * process, thread and time, and reports failures as a Status and a log line. The last tests cover
 * the failing directories and the cleanup of temporaries whose writer has ended.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

namespace ps = password_security;
using ConfigFileTest = ConfigTest;

// Gives a record with a plain ID and an empty enc_id, so storing it has to seal the ID afresh. The
// two keys are filled with different bytes, 7 and 9, which lets a test tell from a log line which
// of them was printed.
Config sample() {
    Config c;
    c.id = "123456789";
    c.salt = "s";
    c.key_pair.secret_key = Bytes(64, 7);
    c.key_pair.public_key = Bytes(32, 9);
    c.key_confirmed = true;
    return c;
}

TEST_F(ConfigFileTest, StoredMainFileHasItsKeyOrderModeAndNoPlainId) {
    // An existing file with a foreign key and a wider mode shows that storing replaces the old
    // content and also narrows the mode to 0600.
    write_file(main_file(), "old = 1\n");
    ::chmod(main_file().c_str(), 0644);
    Config::store(sample());
    std::string text = read_file(main_file());
    EXPECT_EQ(mode_of(main_file()), 0600u);
    EXPECT_EQ(text.find("123456789"), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);
    std::vector<std::string> keys;
    // Captures the name at the start of each line. For a table header the opening bracket is
    // captured and the closing one is not, hence "[keys_confirmed" below. The table has to come
    // last, since in TOML a key after a header belongs to that table.
    std::regex key_re(R"(^(\[?[a-z_]+)\]?)", std::regex::multiline);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key_re);
         it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    EXPECT_EQ(keys, (std::vector<std::string>{"enc_id", "password", "salt", "key_pair",
                                              "key_confirmed", "[keys_confirmed"}));
    Config back = Config::load();
    EXPECT_TRUE(ps::decrypt_stored_text(back.enc_id).decrypted);
    EXPECT_EQ(ps::decrypt_stored_text(back.enc_id).text, "123456789");
    EXPECT_EQ(back.key_pair, sample().key_pair);
    EXPECT_TRUE(back.key_confirmed);
    // Load does not open the sealed ID: it fills enc_id and leaves id empty, as the file has no
    // plain id key.
    EXPECT_TRUE(back.id.empty());
    auto traces = logged(log::Level::Trace, "zel_common::config");
    ASSERT_FALSE(traces.empty());
    // The trace may show the ID in its sealed form, which begins with "00", and the public key in
    // full, but the secret key appears just as "***".
    EXPECT_TRUE(traces.back().starts_with("Config { id: \"\", enc_id: \"00")) << traces.back();
    EXPECT_NE(traces.back().find("key_pair: (\"***\", [9, 9,"), std::string::npos) << traces.back();
    EXPECT_EQ(traces.back().find("7, 7"), std::string::npos);

    // A name in keys_confirmed comes from a peer: it cannot start a log line of its own.
    Config forged = sample();
    forged.keys_confirmed = {{"rs\n[2026-01-01 00:00:00.000000 +00:00] ERROR forged", true}};
    Config::store(forged);
    log_.clear();
    (void)Config::load();
    // The embedded newline must come out as the two characters \n, so the forged name stays inside
    // the single trace record.
    traces = logged(log::Level::Trace, "zel_common::config");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].find('\n'), std::string::npos);
    EXPECT_NE(traces[0].find("\"rs\\n[2026-01-01"), std::string::npos) << traces[0];
}

TEST_F(ConfigFileTest, WrongTypedFieldsTakeTheirDefaultsAndTheRestIsRead) {
    struct Case {
        const char* name;
        std::string toml;
        std::function<void(const Config&)> check;
        const char* error = nullptr;  // the load failure's text, if the file is unusable
    } cases[] = {
        {"id integer", "id = 5\nsalt = \"x\"\n",
         [](const Config& c) {
             EXPECT_EQ(c.id, "");
             EXPECT_EQ(c.salt, "x");
         }},
        {"key_confirmed string", "key_confirmed = \"true\"\nsalt = \"x\"\n",
         [](const Config& c) {
             EXPECT_FALSE(c.key_confirmed);
             EXPECT_EQ(c.salt, "x");
         }},
        {"one array", "key_pair = [[1]]\nsalt = \"x\"\n",
         [](const Config& c) {
             // The key pair needs exactly two arrays. With one or three it falls back to an empty
             // pair, and the other fields of the file are still read.
             EXPECT_EQ(c.key_pair, KeyPair{});
             EXPECT_EQ(c.salt, "x");
         }},
        {"three arrays", "key_pair = [[1], [2], [3]]\nkey_confirmed = true\n",
         [](const Config& c) {
             EXPECT_EQ(c.key_pair, KeyPair{});
             EXPECT_TRUE(c.key_confirmed);
         }},
        {"byte 256", "key_pair = [[256], [2]]\n",
         [](const Config& c) { EXPECT_EQ(c.key_pair, KeyPair{}); }},
        {"byte -1", "key_pair = [[1], [-1]]\n",
         [](const Config& c) { EXPECT_EQ(c.key_pair, KeyPair{}); }},
        {"good pair", "key_pair = [[1, 2], [3]]\n",
         [](const Config& c) {
             // Lengths are not checked while reading, so a pair of two bytes and one byte is
             // accepted. Values outside 0 to 255, as in the two cases before, reset the whole
             // pair, including the half that was valid.
             EXPECT_EQ(c.key_pair, (KeyPair{{1, 2}, {3}}));
         }},
        {"keys_confirmed mixed", "salt = \"x\"\n[keys_confirmed]\na = true\nb = 1\n",
         [](const Config& c) {
             // A single value that is not a boolean drops the whole map, so a = true is not kept
             // either.
             EXPECT_TRUE(c.keys_confirmed.empty());
             EXPECT_EQ(c.salt, "x");
         }},
        {"keys_confirmed ok", "[keys_confirmed]\na = true\nb = false\n",
         [](const Config& c) {
             EXPECT_EQ(c.keys_confirmed,
                       (std::map<std::string, bool, std::less<>>{{"a", true}, {"b", false}}));
         }},
        {"unknown keys", "zzz = [1]\nsalt = \"x\"\n",
         [](const Config& c) { EXPECT_EQ(c.salt, "x"); }},
        {"bom then toml", "\xEF\xBB\xBFsalt = \"x\"\n",
         [](const Config& c) { EXPECT_EQ(c.salt, "x"); }},
        {"only bom", "\xEF\xBB\xBF", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"empty", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"syntax error", "salt = \"x\"\nkey = = 1\n",
         [](const Config& c) { EXPECT_EQ(c, Config{}); }, "Bad TOML data"},
        {"not utf-8", "salt = \"\xFF\"\n", [](const Config& c) { EXPECT_EQ(c, Config{}); },
         "Failed to read configuration file"},
        {"duplicate key", "salt = \"x\"\nsalt = \"y\"\n",
         [](const Config& c) { EXPECT_EQ(c, Config{}); }, "Bad TOML data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(main_file(), c.toml);
        // Cleared for each case, so that an error left by an earlier one cannot satisfy or break
        // the comparison below.
        log_.clear();
        c.check(Config::load());
        std::vector<std::string> expected;
        // A null error means the file is usable, perhaps with defaults for some fields, and then
        // no error at all may be logged.
        if (c.error) expected.push_back("Failed to load config '" + main_file() + "': " + c.error);
        EXPECT_EQ(logged(log::Level::Error), expected);
    }
    // A missing file is a normal state, not a failure: it gives the default record and logs no
    // error.
    std::filesystem::remove(main_file());
    log_.clear();
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_F(ConfigFileTest, UnknownKeysAreGoneAfterTheNextStore) {
    write_file(main_file(), "zzz = 1\nsalt = \"x\"\n");
    // The record has no place for zzz, so the key is lost on loading and the store writes the file
    // without it.
    Config::store(Config::load());
    EXPECT_EQ(read_file(main_file()).find("zzz"), std::string::npos);
    EXPECT_EQ(Config::load().salt, "x");
}

TEST_F(ConfigFileTest, StoringCreatesMissingDirectories) {
    ASSERT_FALSE(exists(std::filesystem::path(main_file()).parent_path()));
    Config::store(sample());
    EXPECT_TRUE(exists(main_file()));
}

TEST_F(ConfigFileTest, EncIdIsKeptWhileItOpensToTheIdAndFreshOtherwise) {
    Config c = sample();
    Config::store(c);
    // Puts the sealed text from the file into the record. It opens to the same ID, so the next
    // store writes it unchanged.
    c.enc_id = Config::load().enc_id;
    Config::store(c);
    EXPECT_EQ(Config::load().enc_id, c.enc_id);
    // This record never receives an enc_id, so each store seals the ID again. Sealing the same
    // text twice gives different results, which is why the two values differ.
    Config stale = sample();
    Config::store(stale);
    std::string first = Config::load().enc_id;
    Config::store(stale);
    EXPECT_NE(Config::load().enc_id, first);
}

TEST_F(ConfigFileTest, PlainAndLegacyPasswordsAreWrittenSealedAndKeptWhenUnchanged) {
    Config c = sample();
    c.password = "hunter2";
    Config::store(c);
    std::string sealed = Config::load().password;
    ASSERT_TRUE(sealed.starts_with("00"));
    EXPECT_EQ(ps::decrypt_stored_text(sealed).text, "hunter2");
    // The record still holds the plain password. Store finds that the sealed text already in the
    // file opens to the same value and keeps it, so the file does not change with each write.
    Config::store(c);
    EXPECT_EQ(Config::load().password, sealed);
    c.password = sealed;  // still sealed in memory: validated open, then kept
    Config::store(c);
    EXPECT_EQ(Config::load().password, sealed);
}

TEST_F(ConfigFileTest, InvalidPasswordStorageIsWrittenEmptyWithItsSalt) {
    Config c = sample();
    c.password = "00" + ps::base64_encode(Bytes(40, 1));  // looks sealed, does not open
    // The password has the sealed prefix but cannot be opened. Store does not fail or keep it: it
    // writes both password and salt as empty and logs one error.
    Config::store(c);
    Config back = Config::load();
    EXPECT_EQ(back.password, "");
    EXPECT_EQ(back.salt, "");
    EXPECT_EQ(logged(log::Level::Error),
              std::vector<std::string>{"Clearing invalid permanent password storage before "
                                       "storing config: Invalid permanent password "
                                       "encrypted hash storage"});
}

TEST_F(ConfigFileTest, TemporaryNameCarriesProcessThreadAndTime) {
    // The ".toml" ending is dropped, then the process ID, thread ID and time are appended, so
    // writers in different processes or threads do not share a temporary.
    std::string t = temp_path_for("/d/Lumavane.toml", 1);
    std::regex re("/d/Lumavane\\." + std::to_string(::getpid()) + "_ThreadId\\([0-9]+\\)_[0-9]+");
    EXPECT_TRUE(std::regex_match(t, re)) << t;
    // The "2" stays part of the stem, which keeps temporaries of the options file apart from those
    // of the main file.
    EXPECT_TRUE(temp_path_for("/d/Lumavane2.toml", 1).starts_with("/d/Lumavane2."));
}

TEST_F(ConfigFileTest, DirectoryBlockedByAFileFailsAndKeepsTheValueInMemory) {
    write_file(home_ + "/blocker", "x");
    ::setenv("HOME", (home_ + "/blocker").c_str(), 1);
    // HOME now names a regular file, so no directory can be made below it. Put still returns true,
    // because its result tells that the record in memory changed, not that the file was written.
    EXPECT_TRUE(Config2::put(Config2{.rendezvous_server = "r"}));
    EXPECT_EQ(Config2::get().rendezvous_server, "r");
    Status st = store_config_file("2", [] { return std::optional<std::string>("a = 1\n"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to create directory");
    EXPECT_EQ(read_file(home_ + "/blocker"), "x");
    // One message comes from put and one from the direct call, both through the same storing
    // function.
    EXPECT_EQ(log_.count("Failed to store 2 config: Failed to create directory"), 2u);
}

// Run in a child that drops to `uid`/`gid`: root ignores directory modes.
template <class F>
int run_as(std::uint32_t uid, std::uint32_t gid, F&& body) {
    // The body returns a bool because test failures recorded in the child's memory would not reach
    // the parent. The result is 0 if it held, 1 if not, 2 if the user could not be changed and -1
    // if the child did not exit normally.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group. Leaving with _exit keeps the child from running the exit handlers and flushing
        // the buffers it inherited.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(ConfigFileTest, NoHomeDirectoryIsABadConfigurationDirectory) {
    // The user must have no account entry. Otherwise its home directory could be found there even
    // with HOME unset.
    ASSERT_FALSE(os::user_by_uid(54321));
    int rc = run_as(54321, 54321, [] {
        ::unsetenv("HOME");
        if (!Config::file_path("").empty() || !Config::log_dir().empty()) return false;
        log::CaptureSink capture;
        Status st = store_config_file("", [] { return std::optional<std::string>(""); });
        return !st &&
               st.error().message() == "Bad configuration directory: \"\" is a root or prefix" &&
               capture.contains(
                   "Failed to store  config: Bad configuration directory: \"\" is a root or "
                   "prefix") &&
               Config::load() == Config{};
    });
    EXPECT_EQ(rc, 0);
}

// Root ignores directory modes, so the child drops to an unprivileged user first.
TEST_F(ConfigFileTest, UnwritableDirectoryLeavesTheOldFileUntouched) {
    Config2::put(Config2{.rendezvous_server = "old"});
    const std::string before = read_file(options_file());
    auto nobody = os::user_by_name("nobody");
    ASSERT_TRUE(nobody);
    std::filesystem::path dir = std::filesystem::path(options_file()).parent_path();
    // Opens each directory from the configuration directory up to the test home for reading and
    // traversal. The other user can then reach the old file, but mode 0755 gives it no right to
    // create a temporary beside it.
    for (auto p = dir; p.string().size() >= home_.size(); p = p.parent_path())
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    int rc = run_as(nobody->uid, nobody->gid, [] {
        log::CaptureSink capture;
        Status st = store_config_file(
            "2", [] { return std::optional<std::string>("rendezvous_server = \"new\"\n"); });
        // The failed write does not undo the change in memory. This happens in the child's copy of
        // the process, so the parent's record stays as it was.
        bool in_memory = Config2::put(Config2{.rendezvous_server = "new"}) &&
                         Config2::get().rendezvous_server == "new";
        return !st && st.error().message() == "Failed to open configuration file" && in_memory &&
               capture.count("Failed to store 2 config: Failed to open configuration file") == 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(options_file()), before);
    // Exactly one entry means that the old file is there and that the failed writes left no
    // temporary behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator{}),
              1);
}

TEST_F(ConfigFileTest, TemporariesOfWritersThatAreGoneAreRemoved) {
    // The child exits at once and is waited for, because an ended child that has not been reaped
    // would still hold its process ID.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dir = config_dir();
    std::filesystem::create_directories(dir);
    const std::string app = app_name();
    // Builds names such as stem.1234_ThreadId(1)_1767225600, the form that temp_path_for produces.
    auto temp = [&](std::string stem, pid_t pid, std::string tail = "_ThreadId(1)_1767225600") {
        return std::move(stem) + "." + std::to_string(pid) + tail;
    };
    const std::vector<std::string> removed = {
        temp(app, gone),
        temp(app + "2", gone, "_ThreadId(12)_5"),
        temp(app + "_local", gone),
        temp(app + "_hwcodec", gone),
        temp(app, ::getpid()),  // a PID reused since: nothing of this process stores yet
    };
    // Besides the running writer and the real file, these have an unknown stem or a tail that
    // breaks the pattern: letters after the time, a wrong thread label or no thread number. A near
    // match has to be left alone.
    const std::vector<std::string> kept = {
        temp(app, 1),  // its writer still runs
        app + ".toml",
        temp("Other", gone),
        temp(app + "_other", gone),
        temp(app, gone, "_ThreadId(1)_5x"),
        temp(app, gone, "_Thread(1)_5"),
        temp(app, gone, "_ThreadId()_5"),
    };
    for (const auto& name : removed) write_file(dir + "/" + name, "enc_id = \"secret\"\n");
    for (const auto& name : kept) write_file(dir + "/" + name, "x");
    write_file(home_ + "/outside", "keep");
    // The link and the directory below carry names that match fully, so their file type alone must
    // save them. The link itself and the file it points to both have to survive.
    const std::string link = temp(app + "2", gone, "_ThreadId(3)_9");
    std::filesystem::create_symlink(home_ + "/outside", dir + "/" + link);
    const std::string folder = temp(app, gone, "_ThreadId(4)_9");
    std::filesystem::create_directory(dir + "/" + folder);

    remove_abandoned_temporaries();
    for (const auto& name : removed) EXPECT_FALSE(exists(dir + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(exists(dir + "/" + name)) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + link));
    EXPECT_EQ(read_file(home_ + "/outside"), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/" + folder));
    // One message for each removed file, so the kept entries, the link and the directory are
    // passed over without an Info line.
    EXPECT_EQ(logged(log::Level::Info).size(), removed.size());
    EXPECT_EQ(
        logged(log::Level::Info)
            .front()
            .rfind("Removed a configuration file left by an interrupted write: " + dir + "/", 0),
        0u);
}

}  // namespace
}  // namespace zel_common::config::testing
