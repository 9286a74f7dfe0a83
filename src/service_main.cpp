#include "service_main.hpp"

#include <cstdio>
#include <cstring>

namespace lumavane {

int service_main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--write-plists") == 0) {
        std::fprintf(stderr, "Failed to write plists: %s\n", "not available in this build");
        return 1;
    }
    return 0;
}

}  // namespace lumavane
