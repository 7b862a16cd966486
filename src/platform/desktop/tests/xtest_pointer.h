// The X server's pointer and keyboard used as a user would (XTest), for drag-and-drop and focus
// tests; kept apart so that test files need not see X11's own names.
#pragma once

namespace desktop::test {

// On GDK's default display; each call is flushed to the server.
void pointer_move(int x, int y);
void pointer_button(int button, bool pressed);
// Presses and releases the key of the X keysym named `key` ("Tab"), with Shift held when `shift`.
void key_tap(const char* key, bool shift = false);

}  // namespace desktop::test
