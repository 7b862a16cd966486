// The desktop application's run: the generated context, the GTK application, the set-up order
// (states, free port, menu, main window), opened documents and the exit order.
#pragma once

namespace quarn_ko::desktop_app {

// Keeps the command line for the framework (documents to open, restart). No other use.
void keep_command_line(int argc, char** argv);

// Builds and runs the application; returns only through the exit order (never normally).
int run();

}  // namespace quarn_ko::desktop_app
