// The service's entry point.
#include "service_main.hpp"

int main(int argc, char** argv) {
    return lumavane::service_main(argc, argv);
}
