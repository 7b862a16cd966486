// soundvet: the audio engine's acceptance test, run by hand (see soundvet.h).
#include <iostream>

#include "cmdline/cmdline.h"
#include "engine/open_files.h"
#include "soundvet.h"

int main(int argc, char** argv) {
    cmdline::begin("soundvet", cmdline::Language::italian, true);
    // Its fixtures' clips are read by the engine: the files a session may hold open.
    engine::raise_open_file_limit();
    cmdline::Stream out(cmdline::standard_output());
    const int code = soundvet::run(cmdline::arguments(argc, argv), out, std::cerr);
    out.flush();
    return cmdline::end(code);
}
