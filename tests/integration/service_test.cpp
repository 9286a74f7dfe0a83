// The real service, run from a temporary bundle, serving the protected endpoint.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/data.hpp"
#include "support/service_fixture.hpp"
#include "zel_common/bytes_codec.hpp"

namespace lumavane {
namespace {

namespace fs = std::filesystem;
using testing::ServiceBundle;

// A file that cannot be opened gives an empty string, so a caller sees a failed comparison rather
// than an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Looks at the path itself and not at the target of a link, and keeps the permission bits along
// with setuid, setgid and sticky. If lstat fails, the zeroed struct gives mode 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_uid;
}

// A SyncConfig without a pair asks for the stored configuration.
std::string query() {
    return "send:" + ipc::write_data(ipc::Data(ipc::msg::SyncConfig{}));
}

// With a pair, the same message stores both records, and the service answers it with a null pair.
std::string set_message(const zel_common::config::Config& c,
                        const zel_common::config::Config2& c2) {
    return "send:" + ipc::write_data(ipc::Data(ipc::msg::SyncConfig{ipc::SyncConfigPair{c, c2}}));
}

// The pair carried by a reply line "R <json>".
std::optional<ipc::SyncConfigPair> reply_pair(const std::string& line) {
    if (line.rfind("R ", 0) != 0) return std::nullopt;
    auto data = ipc::read_data(line.substr(2));
    // An acknowledgement also parses as SyncConfig but carries null, so it gives nullopt just as
    // "EOF" or an error line does. That lets a test use the result as proof of a real answer to a
    // query.
    if (!data || !data->sync_config() || !data->sync_config()->has_value()) return std::nullopt;
    return **data->sync_config();
}

zel_common::config::Config sample_config() {
    zel_common::config::Config c;
    c.id = "123456789";
    c.salt = "pepperpepperpepperpepperpepper12";
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs.example.test", true}};
    return c;
}

// The second record is compared as a whole after its trip through the service, so it fills a text,
// a number and a map. Tests that change its options start from these values.
zel_common::config::Config2 sample_config2() {
    zel_common::config::Config2 c2;
    c2.rendezvous_server = "rs.example.test:21116";
    c2.serial = 4;
    c2.unlock_pin = "2468";
    c2.options = {{"allow-auto-update", "N"}, {"custom-key", "custom value"}};
    return c2;
}

// Each test gets its own bundle. The service is not started by the fixture itself, because many
// tests must first plant files or folders for it to find.
class ServiceTest : public ::testing::Test {
  protected:
    void start_serving() {
        pid_ = bundle_.start();
        ASSERT_TRUE(bundle_.wait_until_serving()) << read_file(bundle_.root() + "/service.out");
    }
    ServiceBundle bundle_;
    pid_t pid_ = -1;
};

TEST_F(ServiceTest, EndpointFilesAreHardenedAndAnnounced) {
    start_serving();
    // Mode 0711 lets other users pass through the folder to the socket without listing it, and
    // 0666 lets them connect. Who is served is then decided by the service's check of the peer,
    // not by file modes.
    EXPECT_EQ(mode_of(bundle_.ipc_dir()), 0711u);
    EXPECT_EQ(owner_of(bundle_.ipc_dir()), 0u);
    EXPECT_EQ(mode_of(bundle_.socket_path()), 0666u);
    EXPECT_EQ(mode_of(bundle_.socket_path() + ".pid"), 0600u);
    // The comparison is exact: the file holds the digits of the process ID and no newline.
    EXPECT_EQ(read_file(bundle_.socket_path() + ".pid"), std::to_string(pid_));
    // Log lines are matched in pieces, because the source line number after the colon is not
    // fixed.
    EXPECT_TRUE(bundle_.wait_for_log("INFO [src/ipc/server.cpp:"));
    EXPECT_TRUE(bundle_.wait_for_log("] Started protected ipc service server: postfix=_service\n"));
    EXPECT_TRUE(bundle_.wait_for_log("] Username: root\n"));
}

TEST_F(ServiceTest, StartsWithClosedStandardDescriptorsAndNamedThreads) {
    pid_ = bundle_.start(/*closed_std_fds=*/true);
    ASSERT_TRUE(bundle_.wait_until_serving());
    const std::string proc = "/proc/" + std::to_string(pid_);
    // Were 0 to 2 left closed, the next files or sockets opened would take those numbers, and
    // anything printed would end up in them.
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
    auto comm = [](const std::string& path) {
        std::string name = read_file(path);
        // The kernel ends the name in comm with a newline, which would spoil the comparison.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    };
    EXPECT_EQ(comm(proc + "/comm"), "main");
    // Linux keeps 15 bytes of a thread name, and "lumavane-auto-u" is exactly that long, so the
    // name is compared in its shortened form.
    bool updater = false;
    for (const auto& task : fs::directory_iterator(proc + "/task"))
        updater = updater || comm((task.path() / "comm").string()) == "lumavane-auto-u";
    EXPECT_TRUE(updater) << "the update scheduler's thread, named as far as the system keeps it";
}

TEST_F(ServiceTest, SetIsStoredAndAnsweredThenQueryReturnsTheStoredPair) {
    start_serving();
    const auto c = sample_config();
    const auto c2 = sample_config2();
    auto run = bundle_.run_client({set_message(c, c2), "recv", query(), "recv"});
    auto lines = run.lines();
    // The client reports one line per action, sends included, so the two replies are at indexes 1
    // and 3.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[1], "R {\"t\":\"SyncConfig\",\"c\":null}");
    auto pair = reply_pair(lines[3]);
    ASSERT_TRUE(pair) << lines[3];
    EXPECT_EQ(pair->first.id, c.id);
    EXPECT_EQ(pair->first.salt, c.salt);
    EXPECT_EQ(pair->first.keys_confirmed, c.keys_confirmed);
    EXPECT_EQ(pair->second, c2);

    const std::string main_file = read_file(bundle_.config_path(""));
    const std::string options_file = read_file(bundle_.config_path("2"));
    // The pair is split over two files: the first record goes to the main file, the second to the
    // one with the suffix "2".
    EXPECT_NE(main_file.find(c.salt), std::string::npos) << main_file;
    EXPECT_NE(options_file.find("custom value"), std::string::npos) << options_file;
    EXPECT_NE(options_file.find("rs.example.test:21116"), std::string::npos);
    EXPECT_EQ(mode_of(bundle_.config_path("2")), 0600u);

    // A second identical write changes no file.
    auto before = fs::last_write_time(bundle_.config_path("2"));
    run = bundle_.run_client({set_message(c, c2), "recv"});
    EXPECT_EQ(run.lines().back(), "R {\"t\":\"SyncConfig\",\"c\":null}");
    // The repeated write is still acknowledged, but the untouched time shows that equal content is
    // not written to disk again.
    EXPECT_EQ(fs::last_write_time(bundle_.config_path("2")), before);

    // Two messages back to back on one connection are both answered, in order.
    run = bundle_.run_client({query(), query(), "recv", "recv"});
    lines = run.lines();
    // Both queries go out before the first recv, so the replies are the third and fourth lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(reply_pair(lines[2]));
    EXPECT_TRUE(reply_pair(lines[3]));
}

TEST_F(ServiceTest, OtherMessagesAreRejectedWithTheirDiscriminant) {
    start_serving();
    struct Case {
        std::string frame;
        std::string kind;
    };
    // These frames are well formed but are not SyncConfig messages. Each ends its connection
    // without a reply, whether it is written as an object or in the array form.
    for (const Case& c :
         std::vector<Case>{{"{\"t\":\"Close\"}", "Discriminant(7)"},
                           {"{\"t\":\"Options\",\"c\":null}", "Discriminant(11)"},
                           {"[\"Deployed\",null]", "Discriminant(22)"},
                           {"{\"t\":\"TestRendezvousServer\"}", "Discriminant(21)"}}) {
        auto run = bundle_.run_client({"send:" + c.frame, "recv"});
        EXPECT_EQ(run.lines().back(), "EOF") << c.frame;
        EXPECT_TRUE(bundle_.wait_for_log("WARN [src/ipc/serve.cpp:")) << c.frame;
        // Each case has its own discriminant, so this line cannot be one left in the log by an
        // earlier case. The match on the source file above could be.
        EXPECT_TRUE(
            bundle_.wait_for_log("] Rejected non-sync data on protected _service IPC channel: "
                                 "postfix=_service, data_kind=" +
                                 c.kind + ", peer_uid=Some(0)\n"))
            << bundle_.log_text();
    }
    EXPECT_TRUE(bundle_.alive(pid_));
    EXPECT_TRUE(bundle_.wait_until_serving());
}

TEST_F(ServiceTest, UnreadableFramesEndTheConnectionAndNothingElse) {
    start_serving();
    struct Case {
        std::string name;
        std::vector<std::string> actions;
    };
    // The first two scripts send a valid query after the bad frame. It must stay unanswered, since
    // the connection ends at the first frame that cannot be read.
    const std::vector<Case> cases{
        {"lower-case name", {"send:{\"t\":\"close\"}", query(), "recv_all"}},
        {"not JSON", {"send:hello", query(), "recv_all"}},
        {"trailing characters", {"send:{\"t\":\"SyncConfig\"}x", "recv_all"}},
        {"invalid UTF-8", {"raw:0cffffff", "recv_all"}},
        {"empty frame", {"raw:00", "recv_all"}},
        {"half header", {"raw:01", "sleep:300", "close"}},
        {"half payload", {"raw:4c7b22", "sleep:300", "close"}},
        {"huge announced length", {"raw:fbffffff7b", "sleep:300", "close"}},
        {"deep nesting", {"send:" + std::string(200, '[') + std::string(200, ']'), "recv_all"}},
    };
    for (const auto& c : cases) {
        auto run = bundle_.run_client(c.actions);
        // Scripts that end with "close" have no reply to look at; for those the log line and the
        // query after the loop are the evidence.
        if (c.actions.back() == "recv_all") {
            // The service closes with the client's later frame still unread, so the kernel may
            // turn the close into a reset; either way nothing is answered.
            EXPECT_THAT(run.lines().back(), ::testing::AnyOf("EOF", "ERR Connection reset by peer"))
                << c.name << run.out;
        }
    }
    // This wording belongs to a stream that ended in the middle of a frame.
    EXPECT_TRUE(
        bundle_.wait_for_log("] ipc '_service' connection closed: bytes remaining on stream\n"))
        << bundle_.log_text();
    EXPECT_TRUE(bundle_.wait_until_serving());
    auto after = bundle_.run_client({query(), "recv"});
    EXPECT_TRUE(reply_pair(after.lines().back()));
    // The rejection line is kept for messages that were read and then turned down, so unreadable
    // frames must not produce it.
    EXPECT_EQ(bundle_.log_text().find("Rejected non-sync"), std::string::npos);
}

TEST_F(ServiceTest, PeerClosingAtOnceLeavesOnlyTheTraceLine) {
    start_serving();
    // The peer stays until it has been admitted: one that is gone by then cannot be checked.
    bundle_.run_client({"sleep:300", "close"});
    // The stream ends between two frames here, so the wording differs from that for a frame cut
    // short.
    EXPECT_TRUE(bundle_.wait_for_log("TRACE [src/ipc/serve.cpp:"));
    EXPECT_TRUE(bundle_.wait_for_log("] ipc '_service' connection closed: reset by the peer\n"));
}

TEST_F(ServiceTest, PeersThatCloseWithRepliesUnreadAreReleased) {
    start_serving();
    // Counts the entries in the service's fd folder under /proc. The error_code forms keep a
    // change in the folder, or the end of the process, from throwing during the walk.
    auto open_descriptors = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    };
    // Taken before the peers connect, so a connection that is not released shows up as a higher
    // count.
    const std::size_t before = open_descriptors();
    // Each peer sends several requests at once and closes without reading an answer; it stays
    // until it has been admitted (one that is gone by then cannot be checked).
    std::vector<std::thread> peers;
    for (int p = 0; p < 20; ++p)
        peers.emplace_back([&] {
            bundle_.run_client(
                {query(), query(), query(), query(), query(), query(), "close", "linger:500"});
        });
    for (auto& t : peers) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The service closes its ends some time after the peers have gone, so the count is polled for
    // up to 10 seconds. A count below the starting one is fine too, as a connection from the
    // start-up may have been closed since.
    while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(open_descriptors(), before) << bundle_.log_text();
    EXPECT_TRUE(bundle_.wait_until_serving());
}

TEST_F(ServiceTest, RejectsPeersByExecutableAndByUser) {
    start_serving();
    // Two ways to be the wrong executable: the right name in another folder, and another name in
    // the product's own folder.
    const std::string elsewhere =
        bundle_.place_client(bundle_.root() + "/elsewhere/" + bundle_.app());
    const std::string renamed = bundle_.place_client(bundle_.macos_dir() + "/Other");
    // A refused peer is dropped unread: it sees the end of the stream or a reset.
    auto refused = [](const testing::ClientRun& run) {
        // A client that printed nothing counts as not refused, and the check for an empty list
        // keeps back() from being called on it.
        const std::string last = run.lines().empty() ? "" : run.lines().back();
        return last == "EOF" || last == "ERR Connection reset by peer";
    };
    for (const std::string& client : {elsewhere, renamed}) {
        auto run = bundle_.run_client({query(), "recv"}, client);
        EXPECT_TRUE(refused(run)) << client << run.out;
    }
    // The text stops where the process ID begins, since that number changes from run to run.
    EXPECT_TRUE(
        bundle_.wait_for_log("Rejected unauthorized connection on protected service-scoped IPC "
                             "channel due to executable mismatch: "
                             "postfix=_service, peer_pid=Some("));
    EXPECT_TRUE(bundle_.wait_for_log(
        "err=Peer executable path mismatch on ipc channel '_service': peer_pid="));
    EXPECT_TRUE(bundle_.wait_for_log("peer_exe='" + elsewhere + "', current_exe='" +
                                     bundle_.service_path() + "'"));

    auto dropped = bundle_.run_client({"setuid:4242", query(), "recv"});
    // This client runs from the default path, so the user alone is at fault: 4242 is neither root
    // nor the active user, who is still 0 at this point.
    EXPECT_TRUE(refused(dropped)) << dropped.out;
    EXPECT_TRUE(bundle_.wait_for_log("WARN [src/ipc/auth/ipc_auth.cpp:"));
    EXPECT_TRUE(
        bundle_.wait_for_log("] Rejected unauthorized connection on protected service-scoped IPC "
                             "channel: postfix=_service, "
                             "peer_uid=Some(4242), active_uid=Some(0)\n"));

    // The console user running the product's executable is served; the case of the name does not
    // matter.
    bundle_.set_console_owner(4242);
    // The user refused above is now the console owner and is served by the same running process,
    // so the owner is not fixed at start. The copy's name is in capitals to show that case is
    // ignored.
    const std::string shouting = bundle_.place_client(bundle_.macos_dir() + "/" + [&] {
        std::string upper = bundle_.app();
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char first.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return upper;
    }());
    auto console = bundle_.run_client({"setuid:4242", query(), "recv"}, shouting);
    EXPECT_TRUE(reply_pair(console.lines().back())) << console.out;
    EXPECT_TRUE(bundle_.alive(pid_));
}

TEST_F(ServiceTest, ExecutableCheckRejectionsAreLoggedOncePerInterval) {
    start_serving();
    const std::string foreign =
        bundle_.place_client(bundle_.root() + "/elsewhere/" + bundle_.app());
    const std::string line = "due to executable mismatch: postfix=_service";
    // Reads the log again on each call, because the count is compared before and after the
    // interval.
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(bundle_.log_text());
        for (std::string l; std::getline(in, l);)
            if (l.find(line) != std::string::npos) out.push_back(l);
        return out;
    };
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> peers;
    for (int i = 0; i < 10; ++i)
        peers.emplace_back([&] { bundle_.run_client({query(), "recv"}, foreign); });
    for (auto& t : peers) t.join();
    const auto burst_end = std::chrono::steady_clock::now();
    // A slow burst could run past the logging interval and rightly produce a second line, so the
    // count of one would prove nothing. Four seconds leaves a margin below the wait of 5200
    // milliseconds used further down.
    if (burst_end - begun > std::chrono::seconds(4)) GTEST_SKIP() << "the burst took too long";
    EXPECT_TRUE(bundle_.wait_for_log(line));
    // Ten rejections give one line; the other nine are counted but not written.
    EXPECT_EQ(lines().size(), 1u) << bundle_.log_text();

