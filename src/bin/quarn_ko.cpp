// quarn-ko: the desktop program, or one of its command modes when the command line names one.
#include "cmdline/cmdline.h"
#include "lib/desktop/app.h"
#include "lib/entry.h"

int main(int argc, char** argv) {
    // A copy for the framework only (documents to open, restart); nothing starts here.
    VONTRA_HOUSE_EXCEPTION("the toolkit's own copy of the command line: the documents to open and a restart",
                           quarn_ko::desktop_app::keep_command_line(argc, argv);)
    return cmdline::end(quarn_ko::main_entry(cmdline::command_line(argc, argv), &quarn_ko::desktop_app::run));
}
