#include <string>
#include <vector>

#include "dialscan.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return dialscan::run(args, 1, 2);
}
