#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "cmdline/cmdline.h"
#include "dialscan.h"

int main(int argc, char** argv) {
    // Tesseract's recognizer runs its layers on OpenMP threads that spin while they wait for
    // each other; where the other cores are busy they hold each other up, for minutes on one
    // picture. dialscan runs them on one thread, as the stand-in OCR runs the tesseract command.
    // The OpenMP runtime reads the limit from the environment once, when it is loaded: a run
    // started without that limit starts itself again with it (where it cannot, as without
    // /proc, it goes on with the threads it has).
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    if (!limit || std::string_view(limit) != "1") {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
    }
    // A file-size limit on a redirected output is a failed write the tool reports, and a closed
    // standard output stays one (no file it opens takes its place).
    cmdline::begin("dialscan", cmdline::Language::english, false);
    return cmdline::end(dialscan::run(cmdline::arguments(argc, argv), cmdline::standard_output(), 2));
}
