// The desktop companion through the real window: Settings › Background
// companion turns close to tray and launch at login on; closing the window
// then hides it and the tray line reads "background companion | …"; the
// tray's "Show TALIX OS" brings it back; the autostart entry is written. A
// StatusNotifierWatcher stand-in on the harness's bus plays the tray host.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/clipboard_owner.h"
#include "e2e/window_test.h"
#include "e2e/x11_focus.h"
#include "crypto/base64.h"
#include "support/build_tree.h"

namespace companion_window_test {

using namespace talix;
using namespace talix::e2e;

constexpr const char* WATCHER_XML = R"xml(
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
</interface></node>)xml";

// The targets the clipboard's owner offers, one per line.
Result<std::string> clipboard_targets(const std::string& display) {
    const std::string command = "DISPLAY=" + display + " timeout 2 xclip -o -selection clipboard -t TARGETS 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return fail("xclip could not be started");
    std::string out;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A tray host's watcher on its own connection and thread; it records the
// bus names of the items that register.
class TrayWatcher {
public:
    explicit TrayWatcher(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready; });
    }
    ~TrayWatcher() {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    GDBusConnection* connection() const { return m_bus; }
    std::string item() const {
        std::lock_guard lock(m_mutex);
        return m_item;
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        m_bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable VTABLE = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<TrayWatcher*>(data);
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_item = service;
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        if (m_bus != nullptr) {
            g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &VTABLE, this,
                                              nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (owned != nullptr) g_variant_unref(owned);
        }
        {
            std::lock_guard lock(m_mutex);
            m_ready = true;
        }
        m_changed.notify_all();
        g_main_loop_run(m_loop);
        if (m_bus != nullptr) g_object_unref(m_bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    std::string m_item;
};

// The tray's status line as its menu shows it.
Result<std::string> tray_status_line(GDBusConnection* bus, const std::string& item) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                                  "GetProperty", g_variant_new("(is)", 1, "label"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  &error);
    if (reply == nullptr) {
        std::string text = error != nullptr ? error->message : "no answer";
        g_clear_error(&error);
        return fail(text);
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string line = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return line;
}

Result<void> click_tray_item(GDBusConnection* bus, const std::string& item, int id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return fail("the tray did not take the click");
    g_variant_unref(reply);
    return {};
}

// A PNG of one pixel.
constexpr std::string_view ONE_PIXEL_PNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class CompanionWindowTest : public WindowTest {};

TEST_F(CompanionWindowTest, CloseToTrayHidesTheWindowAndTheTrayBringsItBack) {
    ASSERT_TRUE(start_harness({.keyring = true, .workspace_root = true}));
    std::string address;
    for (const auto& entry : m_harness->environment())
        if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) address = entry.substr(entry.find('=') + 1);
    ASSERT_FALSE(address.empty());
    TrayWatcher watcher(address);
    ASSERT_NE(watcher.connection(), nullptr);
    auto opened = open_window();
    ASSERT_TRUE(opened) << opened.error();

    auto registered = wait_until("the tray item's registration", [&]() -> Result<bool> { return !watcher.item().empty(); });
    ASSERT_TRUE(registered) << failure(registered.error());

    ASSERT_TRUE(click("#nav-settings"));
    auto shown = wait_until("the companion's settings", [&]() -> Result<bool> {
        return TRY(attributes("#companion-process-mode", "data-mode")) == std::vector<std::string>{"foreground-only"};
    });
    ASSERT_TRUE(shown) << failure(shown.error());
    ASSERT_TRUE(click("#companion-close-to-tray"));
    auto companion = wait_until("close to tray on", [&]() -> Result<bool> {
        return TRY(attributes("#companion-process-mode", "data-mode")) == std::vector<std::string>{"foreground-companion"};
    });
    ASSERT_TRUE(companion) << failure(companion.error());
    ASSERT_TRUE(click("#companion-launch-at-login"));
    auto launch = wait_until("launch at login on", [&]() -> Result<bool> {
        return TRY(attributes("#companion-launch-state", "data-state")) == std::vector<std::string>{"enabled"};
    });
    ASSERT_TRUE(launch) << failure(launch.error());
    auto entry = test::read_text_file(m_harness->root() / "config/autostart/talix-os.desktop");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_NE(entry->find("--background"), std::string::npos) << *entry;

    // The window's close button hides it to the tray.
    auto x11 = FocusProbe::open(m_harness->display_name());
    ASSERT_TRUE(x11) << x11.error();
    auto asked = (*x11)->request_close("TALIX OS");
    ASSERT_TRUE(asked && *asked);
    auto hidden = wait_until("the tray line after the close", [&]() -> Result<bool> {
        return TRY(tray_status_line(watcher.connection(), watcher.item())).starts_with("Status: background companion | ");
    });
    ASSERT_TRUE(hidden) << failure(hidden.error());
    auto status = invoke("read_background_companion_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["windowVisible"], false);

    // "Show TALIX OS" brings it back.
    ASSERT_TRUE(click_tray_item(watcher.connection(), watcher.item(), 2));
    auto back = wait_until("the window back from the tray", [&]() -> Result<bool> {
        auto line = TRY(tray_status_line(watcher.connection(), watcher.item()));
        if (!line.starts_with("Status: foreground companion | ")) return false;
        return TRY((*x11)->has_top_level("TALIX OS"));
    });
    ASSERT_TRUE(back) << failure(back.error());
    auto again = invoke("read_background_companion_status", json::object());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["windowVisible"], true);

    // The clipboard: a PNG another program holds comes back as base64 PNG;
    // text alone is no image.
    const std::string display = "DISPLAY=" + m_harness->display_name() + " ";
    // xclip returns once it has forked the process that serves the
    // selection, which takes it some moments later: wait until the
    // clipboard offers what it was given before reading it.
    const auto offered = [&](std::string_view target, bool image) {
        return wait_until("the clipboard offering what xclip holds", [&]() -> Result<bool> {
            const std::string targets = TRY(clipboard_targets(m_harness->display_name()));
            return targets.find(target) != std::string::npos &&
                   (image || targets.find("image/png") == std::string::npos);
        });
    };
    auto png = crypto::base64_decode(ONE_PIXEL_PNG);
    ASSERT_TRUE(png);
    const auto png_file = m_harness->root() / "pixel.png";
    {
        std::ofstream out(png_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
    ASSERT_EQ(std::system((display + "xclip -selection clipboard -t image/png -i " + png_file.string()).c_str()), 0);
    auto held = offered("image/png", true);
    ASSERT_TRUE(held) << failure(held.error());
    auto image = invoke("read_clipboard_image", json::object());
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(image->is_string()) << image->dump();
    auto decoded = crypto::base64_decode(image->get<std::string>());
    ASSERT_TRUE(decoded);
    ASSERT_GE(decoded->size(), 8u);
    EXPECT_EQ(std::string(decoded->begin(), decoded->begin() + 8), std::string("\x89PNG\r\n\x1a\n"));
    ASSERT_EQ(std::system(("printf 'just words' | " + display + "xclip -selection clipboard").c_str()), 0);
    auto text_held = offered("STRING", false);
    ASSERT_TRUE(text_held) << failure(text_held.error());
    auto words = invoke("read_clipboard_image", json::object());
    ASSERT_TRUE(words) << words.error();
    EXPECT_TRUE(words->is_null()) << words->dump();

    // An owner that takes the selection and never answers: the read gives up
    // after its 5 s with the sentence, and a read once a working owner holds
    // the clipboard again gets the image (the abandoned request blocks nothing).
    {
        ClipboardOwner stalled(m_harness->display_name(), "image/png", png_file.string());
        ASSERT_TRUE(stalled.started());
        auto owned = wait_until("the stalled owner holding the clipboard", [&]() -> Result<bool> {
            return TRY(clipboard_targets(m_harness->display_name())).find("image/png") != std::string::npos;
        });
        ASSERT_TRUE(owned) << failure(owned.error());
        ASSERT_TRUE(stalled.stop());
        auto silent = invoke("read_clipboard_image", json::object());
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error(), R"(read_clipboard_image: "The clipboard did not answer in time.")");
    }
    ASSERT_EQ(std::system((display + "xclip -selection clipboard -t image/png -i " + png_file.string()).c_str()), 0);
    auto held_again = offered("image/png", true);
    ASSERT_TRUE(held_again) << failure(held_again.error());
    auto after = invoke("read_clipboard_image", json::object());
    ASSERT_TRUE(after) << after.error();
    ASSERT_TRUE(after->is_string()) << after->dump();
    auto after_png = crypto::base64_decode(after->get<std::string>());
    ASSERT_TRUE(after_png);
    ASSERT_GE(after_png->size(), 8u);
    EXPECT_EQ(std::string(after_png->begin(), after_png->begin() + 8), std::string("\x89PNG\r\n\x1a\n"));
}

}  // namespace companion_window_test
