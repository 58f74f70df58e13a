// comscript [FILE]: runs a script (standard input without FILE), printing each result,
// failure and event as one line. Exit status 0 when the script ran, 1 when it was refused.
#include <fstream>
#include <iostream>
#include <iterator>

#include "comscript.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: comscript [FILE]\n";
        return 1;
    }
    std::string text;
    if (argc == 2) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::cerr << "comscript: cannot read " << argv[1] << "\n";
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    std::string error;
    {
        comscript::Script script([](const std::string& line) { std::cout << line << std::endl; });
        if (!script.run(text, &error)) {
            std::cerr << "comscript: " << error << "\n";
            return 1;
        }
    }
    CoFreeUnusedLibraries();
    return 0;
}
