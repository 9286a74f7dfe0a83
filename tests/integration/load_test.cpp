// Many product peers querying and storing at once while hostile peers send garbage, half
// frames and refused identities: every legitimate request is answered, the stored files hold a
// whole write, and the service goes on serving.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/data.hpp"
#include "support/service_fixture.hpp"

namespace lumavane {
namespace {

using testing::ServiceBundle;

// Together the clients send 100 * 50 = 5000 requests, half of them writes. The hostile rounds are
// an upper limit per thread, which stops sooner once the clients are done.
constexpr int kClients = 100;
constexpr int kRequestsEach = 50;
constexpr int kHostileRounds = 150;

// The "writer" option names the client and the request, 3-8 for instance, so a stored record can
// be traced to the one write that made it. The checks rebuild the same value to compare with.
zel_common::config::Config2 written(int client, int i) {
    zel_common::config::Config2 c2;
    c2.rendezvous_server = "rs.example.test";
    c2.options = {{"writer", std::to_string(client) + "-" + std::to_string(i)}};
    return c2;
}

std::string set_line(int client, int i) {
    zel_common::config::Config c;
    c.id = "load-test-id";
    return "send:" + ipc::write_data(ipc::Data(
                         ipc::msg::SyncConfig{ipc::SyncConfigPair{c, written(client, i)}}));
}

TEST(ServiceLoadTest, EveryLegitimateRequestIsAnsweredUnderAbuse) {
    ServiceBundle bundle;
    bundle.start();
    ASSERT_TRUE(bundle.wait_until_serving());
    // The same message type serves both ways: without a pair it asks for the stored one, with a
    // pair it stores it.
    const std::string query = "send:" + ipc::write_data(ipc::Data(ipc::msg::SyncConfig{}));
    const std::string elsewhere = bundle.place_client(bundle.root() + "/elsewhere/" + bundle.app());

    std::atomic<bool> legit_done{false};
    std::atomic<int> hostile_runs{0};
    std::vector<std::thread> hostile;
    // Each inner list is the script of one client, run again and again by a thread of its own. The
    // last one sends a valid query, but as another user.
    const std::vector<std::vector<std::string>> abuse{
        {"raw:ffffffff0102030405", "close"}, {"raw:4c7b2274223a", "close"},
        {"send:{\"t\":\"Close\"}", "recv"},  {"send:" + std::string(300, '{'), "recv"},
        {"setuid:4242", query, "recv"},
    };
    // The extra thread sends a valid query from a copy of the client in another folder, so it is
    // the executable's path that gets it refused.
    for (std::size_t h = 0; h < abuse.size() + 1; ++h) {
        hostile.emplace_back([&, h] {
            for (int round = 0; round < kHostileRounds && !legit_done; ++round) {
                if (h == abuse.size()) {
                    bundle.run_client({query, "recv"}, elsewhere);
                } else {
                    bundle.run_client(abuse[h]);
                }
                ++hostile_runs;
            }
        });
    }

    // Sized before the threads start and not resized while they run; each thread writes just its
    // own slot, so no lock is needed.
    std::vector<std::string> outputs(kClients);
    std::vector<std::thread> legit;
    for (int c = 0; c < kClients; ++c) {
        legit.emplace_back([&, c] {
            std::string script;
            for (int i = 0; i < kRequestsEach; ++i) {
                // Even requests store and odd ones query, each followed by its own recv, so the
                // position of a reply tells which kind it must be.
                script += (i % 2 == 0 ? set_line(c, i) : query) + "\nrecv\n";
            }
            // The script goes in through standard input, and with sends kept quiet each output
            // line stands for one reply.
            outputs[c] = bundle.run_client({"--quiet-sends", "-"}, {}, script).out;
        });
    }
    for (auto& t : legit) t.join();
    // The flag is raised after the clients have been joined, so the hostile threads are not told
    // to stop while a request is still waiting.
    legit_done = true;
    for (auto& t : hostile) t.join();
    EXPECT_GT(hostile_runs.load(), 0);

    // Holds each pair the storm could have stored: 100 clients times the 25 even requests. A reply
    // that matches none of them would be a mixture of two writes.
    std::vector<zel_common::config::Config2> all_writes;
    for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kRequestsEach; i += 2) all_writes.push_back(written(c, i));
    for (int c = 0; c < kClients; ++c) {
        std::istringstream in(outputs[c]);
        std::string line;
        int answered = 0;
        while (std::getline(in, line)) {
            // The message is built just on failure. It leaves out trace and debug lines and keeps
            // the last 6000 characters of the log, where the cause is most likely to be.
            ASSERT_EQ(line.rfind("R ", 0), 0u)
                << "client " << c << ": " << line << "\n"
                << [&] {
                       std::string log = bundle.log_text(), out;
                       std::istringstream lines(log);
                       for (std::string l; std::getline(lines, l);)
                           if (l.find("TRACE") == std::string::npos &&
                               l.find("DEBUG") == std::string::npos)
                               out += l + "\n";
                       return out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
                   }();
            if (answered % 2 == 0) {
                EXPECT_EQ(line, "R {\"t\":\"SyncConfig\",\"c\":null}");
            } else {
                auto data = ipc::read_data(line.substr(2));
                // A client stores before its first query, so a reply without a pair is wrong here
                // whatever the other clients do.
                ASSERT_TRUE(data && data->sync_config() && data->sync_config()->has_value())
                    << line;
                // Every answer holds one whole write, never a mixture.
                EXPECT_NE(
                    std::find(all_writes.begin(), all_writes.end(), (*data->sync_config())->second),
                    all_writes.end())
                    << line;
            }
            ++answered;
        }
        EXPECT_EQ(answered, kRequestsEach) << "client " << c;
    }

    // Reads the file anew on each call, because the last write below changes it between two
    // checks.
    auto file_text = [&] {
        std::ifstream file(bundle.config_path("2"));
        std::stringstream ss;
        ss << file.rdbuf();
        return ss.str();
    };
    // What the service holds after the storm is one whole write, and the file holds the same.
    auto now = bundle.run_client({query, "recv"}, {}, {});
    // This run does not silence its sends, so the reply is taken as the last line of the output.
    auto held = ipc::read_data(now.lines().back().substr(2));
    ASSERT_TRUE(held && held->sync_config() && held->sync_config()->has_value()) << now.out;
    const std::string writer = (*held->sync_config())->second.options.at("writer");
    // The quotes are part of the search; without them 1-2 would also be found inside 11-20.
    EXPECT_NE(file_text().find("\"" + writer + "\""), std::string::npos) << writer << "\n"
                                                                         << file_text();

    // The stored pair is the last one written, in memory and on disk.
    auto last = bundle.run_client({"--quiet-sends", set_line(7777, 1), "recv", query, "recv"});
    auto lines = last.lines();
    ASSERT_EQ(lines.size(), 2u) << last.out;
    auto data = ipc::read_data(lines[1].substr(2));
    ASSERT_TRUE(data && data->sync_config() && data->sync_config()->has_value());
    // Client 7777 lies outside the 0 to 99 of the storm, so this value can come from the write
    // just made and from no earlier one.
    EXPECT_EQ((*data->sync_config())->second, written(7777, 1));
    EXPECT_NE(file_text().find("\"7777-1\""), std::string::npos) << file_text();
    EXPECT_TRUE(bundle.wait_until_serving());
}

}  // namespace
}  // namespace lumavane