    // Once the interval has passed, the next rejection is logged with the count it stands for.
    std::this_thread::sleep_until(burst_end + std::chrono::milliseconds(5200));
    bundle_.run_client({query(), "recv"}, foreign);
    // The nine held back plus this new one make the ten in the line.
    EXPECT_TRUE(bundle_.wait_for_log(" (x10)\n")) << bundle_.log_text();
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(ServiceTest, SecondInstanceFailsBesideALiveServer) {
    start_serving();
    // Started from the same bundle, so it meets the socket path that the first one is still
    // serving.
    pid_t second = bundle_.start();
    auto status = bundle_.wait_exit(second);
    ASSERT_TRUE(status);
    // The failure to bind is reported in the log and not through the exit status, which stays 0.
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(bundle_.wait_for_log("] Failed to start ipc_service server at path " +
                                     bundle_.socket_path() +
                                     ": Address already in use (os error 98)\n"));
    EXPECT_TRUE(bundle_.wait_for_log(
        "] Failed to start ipc_service: Address already in use (os error 98)\n"));
    // The failed start must not overwrite the pid file, which still has to name the process that
    // serves.
    EXPECT_EQ(read_file(bundle_.socket_path() + ".pid"), std::to_string(pid_));
    EXPECT_TRUE(bundle_.wait_until_serving());
}

TEST_F(ServiceTest, StaleSocketAndPidFileAreReplaced) {
    // The folder gets the mode the service itself uses, so just the leftover files in it are out
    // of order.
    fs::create_directories(bundle_.ipc_dir());
    ::chmod(bundle_.ipc_dir().c_str(), 0711);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the last byte stays zero from the
    // initialization, so the path is always terminated.
    std::strncpy(addr.sun_path, bundle_.socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: nobody answers there
    // The socket file outlives the closed descriptor, and a pid file naming another process
    // completes the picture of a service that ended without cleaning up.
    std::ofstream(bundle_.socket_path() + ".pid") << "1\n";
    start_serving();
    EXPECT_EQ(read_file(bundle_.socket_path() + ".pid"), std::to_string(pid_));
}

TEST_F(ServiceTest, ParentThatIsASymbolicLinkStopsTheStart) {
    const std::string target = bundle_.root() + "/planted";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    // Carries the name of the socket inside the link's target, so a clean-up that went through the
    // link would delete or replace it.
    std::ofstream(target + "/ipc_service") << "keep";
    fs::create_directory_symlink(target, bundle_.ipc_dir());
    pid_t pid = bundle_.start();
    auto status = bundle_.wait_exit(pid);
    ASSERT_TRUE(status);
    // As with a second instance, the refused start ends with status 0 and the log gives the
    // reason.
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(
        bundle_.wait_for_log("] Failed to start ipc_service: failed to open ipc parent dir "
                             "(no-follow): postfix=_service, parent=" +
                             bundle_.ipc_dir() + ", err=Not a directory (os error 20)\n"))
        << bundle_.log_text();
    // Content and mode of the target are as before, so the service neither scrubbed nor secured
    // the folder behind the link.
    EXPECT_EQ(read_file(target + "/ipc_service"), "keep");
    EXPECT_EQ(mode_of(target), 0755u);
    // This removes the link itself and leaves the folder it points to.
    fs::remove(bundle_.ipc_dir());
}

TEST_F(ServiceTest, WideOrForeignParentIsResecuredAndScrubbed) {
    // The two rounds separate the reasons: first a folder with the right owner but mode 0755, then
    // one with mode 0711 but owned by 4242. Either one alone must lead to the repair.
    for (bool foreign : {false, true}) {
        fs::remove_all(bundle_.ipc_dir());
        fs::create_directories(bundle_.ipc_dir());
        ::chmod(bundle_.ipc_dir().c_str(), foreign ? 0711 : 0755);
        if (foreign) {
            ASSERT_EQ(::chown(bundle_.ipc_dir().c_str(), 4242, 4242), 0);
        }
        std::ofstream(bundle_.socket_path()) << "planted";
        const std::string outside = bundle_.root() + "/outside";
        std::ofstream(outside) << "keep";
        // The link would lead a careless write of the pid file to a file outside the folder. Since
        // this folder is scrubbed, the link is replaced by a real file and its target keeps its
        // content.
        fs::create_symlink(outside, bundle_.socket_path() + ".pid");
        start_serving();
        EXPECT_EQ(mode_of(bundle_.ipc_dir()), 0711u);
        EXPECT_EQ(owner_of(bundle_.ipc_dir()), 0u);
        EXPECT_EQ(read_file(bundle_.socket_path() + ".pid"), std::to_string(pid_));
        EXPECT_FALSE(fs::is_symlink(bundle_.socket_path() + ".pid"));
        EXPECT_EQ(read_file(outside), "keep");
        // The service must be gone before the next round deletes the folder and starts another one
        // at the same path.
        bundle_.stop(pid_);
    }
}

// The customary number of the unprivileged user "nobody" on Linux.
constexpr uid_t kNobody = 65534;

// An unprivileged user's listener inside a socket folder it made world-writable, answering
// every request with records of its own, as the service would.
class Impostor {
  public:
    // Returns once the child is listening or has failed, so a test can check listening() straight
    // away and then start the service against a folder that is already occupied.
    Impostor(const std::string& dir, const std::string& socket_path) {
        zel_common::config::Config2 fake;
        fake.rendezvous_server = "impostor.example.test:21116";
        // The reply is encoded before the fork, so the child needs nothing but system calls to
        // serve it.
        zel_common::Bytes frame;
        (void)zel_common::FrameCodec().encode(
            ipc::write_data(ipc::Data(ipc::msg::SyncConfig{ipc::SyncConfigPair{{}, fake}})), frame);
        // The pipe reports readiness: the child writes one byte after listen has succeeded. If it
        // exits earlier, its end closes and the parent reads 0 bytes, which leaves listening()
        // false.
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The group is changed first, because once the user is dropped the process has no
            // right to change it. The umask is then cleared so that the folder really gets mode
            // 0777.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
            ::umask(0);
            ::mkdir(dir.c_str(), 0777);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 16) != 0)
                ::_exit(1);
            (void)::write(ready[1], "y", 1);
            // Serves until it is killed, and sends the same frame for whatever it reads, so each
            // client that connects gets an answer that looks valid.
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                char buf[4096];
                if (c >= 0 && ::read(c, buf, sizeof buf) > 0)
                    (void)::write(c, frame.data(), frame.size());
                ::close(c);
            }
        }
        ::close(ready[1]);
        // The parent has closed its own write end by now; with it open, the read would wait
        // forever for a child that had failed.
        char byte = 0;
        listening_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // The child's loop has no end, so it is killed, then waited for so that no zombie remains.
    ~Impostor() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool listening() const { return listening_; }
    // Signal 0 delivers nothing; the call just tells whether the process exists.
    bool alive() const { return ::kill(pid_, 0) == 0; }

  private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

