// Reads one IPC message text, from the file named on the command line or else from standard
// input, and prints it as the writer writes it, or the reading error with its line and column
// (exit status 1).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ipc/data.hpp"

int main(int argc, char** argv) {
    std::string text;
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    auto result = lumavane::ipc::read_data(text);
    if (!result) {
        std::printf("%s\n", result.error().to_string().c_str());
        return 1;
    }
    std::printf("%s\n", lumavane::ipc::write_data(*result).c_str());
    return 0;
}
