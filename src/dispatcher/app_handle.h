// The running application as commands see it: events to the interface and
// the windows found by label. The web-view shell implements both interfaces
// and keeps the application alive for as long as a handle to it exists;
// tests implement them in memory. Implementations must allow calls from any
// thread (asynchronous commands run on workers); a window request answers
// what the window did, also when it was made off the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::dispatcher {

// One window of the application, found by its label ("main",
// "velmarr-session-..."). The handle stays safe to use after the window
// closes; its requests then fail.
class WindowHandle {
public:
    virtual ~WindowHandle() = default;

    virtual std::string label() const = 0;
    // Makes the window visible.
    virtual Result<void> show() = 0;
    // Restores the window from the minimised state.
    virtual Result<void> unminimize() = 0;
    // Gives the window the keyboard focus.
    virtual Result<void> set_focus() = 0;
    // Replaces the title the window manager shows.
    virtual Result<void> set_title(std::string_view title) = 0;
    // Hides the window; it stays open and can be shown again.
    virtual Result<void> hide() { return fail("This window cannot be hidden."); }
};

// A web-view window of the embedded interface to open: `page` is a page of
// the interface relative to its root ("index.html?..."), sizes in logical
// pixels.
struct WindowRequest {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends the event `event` with `payload` to every window that shows the
    // interface. Delivery is the shell's; nothing is reported back.
    virtual void emit(std::string_view event, const json::Ordered& payload) = 0;

    // The window labelled `label`, or null when none is open.
    virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;

    // Opens and shows an interface window; fails with the shell's text, for
    // example when the label is taken.
    virtual Result<void> open_window(const WindowRequest& request) = 0;
};

}  // namespace talix::dispatcher
