#include "service_main.hpp"

#include <cstdio>
#include <cstring>

#include "platform/macos/plists.hpp"

namespace lumavane {

int service_main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--write-plists") == 0) {
        auto written = platform::macos::write_plists();
        if (written) return 0;
        std::fprintf(stderr, "Failed to write plists: %s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace lumavane
