// Readers and writers of both stores, and a first key-pair request that hands its write to a
// background thread, run together without deadlock and leave files matching memory.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/local_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/config/trusted_devices.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

using ConcurrencyTest = ConfigTest;

TEST_F(ConcurrencyTest, StoresUnderLoadFinishAndFilesMatchMemory) {
    set_uuid(std::nullopt);  // sealing then goes through the key pair, the deepest lock path
    // The load runs in its own task so that the test thread can put a time limit on it.
    auto run = std::async(std::launch::async, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is copied because the loop goes on changing it while the threads run.
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i) {
                    // Each thread writes its own key, k0 to k3, while all four read k0, so that
                    // key is read and written at once.
                    Config::put_option("k" + std::to_string(t), std::to_string(i));
                    (void)Config::option("k0");
                    // No lock spans the get and the put, so a change another thread makes in
                    // between can be overwritten by this older copy.
                    Config c = Config::get();
                    c.key_confirmed = (i % 2) == 0;
                    Config::put(c);
                    // Asked for partway through, once per thread, so the request meets other
                    // threads that are busy writing.
                    if (i == 10) (void)Config::get_key_pair();
                    Config2 r = Config2::get();
                    // Gives each write its own value, such as 3049 for the last one of thread 3.
                    r.unlock_pin = std::to_string(t * 1000 + i);
                    Config2::put(r);
                }
            });
        }
        for (auto& th : threads) th.join();
        // Joining the threads is not enough: the background key-pair write may still be running,
        // and the file comparisons below would race with it.
        wait_for_key_pair_writers();
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fputs("configuration stores deadlocked\n", stderr);
        std::abort();  // the future would wait forever
    }
    Config2 mem = Config2::get();
    // Whole-record puts race with option puts by design (last writer wins); the file must
    // still be the last state memory held.
    EXPECT_EQ(Config2::load().options, mem.options);
    // The file holds the PIN in encrypted form while memory holds plain text, so the loaded value
    // is decrypted before comparing.
    EXPECT_EQ(password_security::decrypt_stored_text(Config2::load().unlock_pin).text,
              mem.unlock_pin);
    EXPECT_EQ(Config::load().key_pair, Config::get().key_pair);
    EXPECT_EQ(Config::load().key_confirmed, Config::get().key_confirmed);
}

// Every path that holds two store locks at once (password -> options record -> device cache,
// options record -> latency table, local settings -> local option maps) against the others.
TEST_F(ConcurrencyTest, PasswordDevicesLatencyAndLocalOptionsTogether) {
    auto run = std::async(std::launch::async, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 25; ++i) {
                    std::string n = std::to_string(t * 100 + i);
                    // For equal i the four threads take four different branches, and each moves to
                    // the next branch on its next step: at i = 1, threads 0 to 3 take cases 1, 2,
                    // 3 and 0.
                    switch ((t + i) % 4) {
                        case 0:
                            Config::put_permanent_password("pw" + n);
                            (void)Config::has_permanent_password();
                            break;
                        case 1:
                            // Replaces the list with a single device whose two-byte id is made of
                            // t and i.
                            Config::put_trusted_devices(
                                {TrustedDevice{{std::uint8_t(t), std::uint8_t(i)},
                                               trusted_devices_now_ms(),
                                               n,
                                               "name",
                                               "p"}});
                            // This one-byte id belongs to none of the devices stored here, since
                            // their ids have two bytes.
                            Config::remove_trusted_devices({{std::uint8_t(t)}});
                            (void)Config::trusted_devices_json();
                            {
                                // A whole record bringing another list, as a sync does.
                                Config2 r = Config2::get();
                                // The record keeps its device list as encrypted text, so the new
                                // list is serialised and encrypted before it goes in.
                                r.trusted_devices = password_security::encrypt_stored_text(
                                    serialize_trusted_devices(
                                        {TrustedDevice{{9, std::uint8_t(i)},
                                                       trusted_devices_now_ms(),
                                                       n,
                                                       "s",
                                                       "p"}}),
                                    kTrustedDevicesJsonLimit);
                                // Changes the devices through the options record instead of the
                                // device calls, so the device cache has to follow this route as
                                // well.
                                Config2::put(r);
                            }
                            break;
                        case 2:
                            // Adding 1 keeps the latency between 1 and 25, never zero; each thread
                            // reports for its own host.
                            Config::record_latency("s" + std::to_string(t) + ".example", i + 1);
                            (void)online_state();
                            (void)Config::rendezvous_server();
                            // Writes to the same options record that the device branch replaces as
                            // a whole.
                            Config::put_unlock_pin(n);
                            break;
                        default:
                            // Local settings are a store of their own, so this branch takes
                            // different locks from the other three.
                            LocalSettings::put_option("k" + std::to_string(t), n);
                            (void)get_local_option_with_default("enable-udp-punch");
                            (void)Config::get_salt();
                            refresh_one_time_password();
                            break;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fputs("configuration stores deadlocked\n", stderr);
        // The future of std::async waits for its task when destroyed, so a plain test failure
        // would hang here instead of ending the run.
        std::abort();
    }
    // Which thread wrote last is not fixed, so the checks from here on compare file with memory
    // and expect no particular value.
    EXPECT_EQ(Config::load().password, Config::get().password);
    EXPECT_EQ(Config::load().salt, Config::get().salt);
    // The right-hand side comes from the device calls, so a cache left behind by a whole-record
    // put would differ from the decrypted file.
    EXPECT_EQ(password_security::decrypt_stored_text(Config2::load().trusted_devices).text,
              Config::trusted_devices_json());
    EXPECT_EQ(Config2::load().rendezvous_server, Config2::get().rendezvous_server);
    // Compares the local settings as one record, so a difference in a single field fails the test.
    EXPECT_EQ(LocalSettings::load(), LOCAL_SETTINGS_STORE.copy());
}

}  // namespace
}  // namespace zel_common::config::testing
