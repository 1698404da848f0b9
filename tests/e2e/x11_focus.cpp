#include "e2e/x11_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

namespace talix::e2e {
namespace {

// A window's title, or "" when it has none: its UTF-8 _NET_WM_NAME, which
// GTK sets for every title, else its WM_NAME (which holds Latin-1 only).
std::string title_of(Display* display, Window window) {
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8_string, &type, &format, &count, &left,
                           &data) == Success &&
        data != nullptr) {
        std::string title(reinterpret_cast<const char*>(data), count);
        XFree(data);
        if (type == utf8_string && format == 8) return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) return {};
    std::string title(name);
    XFree(name);
    return title;
}

// Windows of other programs may vanish between two requests; Xlib's default
// handler would end the test process on the BadWindow that follows, so errors
// are ignored here and show up as failed requests instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

Result<std::unique_ptr<FocusProbe>> FocusProbe::open(const std::string& display) {
    XSetErrorHandler(ignore_x_error);
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return fail(fmt::format("could not open X display {}", display));
    return std::unique_ptr<FocusProbe>(new FocusProbe(connection));
}

FocusProbe::~FocusProbe() {
    if (m_display != nullptr) XCloseDisplay(m_display);
}

Result<void> FocusProbe::clear_focus() {
    XSetInputFocus(m_display, None, RevertToNone, CurrentTime);
    XSync(m_display, False);
    return {};
}

Result<std::optional<std::string>> FocusProbe::focused_title() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    // Climb to the root's child: the top-level window the user sees.
    Window at = focus;
    for (int depth = 0; depth < 64; ++depth) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, at, &root, &parent, &children, &count) == 0)
            return fail("the focused window vanished while it was being read");
        if (children != nullptr) XFree(children);
        if (parent == root || parent == None) return title_of(m_display, at);
        at = parent;
    }
    return fail("the focused window is nested implausibly deep");
}

Result<bool> FocusProbe::has_top_level(const std::string& title) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) == 0)
        return fail("could not list the display's windows");
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) found = title_of(m_display, children[i]) == title;
    if (children != nullptr) XFree(children);
    return found;
}

Result<bool> FocusProbe::shows_top_level(const std::string& title) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) == 0)
        return fail("could not list the display's windows");
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        if (title_of(m_display, children[i]) != title) continue;
        XWindowAttributes attributes{};
        shown = XGetWindowAttributes(m_display, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable;
    }
    if (children != nullptr) XFree(children);
    return shown;
}

Result<bool> FocusProbe::request_close(const std::string& title) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) == 0)
        return fail("could not list the display's windows");
    const Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        if (title_of(m_display, children[i]) != title) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        if (XSendEvent(m_display, children[i], False, NoEventMask, &event) != 0) found = true;
    }
    if (children != nullptr) XFree(children);
    XSync(m_display, False);
    return found;
}

}  // namespace talix::e2e