TEST_F(ServiceTest, FolderPreparedByAnotherUserIsEmptiedBeforeTheBind) {
    Impostor impostor(bundle_.ipc_dir(), bundle_.socket_path());
    ASSERT_TRUE(impostor.listening());
    // Confirms the starting point: without a folder owned by the other user the rest would prove
    // nothing.
    ASSERT_EQ(owner_of(bundle_.ipc_dir()), kNobody);
    pid_ = bundle_.start();
    // The impostor answers too, so wait for the service's own word.
    ASSERT_TRUE(bundle_.wait_for_log("Started protected ipc service server")) << bundle_.log_text();
    EXPECT_TRUE(bundle_.alive(pid_));
    // The impostor is still running, so the service got the path by replacing the socket file and
    // not because its rival had gone away.
    EXPECT_TRUE(impostor.alive());
    EXPECT_EQ(owner_of(bundle_.ipc_dir()), 0u);
    EXPECT_EQ(mode_of(bundle_.ipc_dir()), 0711u);
    EXPECT_EQ(owner_of(bundle_.socket_path()), 0u);
    EXPECT_EQ(read_file(bundle_.socket_path() + ".pid"), std::to_string(pid_));
    auto run = bundle_.run_client({query(), "recv"});
    auto pair = reply_pair(run.lines().back());
    ASSERT_TRUE(pair) << run.out;
    // A valid reply alone is not enough, as the impostor sends one too; the server name shows who
    // answered.
    EXPECT_NE(pair->second.rendezvous_server, "impostor.example.test:21116");
}

