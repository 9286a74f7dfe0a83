// The update script's way to swap the installed and the staged application bundle in one
// atomic step (os::exchange_paths); a shell has no such command of its own. The product
// installs it at its macOS path; this build runs it from the tools directory.
//   com.quillet.lumavane.pathswap <path> <path>
#include <cstdio>

#include "os/error.hpp"
#include "os/path_exchange.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <path> <path>\n", argv[0]);
        return 64;
    }
    if (auto swapped = os::exchange_paths(argv[1], argv[2]); !swapped) {
        std::fprintf(stderr, "cannot swap %s and %s: %s\n", argv[1], argv[2],
                     swapped.error().message().c_str());
        return 1;
    }
    return 0;
}
