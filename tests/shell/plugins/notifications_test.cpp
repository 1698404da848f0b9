// Notifications without a desktop: a stand-in notify-send on PATH that
// records its arguments, and a stand-in notification service on a private
// D-Bus bus that receives what a registered GApplication sends.
#include "shell/plugins/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/plugins/glib_handles.h"
#include "plugin_fixtures.h"

namespace talix::shell::plugins {
namespace notifications_test {

using Args = std::vector<std::string>;

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_application_get_default(), nullptr);
        auto fakes = testing::FakePrograms::create();
        ASSERT_TRUE(fakes.has_value()) << fakes.error();
        m_fakes = std::move(*fakes);
        ASSERT_TRUE(m_fakes->add("notify-send").has_value());
    }

    std::unique_ptr<testing::FakePrograms> m_fakes;
};

TEST_F(NotificationsTest, RefusesEmptyTitlesAndTextThatIsNotUtf8) {
    struct Case {
        std::string name;
        std::string title;
        std::string body;
        std::string error;
    };
    const std::string no_title = "A notification needs a title.";
    const std::string not_text = "A notification's text must be UTF-8 without NUL characters.";
    const std::vector<Case> cases = {
        {"empty title", "", "body", no_title},
        {"white space title", " \t\n ", "body", no_title},
        {"title not UTF-8", "Done \xff", "body", not_text},
        {"body not UTF-8", "Done", "\xc3\x28", not_text},
        {"NUL in title", std::string("Do\0ne", 5), "", not_text},
        {"NUL in body", "Done", std::string("a\0b", 3), not_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = notify(c.title, c.body);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), c.error);
    }
    // Refusals happen before anything starts, so nothing can arrive late.
    EXPECT_FALSE(m_fakes->was_started("notify-send"));
}

TEST_F(NotificationsTest, WithoutAnApplicationNotifySendGetsTitleAndBodyAfterTheOptions) {
    ASSERT_EQ(current_notification_route(), NotificationRoute::NotifySend);
    // A title that looks like an option stays a title; nothing is shell text.
    const std::string title = "--urgency=critical";
    const std::string body = "Build $(id) finished; `ls` > out";
    auto sent = notify(title, body);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(m_fakes->arguments_of("notify-send"), Result<Args>(Args{"--", title, body}));
}

TEST_F(NotificationsTest, AnEmptyBodyIsLeftOut) {
    auto sent = notify("Backup done", "");
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(m_fakes->arguments_of("notify-send"), Result<Args>(Args{"--", "Backup done"}));
}

TEST_F(NotificationsTest, WithoutApplicationOrNotifySendItFails) {
    m_fakes->hide_all();
    auto sent = notify("Backup done", "secret-looking body");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().rfind("Desktop notifications are not available: notify-send could not be started (", 0),
              0u)
        << sent.error();
    EXPECT_EQ(sent.error().find("secret-looking"), std::string::npos);
}

constexpr const char* NOTIFICATIONS_XML =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

// GLib's process-wide session connection, bound to the private bus. It must
// not end the process when the bus goes away at exit, and it is kept for the
// whole run so GLib never makes another one with that default.
void bind_shared_session_bus(const std::string& address, test::ScopedEnv& env) {
    env.set("DBUS_SESSION_BUS_ADDRESS", address);
    static GDBusConnection* shared = [] {
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
        return connection;
    }();
    ASSERT_NE(shared, nullptr);
}

TEST_F(NotificationsTest, ARegisteredApplicationSendsThroughTheSessionService) {
    auto bus = testing::PrivateBus::get();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    test::ScopedEnv env;
    bind_shared_session_bus((*bus)->address(), env);
    if (HasFatalFailure()) return;

    std::mutex mutex;
    std::vector<Args> received;
    auto service = testing::FakeService::start(
        (*bus)->address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", NOTIFICATIONS_XML,
        [&](const std::string& method, GVariant* parameters) -> GVariant* {
            const char* summary = nullptr;
            const char* body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            std::lock_guard lock(mutex);
            received.push_back(Args{method, summary, body});
            return g_variant_new("(u)", 1u);
        });
    ASSERT_TRUE(service.has_value()) << service.error();

    GObjectPtr<GApplication> app(g_application_new("org.talix.PluginsTest", G_APPLICATION_NON_UNIQUE));
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(app.get(), nullptr, &error)) << (error ? error->message : "");
    ASSERT_EQ(current_notification_route(), NotificationRoute::Application);

    auto sent = notify("Build finished", "All 12 checks passed");
    ASSERT_TRUE(sent.has_value()) << sent.error();

    // The application sends asynchronously; run its context until the
    // service has answered (bounded, for a broken run).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((*service)->replies_sent() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the notification service got nothing";
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, std::vector<Args>{Args({"Notify", "Build finished", "All 12 checks passed"})});
    }
    EXPECT_FALSE(m_fakes->was_started("notify-send"));

    // GLib 2.74's freedesktop notification sender and its notifications hold
    // each other, and freeing the application later crashes the process in
    // unrelated code; an application lives as long as its process anyway. So
    // this one is kept, but stops being the default.
    g_application_set_default(nullptr);
    (void)app.release();
    EXPECT_EQ(current_notification_route(), NotificationRoute::NotifySend);
}

}  // namespace notifications_test
}  // namespace talix::shell::plugins
