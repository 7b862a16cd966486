// soundvet: the audio engine's acceptance test, run by hand (see soundvet.h).
#include <iostream>
#include <string>
#include <vector>

#include "soundvet.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = soundvet::run(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
