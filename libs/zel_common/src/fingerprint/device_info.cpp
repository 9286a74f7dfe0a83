// The machine facts behind the fingerprint, gathered once per process.
#include <fmt/format.h>

#include <mutex>

#include "os/command.hpp"
#include "os/identity.hpp"
#include "os/sysinfo.hpp"
#include "os/tools.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/fingerprint.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common {
namespace {

// Gives the tool's output only when the command ran and printed valid UTF-8. The ten-second
// timeout bounds how long a stuck tool can hold up the fingerprint.
std::optional<std::string> run_tool(const char* macos_path, std::vector<std::string> args) {
    auto ran =
        os::run_command(os::tool_path(macos_path), args, {.timeout = std::chrono::seconds(10)});
    if (!ran || !zel_common::is_valid_utf8(ran->out)) return std::nullopt;
    return std::move(ran->out);
}

// Asks for the default route first, takes the interface name from it, then asks for that
// interface's hardware address. Either tool failing, or no MAC text in the second answer, gives
// nullopt.
std::optional<std::string> mac_from_tools() {
    auto route = run_tool("/sbin/route", {"-n", "get", "default"});
    if (!route) return std::nullopt;
    std::string iface;
    std::size_t pos = 0;
    bool found = false;
    while (pos <= route->size()) {
        auto end = route->find('\n', pos);
        std::string line =
            route->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("interface") != std::string::npos) {
            // Takes the last word of the line: from "  interface: en0 " the trailing blank is
            // skipped, the blank before "en0" is found, and "en0" remains.
            auto last = line.find_last_not_of(" \t");
            if (last != std::string::npos) {
                auto first = line.find_last_of(" \t", last);
                iface = line.substr(first == std::string::npos ? 0 : first + 1,
                                    last - (first == std::string::npos ? 0 : first + 1) + 1);
            }
            found = true;
            break;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    if (!found || iface.empty()) return std::nullopt;
    auto out = run_tool("/usr/sbin/networksetup", {"-getmacaddress", iface});
    if (!out) return std::nullopt;
    return find_mac_text(*out);
}

// The tool's text is returned with its letter case unchanged; the fallback writes capitals. Empty
// when neither source knows an address.
std::string mac_text() {
    if (auto mac = mac_from_tools()) return *mac;
    auto primary = os::primary_mac_address();
    if (!primary) return {};
    const auto& b = *primary;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4],
                       b[5]);
}

// The first 16 bytes, cut back to a whole UTF-8 character, padded with spaces to 16.
std::string padded_id(std::string id) {
    if (id.size() > 16) {
        // id[cut] is the first byte dropped. While it is a continuation byte, the cut would split
        // a character, so it moves back: 15 ASCII bytes followed by a two-byte character are cut
        // to 15 and then padded with one space.
        std::size_t cut = 16;
        while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
        id.resize(cut);
    }
    if (id.size() < 16) id.append(16 - id.size(), ' ');
    return id;
}

}  // namespace

DeviceInfo device_info() {
    DeviceInfo info;
    auto cpus = os::processors();
    info.cores = std::to_string(cpus.size());
    // With no processor listed, brand and speed_max keep the values DeviceInfo starts with.
    if (!cpus.empty()) {
        info.brand = cpus.front().brand;
        // Hertz become whole megahertz: 2400000000 gives "2400", an unknown frequency "0".
        info.speed_max = std::to_string(cpus.front().frequency_hz.value_or(0) / 1000000);
    }
    info.physical_cores = std::to_string(os::physical_cpu_count().value_or(1));
    info.id = padded_id(config::Config::get_id());
    std::string addr = mac_text();
    std::erase(addr, ':');
    // Twelve hex digits are left once the colons are gone, so four zeros are added; a missing
    // address becomes sixteen zeros.
    if (addr.size() < 16) addr.append(16 - addr.size(), '0');
    info.addr = std::move(addr);
    return info;
}

// Computed once, at the first fingerprint request, and never changed afterwards.
constinit config::ProcessObject<DeviceInfo> DEVICE_INFO{&device_info};

const DeviceInfo& device_info_once() {
    return DEVICE_INFO.get();
}

}  // namespace zel_common
