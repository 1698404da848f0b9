// XvfbDisplay: a private virtual X server (Xvfb, no TCP listener) on a
// display number it picks itself, with DISPLAY of this process pointing at it
// while the object lives. GtkSession opens GTK on that display and closes the
// connection before the server goes. Create and destroy both on the test's
// main thread; destroy the GtkSession first.
#pragma once

#include "base/result.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <memory>
#include <optional>
#include <string>

struct _GdkDisplay;

namespace talix::test {

class XvfbDisplay {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
    };

    // Starts Xvfb and waits (bounded) until it reports its display number.
    [[nodiscard]] static Result<std::unique_ptr<XvfbDisplay>> start(Options options);
    [[nodiscard]] static Result<std::unique_ptr<XvfbDisplay>> start() { return start(Options{}); }

private:
    [[nodiscard]] static Result<std::unique_ptr<XvfbDisplay>> start_once(const Options& options);

public:

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    ~XvfbDisplay();

    // ":N", the value DISPLAY holds while the object lives.
    const std::string& name() const { return m_name; }
    int number() const { return m_number; }
    // Path of the server's local socket (/tmp/.X11-unix/XN).
    std::string socket_path() const;
    // The Xvfb process.
    int server_pid() const { return m_server.pid(); }
    // Variables a child needs to draw on this display (for environment_with).
    std::vector<std::pair<std::string, std::optional<std::string>>> child_environment() const;

private:
    XvfbDisplay() = default;
    std::optional<TempDir> m_dir;
    ChildProcess m_server;
    ScopedEnv m_env;
    std::string m_name;
    int m_number = -1;
};

class GtkSession {
public:
    // Initialises GTK on `display` (again, if an earlier session closed its
    // display) and checks the default display is that server.
    [[nodiscard]] static Result<std::unique_ptr<GtkSession>> open(const XvfbDisplay& display);

    GtkSession(const GtkSession&) = delete;
    GtkSession& operator=(const GtkSession&) = delete;
    // Runs pending events and closes the display connection.
    ~GtkSession();

    _GdkDisplay* display() const { return m_display; }

private:
    GtkSession() = default;
    _GdkDisplay* m_display = nullptr;
};

}  // namespace talix::test
