// quarn-ko: the desktop program, or one of its command modes when the command line names one.
#include <cstdio>

#include "lib/entry.h"

namespace {

int run_application() {
    std::fputs("[quarn-ko] the desktop application is not part of this build\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) { return quarn_ko::main_entry(argc, argv, &run_application); }
