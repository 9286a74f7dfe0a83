/*
 * Picks the rendezvous servers from stored settings and keeps the process's one-time password. The
 * single-server lookup falls back to the head of the list lookup, and both try the custom option
 * first. The password is held in memory, made on first request and kept under one lock until a
 * refresh replaces it.
 */
#include "ipc/config_seam.hpp"

#include <sodium.h>

#include <mutex>

#include "zel_common/config/config2.hpp"
#include "zel_common/config/options.hpp"

namespace lumavane::ipc::config_seam {

namespace cfg = zel_common::config;
using cfg::Config;
using cfg::Config2;

namespace {
constexpr const char* kDefaultRendezvousHost = "rs-ny.lumavane.com";
}

std::vector<std::string> rendezvous_servers() {
    if (auto custom = Config::option("custom-rendezvous-server"); !custom.empty()) return {custom};
    if (Config::serial() > 3) {
        std::vector<std::string> out;
        const std::string list = Config::option("rendezvous-servers");
        std::size_t start = 0;
        // The `<=` gives an empty list or a trailing comma one last empty entry, which the dot
        // test drops: "a.b,local," yields just "a.b".
        while (start <= list.size()) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            std::string entry = list.substr(start, comma - start);
            if (entry.find('.') != std::string::npos) out.push_back(std::move(entry));
            start = comma + 1;
        }
        return out;
    }
    return {kDefaultRendezvousHost};
}

std::string rendezvous_server() {
    std::string server = Config::option("custom-rendezvous-server");
    if (server.empty()) server = Config2::get().rendezvous_server;
    if (server.empty()) {
        auto list = rendezvous_servers();
        server = list.empty() ? std::string() : list.front();
    }
    if (server.find(':') == std::string::npos) server += ":21116";
    return server;
}

namespace {
std::mutex g_otp_lock;
std::string g_otp;

std::string fresh_password() {
    static const char* alphabet = "abcdefghijkmnopqrstuvwxyz23456789";
    std::string out;
    // 33 is the alphabet's length (25 letters, 8 digits) and an exclusive bound, giving indices 0
    // to 32; change both together.
    for (int i = 0; i < 6; ++i) out += alphabet[::randombytes_uniform(33)];
    return out;
}
}  // namespace

std::string one_time_password() {
    std::lock_guard guard(g_otp_lock);
    // Empty means not made yet.
    if (g_otp.empty()) g_otp = fresh_password();
    return g_otp;
}

void refresh_one_time_password() {
    std::lock_guard guard(g_otp_lock);
    g_otp = fresh_password();
}

}  // namespace lumavane::ipc::config_seam
