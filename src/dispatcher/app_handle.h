// The running application as commands see it: events to the interface and
// the windows found by label. The web-view shell implements both interfaces
// and keeps the application alive for as long as a handle to it exists;
// tests implement them in memory. Implementations must allow calls from any
// thread (asynchronous commands run on workers); a window request answers
// what the window did, also when it was made off the main thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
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

// A window showing an outside http or https page (not the interface): its
// web view has a web context of its own, keeps nothing on disk and has no
// command bridge. Sizes in logical pixels.
struct PageWindowRequest {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// A rectangle of a window's content area, in logical pixels.
struct ViewBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A child web view laid over a rectangle of an interface window, showing an
// outside page in the same separate context as page windows. The handle
// stays safe after the view is gone; its requests then fail.
class ChildViewHandle {
public:
    virtual ~ChildViewHandle() = default;

    virtual std::string label() const = 0;
    virtual Result<void> set_bounds(const ViewBounds& bounds) = 0;
    virtual Result<void> navigate(std::string_view url) = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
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

    // Page windows and child views. An application without them (a test's
    // in-memory one) refuses each request with UNSUPPORTED_VIEWS_SENTENCE.
    static constexpr std::string_view UNSUPPORTED_VIEWS_SENTENCE = "This application shows no outside pages.";

    // Opens and shows a page window; fails when the label is taken.
    virtual Result<void> open_page_window(const PageWindowRequest& request);
    // Sends the open page window labelled `label` to `url`; interface
    // windows are refused.
    virtual Result<void> navigate_page_window(std::string_view label, std::string_view url);
    // The child view labelled `label`, or null.
    virtual std::shared_ptr<ChildViewHandle> child_view(std::string_view label);
    // Adds a child view labelled `label` to the open window `window_label`.
    virtual Result<void> add_child_view(std::string_view window_label, std::string_view label, std::string_view url,
                                        const ViewBounds& bounds);

    // Runs `work` and returns when it has. The shell runs it on a thread of
    // its own while the calling (main) thread goes on serving the windows,
    // so their pages load, draw and answer during a long step of start-up;
    // the commands the pages call meanwhile wait until the setup step has
    // ended, all but the ones named in `answered`. An application without
    // windows runs it in place. Main thread only.
    virtual void serve_windows_while(const std::function<void()>& work, std::span<const std::string_view> answered);
};

inline Result<void> AppHandle::open_page_window(const PageWindowRequest&) {
    return fail(std::string(UNSUPPORTED_VIEWS_SENTENCE));
}
inline Result<void> AppHandle::navigate_page_window(std::string_view, std::string_view) {
    return fail(std::string(UNSUPPORTED_VIEWS_SENTENCE));
}
inline std::shared_ptr<ChildViewHandle> AppHandle::child_view(std::string_view) { return nullptr; }
inline Result<void> AppHandle::add_child_view(std::string_view, std::string_view, std::string_view,
                                              const ViewBounds&) {
    return fail(std::string(UNSUPPORTED_VIEWS_SENTENCE));
}
inline void AppHandle::serve_windows_while(const std::function<void()>& work, std::span<const std::string_view>) {
    work();
}

}  // namespace talix::dispatcher
