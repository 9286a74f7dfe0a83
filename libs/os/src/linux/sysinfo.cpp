/*
 * Reports the processors and the physical core count from the kernel's proc and sysfs files, read
 * afresh on each call. A fact set through the override replaces the system's answer for that fact
 * alone; one left unset there is still read from the system.
 */
#include "os/sysinfo.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "base/process_store.hpp"

namespace os {
namespace {

constinit base::ProcessStore<SysinfoOverride> g_override;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

struct CpuInfoEntry {
    std::string model;
    std::optional<double> mhz;
    std::string physical_id, core_id;
};

std::vector<CpuInfoEntry> read_cpuinfo() {
    std::ifstream in("/proc/cpuinfo");
    std::vector<CpuInfoEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        // A "processor" line opens a new entry and the lines after it fill the latest one; lines
        // before the first such line are ignored.
        if (key == "processor") out.emplace_back();
        if (out.empty()) continue;
        if (key == "model name")
            out.back().model = value;
        else if (key == "cpu MHz") {
            // stod throws on text that is not a number or is out of range. The frequency then
            // stays unset and the rest of the entry is kept.
            try {
                out.back().mhz = std::stod(value);
            } catch (...) {
            }
        } else if (key == "physical id")
            out.back().physical_id = value;
        else if (key == "core id")
            out.back().core_id = value;
    }
    return out;
}

std::optional<std::uint64_t> max_frequency_hz(std::size_t cpu) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                     "/cpufreq/cpuinfo_max_freq");
    std::uint64_t khz = 0;
    // The file holds kHz: 3600000 becomes 3600000000 Hz.
    if (in >> khz) return khz * 1000;
    return std::nullopt;
}

}  // namespace

std::vector<Processor> processors() {
    if (auto v = g_override.read([](const SysinfoOverride& o) { return o.processors; })) return *v;
    std::vector<Processor> out;
    auto entries = read_cpuinfo();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Processor p;
        p.brand = entries[i].model;
        // The entry's position serves as the CPU number in the sysfs path. The maximum frequency
        // is preferred; the cpuinfo figure in MHz is the fallback, so 2400.5 becomes 2400500000
        // Hz.
        p.frequency_hz = max_frequency_hz(i);
        if (!p.frequency_hz && entries[i].mhz)
            p.frequency_hz = static_cast<std::uint64_t>(*entries[i].mhz * 1e6);
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<std::int32_t> physical_cpu_count() {
    if (auto v = g_override.read([](const SysinfoOverride& o) { return o.physical_cpu_count; }))
        return *v;
    // Core ids repeat between packages, so a core is identified by both ids, and the threads of
    // one core collapse into one pair. Two packages of 4 cores with 2 threads each list 16 entries
    // but give 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& e : read_cpuinfo())
        if (!e.core_id.empty()) cores.emplace(e.physical_id, e.core_id);
    // Without any core id the count is unknown, which is reported as nullopt rather than as zero.
    if (cores.empty()) return std::nullopt;
    return static_cast<std::int32_t>(cores.size());
}

void set_sysinfo_override(SysinfoOverride facts) {
    g_override.write([&](SysinfoOverride& o) { o = std::move(facts); });
}

}  // namespace os
