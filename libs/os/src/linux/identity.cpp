/*
 * Answers who and where the process is: machine id, host name, network hardware addresses and user
 * accounts. The machine, host and address queries look in g_override first and ask the system only
 * for a fact that is not set there. The user lookups go straight to the passwd database.
 */
#include "os/identity.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "base/process_store.hpp"
#include "base/utf8.hpp"

namespace os {
namespace {

constinit base::ProcessStore<IdentityOverride> g_override;

// Trailing blanks are trimmed, and a line with nothing left counts as missing, so that
// machine_uuid moves on to its next source.
std::optional<std::string> read_first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

// Copies the strings, because the passwd fields point into the caller's buffer, which is gone once
// the lookup returns. A null entry means the search worked but found nobody.
std::optional<PasswdEntry> from_passwd(const passwd* pw) {
    if (!pw) return std::nullopt;
    PasswdEntry e;
    e.name = pw->pw_name ? pw->pw_name : "";
    e.uid = pw->pw_uid;
    e.gid = pw->pw_gid;
    e.home = pw->pw_dir ? pw->pw_dir : "";
    e.shell = pw->pw_shell ? pw->pw_shell : "";
    return e;
}

std::vector<char> passwd_buffer() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no size, hence the fallback. An entry too big for
    // the buffer makes the lookup return no value.
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

}  // namespace

std::optional<std::string> machine_uuid() {
    if (auto v = g_override.read([](const IdentityOverride& o) { return o.machine_uuid; }))
        return v;
    if (auto v = read_first_line("/sys/class/dmi/id/product_uuid")) return v;
    return read_first_line("/etc/machine-id");
}

std::string host_name() {
    if (auto v = g_override.read([](const IdentityOverride& o) { return o.host_name; })) return *v;
    char buf[256] = {};
    // The last byte is held back so that the zeroed buffer stays terminated even if a long name is
    // cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::vector<MacAddress> mac_addresses() {
    if (auto v = g_override.read([](const IdentityOverride& o) { return o.mac_addresses; }))
        return *v;
    std::vector<MacAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface may have no address at all, and only AF_PACKET entries carry a hardware
        // address.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
        auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen != 6) continue;
        MacAddress mac;
        for (int i = 0; i < 6; ++i) mac[i] = ll->sll_addr[i];
        out.push_back(mac);
    }
    // The list belongs to this function after getifaddrs succeeds; the addresses were copied out
    // above.
    freeifaddrs(list);
    return out;
}

std::optional<MacAddress> primary_mac_address() {
    for (const auto& mac : mac_addresses()) {
        // One nonzero byte is enough. The loopback interface reports six zero bytes and is passed
        // over here.
        for (auto b : mac)
            if (b != 0) return mac;
    }
    return std::nullopt;
}

std::optional<PasswdEntry> user_by_uid(std::uint32_t uid) {
    auto buf = passwd_buffer();
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0) return std::nullopt;
    return from_passwd(result);
}

std::optional<PasswdEntry> user_by_name(std::string_view name) {
    auto buf = passwd_buffer();
    passwd pw{};
    passwd* result = nullptr;
    std::string n(name);
    if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &result) != 0) return std::nullopt;
    return from_passwd(result);
}

std::string current_user_name() {
    // The effective user counts, so a set-user-ID program gets the name of the user it acts as.
    auto entry = user_by_uid(static_cast<std::uint32_t>(::geteuid()));
    if (!entry || !base::is_valid_utf8(entry->name)) return "Unknown";
    std::string name = entry->name;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

void set_identity_override(IdentityOverride facts) {
    // Replaces the whole set: a fact left out of the new one goes back to the system's answer.
    g_override.write([&](IdentityOverride& o) { o = std::move(facts); });
}

void reset_identity_override() {
    g_override.write([](IdentityOverride& o) { o = {}; });
}

}  // namespace os
