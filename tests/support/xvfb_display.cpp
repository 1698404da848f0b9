#include "support/xvfb_display.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace talix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto READY_TIMEOUT = 20s;

std::string log_tail(const TempDir& dir) {
    auto text = read_text_file(dir.path() / "xvfb.log");
    if (!text) return "(no log)";
    return text->size() > 4000 ? "..." + text->substr(text->size() - 4000) : *text;
}

}  // namespace

Result<std::unique_ptr<XvfbDisplay>> XvfbDisplay::start(Options options) {
    // On a busy machine the server sometimes dies at start-up because its
    // keymap compiler child failed ("Failed to compile keymap"); a fresh
    // server then starts normally. Any other failure is reported at once.
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        auto display = start_once(options);
        if (display || attempt == ATTEMPTS ||
            display.error().rfind("Xvfb ended before it was ready", 0) != 0)
            return display;
    }
}

Result<std::unique_ptr<XvfbDisplay>> XvfbDisplay::start_once(const Options& options) {
    std::unique_ptr<XvfbDisplay> display(new XvfbDisplay());
    display->m_dir = TRY(TempDir::create("talix-xvfb"));
    const TempDir& dir = *display->m_dir;

    Pipe number_pipe = TRY(Pipe::create());
    std::string log_path = dir.file("xvfb.log");
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return fail(fmt::format("could not open {}: {}", log_path, std::strerror(errno)));

    // With -displayfd and no display argument the server claims the first
    // free number through its lock file, so parallel tests never collide.
    SpawnOptions spawn;
    spawn.argv = {"Xvfb",     "-displayfd", "3",      "-nolisten", "tcp", "-noreset", "-screen", "0",
                  fmt::format("{}x{}x{}", options.width, options.height, options.depth)};
    spawn.stdout_fd = log;
    spawn.stderr_fd = log;
    spawn.extra_fds = {{number_pipe.write, 3}};
    auto server = ChildProcess::spawn(spawn);
    ::close(log);
    if (!server) return fail(server.error());
    display->m_server = std::move(*server);
    number_pipe.close_write();

    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto ready = wait_readable(number_pipe.read, READY_TIMEOUT, "Xvfb to report its display number");
        if (!ready) return fail(fmt::format("{}; log: {}", ready.error(), log_tail(dir)));
        char buffer[64];
        ssize_t n = ::read(number_pipe.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(fmt::format("Xvfb ended before it was ready; log: {}", log_tail(dir)));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int number = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.find('\n'), number);
    if (ec != std::errc() || number < 0) return fail(fmt::format("Xvfb reported a bad display number: {}", text));
    display->m_number = number;
    display->m_name = fmt::format(":{}", number);

    for (const auto& [name, value] : display->child_environment()) {
        if (value) {
            display->m_env.set(name, *value);
        } else {
            display->m_env.unset(name);
        }
    }
    return display;
}

XvfbDisplay::~XvfbDisplay() {
    m_server.stop();
    m_env.restore();
    m_dir.reset();
}

std::string XvfbDisplay::socket_path() const { return fmt::format("/tmp/.X11-unix/X{}", m_number); }

std::vector<std::pair<std::string, std::optional<std::string>>> XvfbDisplay::child_environment() const {
    return {
        {"DISPLAY", m_name},
        // Never fall back to a Wayland compositor the user may be running.
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        // The accessibility bridge would look for a bus of the real session.
        {"NO_AT_BRIDGE", "1"},
        // Xvfb has no GPU: WebKit's compositor would draw through Mesa's
        // software OpenGL, which compiles its shaders with LLVM: a fifth to
        // a third of a window test's CPU time. Pages draw without it.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    };
}

Result<std::unique_ptr<GtkSession>> GtkSession::open(const XvfbDisplay& display) {
    if (auto current = env_value("DISPLAY"); !current || *current != display.name()) {
        return fail(fmt::format("DISPLAY is not {}; create the GtkSession while the XvfbDisplay lives", display.name()));
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail(fmt::format("GTK could not open display {}", display.name()));
    }
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr) return fail(fmt::format("GTK has no default display after opening {}", display.name()));
    if (display.name() != gdk_display_get_name(gdk)) {
        return fail(fmt::format("GTK is still bound to display {}; close the earlier GtkSession first",
                                gdk_display_get_name(gdk)));
    }
    std::unique_ptr<GtkSession> session(new GtkSession());
    session->m_display = gdk;
    return session;
}

GtkSession::~GtkSession() {
    if (m_display == nullptr) return;
    // Bounded: a running animation or timer keeps events pending forever.
    for (int round = 0; round < 1000 && gtk_events_pending(); ++round) gtk_main_iteration_do(FALSE);
    gdk_display_close(m_display);
}

}  // namespace talix::test