TEST_F(ServiceTest, NonEmptyFoldersNamedLikeTheEndpointFilesAreRemovedWithoutFollowingLinks) {
    const std::string outside = bundle_.root() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/precious") << "keep";
    const std::string dir = bundle_.ipc_dir();
    // Folders stand where the socket and the pid file belong. They have content, so neither unlink
    // nor a plain rmdir can clear them and the service has to work through the tree.
    fs::create_directories(dir + "/ipc_service/inner/deeper");
    std::ofstream(dir + "/ipc_service/inner/deeper/file") << "x";
    // Links to a file and to a folder outside, at different depths. Removing the tree must delete
    // the links and leave what they point to.
    fs::create_symlink(outside + "/precious", dir + "/ipc_service/inner/to-file");
    fs::create_directory_symlink(outside, dir + "/ipc_service/to-dir");
    fs::create_directories(dir + "/ipc_service.pid/x");
    fs::create_directory_symlink(outside, dir + "/elsewhere");
    // The iterator does not enter linked folders by default, and lchown changes the link itself,
    // so the folder outside stays with its owner. The checks at the end depend on that.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        ::lchown(entry.path().c_str(), kNobody, kNobody);
    ::chown(dir.c_str(), kNobody, kNobody);
    ::chmod(dir.c_str(), 0777);
    start_serving();
    EXPECT_TRUE(fs::is_socket(bundle_.socket_path()));
    EXPECT_EQ(read_file(bundle_.socket_path() + ".pid"), std::to_string(pid_));
    // symlink_status looks at the link; a plain exists() would follow it and could not tell
    // whether the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/elsewhere")));
    EXPECT_EQ(read_file(outside + "/precious"), "keep");
    EXPECT_EQ(owner_of(outside), 0u);
    EXPECT_EQ(mode_of(outside), 0755u);
}

