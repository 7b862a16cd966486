// framevet: the video reader's self-test, run by hand (see framevet.h).
#include <iostream>

#include "cmdline/cmdline.h"
#include "framevet.h"

int main(int argc, char** argv) {
    cmdline::begin("framevet", cmdline::Language::italian, true);
    cmdline::Stream out(cmdline::standard_output());
    const int code = framevet::run(cmdline::arguments(argc, argv), out, std::cerr);
    out.flush();
    return cmdline::end(code);
}
