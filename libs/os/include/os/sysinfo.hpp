// Processor facts of the machine: the processor list (macOS: "machdep.cpu.brand_string" and
// "hw.cpufrequency" per processor) and "hw.physicalcpu".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct Processor {
    std::string brand;
    std::optional<std::uint64_t> frequency_hz;  // none when it cannot be read
};

// One entry per logical processor.
std::vector<Processor> processors();

// The number of physical cores; none when it cannot be read.
std::optional<std::int32_t> physical_cpu_count();

// Replaces the facts above for this process (tests); a field left empty keeps the real value.
struct SysinfoOverride {
    std::optional<std::vector<Processor>> processors;
    std::optional<std::optional<std::int32_t>> physical_cpu_count;
};
void set_sysinfo_override(SysinfoOverride facts);

}  // namespace os
