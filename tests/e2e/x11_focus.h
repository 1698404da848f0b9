// FocusProbe: reads and moves the X keyboard focus of one display, so a test
// can see whether a program brought its window forward, and asks a window to
// close as its close button would. It opens its own
// connection to the display. One owner thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

struct _XDisplay;

namespace talix::e2e {

class FocusProbe {
public:
    // Connects to `display` (":N").
    [[nodiscard]] static Result<std::unique_ptr<FocusProbe>> open(const std::string& display);

    FocusProbe(const FocusProbe&) = delete;
    FocusProbe& operator=(const FocusProbe&) = delete;
    ~FocusProbe();

    // Gives the focus to no window, and waits until the server has done so.
    [[nodiscard]] Result<void> clear_focus();

    // The title of the top-level window that holds the focus (the window
    // itself or one of its descendants), or nullopt when no window holds it.
    [[nodiscard]] Result<std::optional<std::string>> focused_title();

    // Whether a top-level window with exactly this title exists.
    [[nodiscard]] Result<bool> has_top_level(const std::string& title);
    // Whether such a window is on the screen (mapped and viewable); a hidden
    // one exists but is not shown.
    [[nodiscard]] Result<bool> shows_top_level(const std::string& title);

    // Asks every top-level window with exactly this title to close, as its
    // close button does (WM_DELETE_WINDOW); false when there is none.
    [[nodiscard]] Result<bool> request_close(const std::string& title);

private:
    explicit FocusProbe(_XDisplay* display) : m_display(display) {}
    _XDisplay* m_display;
};

}  // namespace talix::e2e
