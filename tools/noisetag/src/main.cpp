#include "cmdline/cmdline.h"
#include "noisetag.h"

int main(int argc, char** argv) {
    // A file-size limit on a redirected output is a failed write the tool reports, and a closed
    // standard output stays one (no file it opens takes its place).
    cmdline::begin("noisetag", cmdline::Language::english, false);
    return cmdline::end(noisetag::run(cmdline::arguments(argc, argv), cmdline::standard_output(), 2));
}
