// XvfbDisplay and GtkSession: real windows on a private X server.
#include "support/xvfb_display.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <gtk/gtk.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace talix::test {
namespace xvfb_display_test {

using namespace std::chrono_literals;

// Connects to the abstract socket an X server keeps beside its socket file
// (the same name, in the abstract namespace).
bool connects_abstract(const std::string& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::min(socket_path.size(), sizeof addr.sun_path - 1);
    socket_path.copy(addr.sun_path + 1, length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
    ::close(fd);
    return ok;
}

// Runs the main loop until `done` holds or the bound passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(5000);
    }
    return true;
}

struct WindowEvents {
    bool mapped_by_server = false;
    bool destroyed = false;
};

// Shows a window and waits for the X server's map notification, which only
// arrives when a real server drew it.
void show_and_destroy_window(const char* title) {
    WindowEvents events;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<WindowEvents*>(data)->mapped_by_server = true;
                         return FALSE;
                     }),
                     &events);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<WindowEvents*>(data)->destroyed = true;
                     }),
                     &events);
    gtk_widget_show_all(window);
    EXPECT_TRUE(iterate_until([&] { return events.mapped_by_server; })) << "no map-event from the X server";
    EXPECT_TRUE(gtk_widget_get_realized(window));
    EXPECT_TRUE(gtk_widget_get_mapped(window));
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    ASSERT_NE(gdk_window, nullptr);
    EXPECT_TRUE(gdk_window_is_viewable(gdk_window));
    gtk_widget_destroy(window);
    EXPECT_TRUE(events.destroyed);
    iterate_until([] { return !g_main_context_pending(nullptr); }, 5s);
}

TEST(XvfbDisplay, GtkWindowMapsOnPrivateServer) {
    auto before = env_value("DISPLAY");
    std::string socket;
    int server_pid = -1;
    {
        auto display = XvfbDisplay::start();
        ASSERT_TRUE(display.has_value()) << display.error();
        EXPECT_EQ(env_value("DISPLAY"), (*display)->name());
        EXPECT_EQ(env_value("GDK_BACKEND"), "x11");
        socket = (*display)->socket_path();
        server_pid = (*display)->server_pid();
        // The abstract socket, not the file: a server of the same number that
        // is still ending can unlink the file the new one just made.
        EXPECT_TRUE(connects_abstract(socket));

        auto gtk = GtkSession::open(**display);
        ASSERT_TRUE(gtk.has_value()) << gtk.error();
        EXPECT_EQ((*display)->name(), gdk_display_get_name(GDK_DISPLAY((*gtk)->display())));
        show_and_destroy_window("talix test window");
    }
    EXPECT_EQ(env_value("DISPLAY"), before);
    // The server is gone and reaped. (Its socket path may already belong to
    // another test's new server, since Xvfb takes the lowest free number.)
    ASSERT_GT(server_pid, 0);
    errno = 0;
    EXPECT_EQ(kill(server_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(XvfbDisplay, GtkReopensOnALaterServer) {
    // Test programs may run several display fixtures one after another; GTK
    // must follow each one rather than keep the first connection.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto display = XvfbDisplay::start();
        ASSERT_TRUE(display.has_value()) << display.error();
        auto gtk = GtkSession::open(**display);
        ASSERT_TRUE(gtk.has_value()) << gtk.error();
        EXPECT_EQ((*display)->name(), gdk_display_get_name(GDK_DISPLAY((*gtk)->display())));
        show_and_destroy_window("talix test window");
    }
}

TEST(XvfbDisplay, ParallelServersGetDistinctDisplays) {
    auto first = XvfbDisplay::start();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto first_name = (*first)->name();
    auto second = XvfbDisplay::start();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE((*second)->name(), first_name);
    // Through the servers' abstract sockets, which belong to each server
    // alone: the socket files sit in a folder every test's servers share,
    // where a file can go while its server still runs.
    EXPECT_TRUE(connects_abstract((*first)->socket_path()));
    EXPECT_TRUE(connects_abstract((*second)->socket_path()));
}

}  // namespace xvfb_display_test
}  // namespace talix::test
