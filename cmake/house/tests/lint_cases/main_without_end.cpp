/*
 * A main that takes its arguments through cmdline but returns run's result directly.
 */
#include "cmdline/cmdline.h"

int run(const std::vector<std::string>& args);

int main(int argc, char** argv) {  // finds: main-without-cmdline-end
    return run(cmdline::arguments(argc, argv));
}
