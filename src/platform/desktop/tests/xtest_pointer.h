// The X server's pointer moved and pressed as a user would (XTest), for drag-and-drop tests; kept
// apart so that test files need not see X11's own names.
#pragma once

namespace desktop::test {

// On GDK's default display; each call is flushed to the server.
void pointer_move(int x, int y);
void pointer_button(int button, bool pressed);

}  // namespace desktop::test
