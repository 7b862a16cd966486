// framevet: the video reader's self-test, run by hand (see framevet.h).
#include <iostream>
#include <string>
#include <vector>

#include "framevet.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = framevet::run(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
