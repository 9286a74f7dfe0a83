// Reads one IPC message text on standard input and prints it as the writer writes it, or the
// reading error with its line and column (exit status 1).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "ipc/data.hpp"

int main() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto result = lumavane::ipc::read_data(text);
    if (!result) {
        std::printf("%s\n", result.error().to_string().c_str());
        return 1;
    }
    std::printf("%s\n", lumavane::ipc::write_data(*result).c_str());
    return 0;
}
