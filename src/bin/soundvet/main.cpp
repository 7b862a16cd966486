// soundvet: the audio engine's acceptance test, run by hand (see soundvet.h).
#include <iostream>

#include "cmdline/cmdline.h"
#include "soundvet.h"

int main(int argc, char** argv) {
    cmdline::begin("soundvet", cmdline::Language::italian, true);
    cmdline::Stream out(cmdline::standard_output());
    const int code = soundvet::run(cmdline::arguments(argc, argv), out, std::cerr);
    out.flush();
    return cmdline::end(code);
}
