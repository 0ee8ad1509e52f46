// What a desktop host brings along that a bare Xvfb and a non-JUCE-app test
// process lack: the window-manager atoms JUCE looks up without creating
// (WM_STATE, _NET_WM_STATE, ...), and an X error handler that logs instead of
// exiting (a plug-in's child window may outlive its parent by a moment).

#include <X11/Xlib.h>

#include <cstdio>
#include <initializer_list>

namespace
{
    int logXError (Display*, XErrorEvent* event)
    {
        std::fprintf (stderr, "X error %d (request %d) ignored\n", (int) event->error_code, (int) event->request_code);
        return 0;
    }
} // namespace

bool prepareXServerForHosting()
{
    // Kept open for the whole run: Xvfb forgets its atoms when the last client leaves.
    static Display* const display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return false;

    XSetErrorHandler (logXError);

    for (const auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
        XInternAtom (display, name, False);

    XSync (display, False);
    return true;
}