TEST_F(ServiceTest, PidFileThatIsALinkIsNeverFollowed) {
    fs::create_directories(bundle_.ipc_dir());
    ::chmod(bundle_.ipc_dir().c_str(), 0711);
    // The folder is in order here, so it is not scrubbed and the link is still in place when the
    // pid file is written.
    const std::string outside = bundle_.root() + "/outside";
    std::ofstream(outside) << "4242";
    fs::create_symlink(outside, bundle_.socket_path() + ".pid");
    start_serving();
    EXPECT_TRUE(bundle_.wait_for_log("WARN [src/ipc/fs/ipc_fs.cpp:"));
    // Opening without following links fails on the link with error 40. The service logs that and
    // keeps serving, just without a pid file of its own.
    EXPECT_TRUE(bundle_.wait_for_log(
        "] Failed to write pid file for postfix '_service', path='" + bundle_.socket_path() +
        ".pid', err=failed to open pid file with no-follow '" + bundle_.socket_path() +
        ".pid': Too many levels of symbolic links (os error 40)\n"));
    EXPECT_EQ(read_file(outside), "4242");
}

TEST_F(ServiceTest, TemporariesLeftByKilledWritersAreRemovedAtStart) {
    // A child that has ended and been waited for supplies a process ID that no longer belongs to a
    // running process.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dir = fs::path(bundle_.config_path("")).parent_path().string();
    fs::create_directories(dir);
    const std::string leftover =
        dir + "/" + bundle_.app() + "." + std::to_string(gone) + "_ThreadId(1)_1767225600";
    // Carries the ID of this test, which is alive, so the file counts as a write still going on
    // and must be kept.
    const std::string in_progress =
        dir + "/" + bundle_.app() + "2." + std::to_string(::getpid()) + "_ThreadId(2)_1767225601";
    for (const auto& path : {leftover, in_progress}) {
        std::ofstream(path) << "key_pair = [[1, 2, 3], [4]]\n";
        ::chmod(path.c_str(), 0600);
    }
    start_serving();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(in_progress));
    EXPECT_TRUE(bundle_.wait_for_log(
        "] Removed a configuration file left by an interrupted write: " + leftover + "\n"));
}

