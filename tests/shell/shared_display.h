// One private X server and GTK session for the whole test program. WebKit
// binds itself to the first X display a process uses, so every test that
// shows a web view must share one display for the life of the process. The
// server starts on first use and stops after the last test; main thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/result.h"
#include "support/xvfb_display.h"

namespace talix::shell::testing {

class SharedDisplay final : public ::testing::Environment {
public:
    // Starts the server and GTK on it unless that already happened.
    [[nodiscard]] static Result<void> ensure() {
        if (s_gtk) return {};
        auto display = test::XvfbDisplay::start({.width = 1600, .height = 1000, .depth = 24});
        if (!display) return fail(display.error());
        auto gtk = test::GtkSession::open(**display);
        if (!gtk) return fail(gtk.error());
        s_display = std::move(*display);
        s_gtk = std::move(*gtk);
        return {};
    }

    void TearDown() override {
        s_gtk.reset();
        s_display.reset();
    }

private:
    static inline std::unique_ptr<test::XvfbDisplay> s_display;
    static inline std::unique_ptr<test::GtkSession> s_gtk;
};

inline ::testing::Environment* const SHARED_DISPLAY_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new SharedDisplay);

}  // namespace talix::shell::testing
