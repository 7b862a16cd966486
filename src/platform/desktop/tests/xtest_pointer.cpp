/*
 * Injects pointer and key events through XTest into the X server behind GDK's default display, so
 * GDK must have opened that display first.
 */
#include "platform/desktop/tests/xtest_pointer.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace desktop::test {
namespace {
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

void pointer_move(int x, int y) {
    // Screen -1 stands for the screen the pointer is on now.
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XFlush(display());
}

void pointer_button(int button, bool pressed) {
    XTestFakeButtonEvent(display(), static_cast<unsigned>(button), pressed ? True : False, CurrentTime);
    XFlush(display());
}

void key_tap(const char* key, bool shift) {
    Display* d = display();
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key));
    const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    // Shift goes down before the key and up after it, so that both key events happen while it is
    // held.
    if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
    XFlush(d);
}

}  // namespace desktop::test