TEST_F(ServiceTest, GuardRaisesRestartRequestsAfterTheReply) {
    start_serving();
    auto c = sample_config();
    auto c2 = sample_config2();
    // This first write already differs from what the service holds in the server list and the
    // serial, so it accounts for one of the two server restarts counted below.
    c2.options["rendezvous-servers"] = "rs-a.example.test,rs-b.example.test";
    bundle_.run_client({set_message(c, c2), "recv"});
    c2.options["disable-udp"] = "N";
    c2.options["audio-input"] = "Mic 2";
    c2.options["voice-call-input"] = "Headset";
    auto run = bundle_.run_client({set_message(c, c2), "recv"});
    EXPECT_EQ(run.lines().back(), "R {\"t\":\"SyncConfig\",\"c\":null}");
    // The requests are raised after the reply, so the log is waited for; having the reply does not
    // mean that the lines are there yet.
    EXPECT_TRUE(bundle_.wait_for_log("] server restart\n"));
    EXPECT_TRUE(bundle_.wait_for_log("] restart the audio service, freezing now...\n"));
    auto count = [](const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        // Each search starts one character after the last hit, and npos ends the loop.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    // The first write changed the server list (serial 4), the second disable-udp.
    const std::string log = bundle_.log_text();
    EXPECT_EQ(count(log, "] server restart\n"), 2u) << log;
    EXPECT_EQ(count(log, "] restart the audio service, freezing now...\n"), 2u)
        << "audio-input and voice-call-input each restart the audio service";

    // Nothing watched changes: no further line.
    c2.options["unwatched"] = "x";
    // The option is new, so the pair does change and is stored, but no restart depends on it. The
    // query that follows adds one more round trip before the log is read, and the totals must
    // still be 2.
    bundle_.run_client({set_message(c, c2), "recv"});
    bundle_.run_client({query(), "recv"});
    const std::string later = bundle_.log_text();
    EXPECT_EQ(count(later, "] server restart\n"), 2u);
    EXPECT_EQ(count(later, "restart the audio service"), 2u);
}

}  // namespace
}  // namespace lumavane
