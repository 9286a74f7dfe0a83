#pragma once

namespace lumavane {

// Runs the service, or the mode its first argument selects; returns the exit status.
int service_main(int argc, char** argv);

}  // namespace lumavane
