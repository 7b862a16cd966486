#include <string>
#include <vector>

#include "noisetag.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return noisetag::run(args, 1, 2);
}
