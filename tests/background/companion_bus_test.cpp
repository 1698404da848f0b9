// The companion with real parts on a private session bus: the tray item and
// its menu as a tray host sees them (a StatusNotifierWatcher stand-in), the
// close rule, the settings command through the dispatcher with launch at
// login in a temporary XDG_CONFIG_HOME, and accepted phone events turned
// into notifications (a notification server stand-in that can refuse).
// The companion is process-wide, so one test walks through the whole life.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "background/companion_state.h"
#include "background/status_commands.h"
#include "ondova/companion_continuity.h"
#include "ondova/ledger/records.h"
#include "shell/plugins/launch_at_login.h"
#include "support/signed_in_commands.h"

namespace companion_bus_test {

using namespace talix;
using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 20s;

constexpr const char* DESKTOP_INTROSPECTION = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

struct Notification {
    std::string summary;
    std::string body;
};

// The desktop's side on its own connection and thread: a tray host's
// watcher that records the items registered with it, and a notification
// server that records Notify calls or refuses them.
class DesktopStandIn {
public:
    explicit DesktopStandIn(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready; });
    }
    ~DesktopStandIn() {
        if (m_loop != nullptr) g_main_loop_quit(m_loop);
        m_thread.join();
    }

    GDBusConnection* connection() const { return m_connection; }
    void set_refuse_notifications(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuse = refuse;
    }
    std::vector<Notification> notifications() const {
        std::lock_guard lock(m_mutex);
        return m_notifications;
    }
    std::vector<std::string> registered_items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(DESKTOP_INTROSPECTION, nullptr);
        static const GDBusInterfaceVTable VTABLE = {handle, nullptr, nullptr, {}};
        if (m_connection != nullptr) {
            g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher", node->interfaces[0], &VTABLE,
                                              this, nullptr, nullptr);
            g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications", node->interfaces[1],
                                              &VTABLE, this, nullptr, nullptr);
            for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
                GVariant* owned = g_dbus_connection_call_sync(
                    m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                    nullptr);
                if (owned != nullptr) g_variant_unref(owned);
            }
        }
        g_clear_error(&error);
        {
            std::lock_guard lock(m_mutex);
            m_ready = true;
        }
        m_changed.notify_all();
        g_main_loop_run(m_loop);
        if (m_connection != nullptr) g_object_unref(m_connection);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void handle(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<DesktopStandIn*>(data);
        std::unique_lock lock(self->m_mutex);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            self->m_items.emplace_back(service[0] == '/' ? sender : service);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (self->m_refuse) {
            lock.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       "refused");
            return;
        }
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr,
                      nullptr, nullptr);
        self->m_notifications.push_back({summary, body});
        const auto id = static_cast<guint32>(self->m_notifications.size());
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_refuse = false;
    std::vector<Notification> m_notifications;
    std::vector<std::string> m_items;
};

// Runs the main context of this thread (where the tray answers the bus)
// until `done` holds, bounded by WAIT_LIMIT.
bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A bus call made from another thread while this one serves the tray.
GVariant* tray_call(GDBusConnection* bus, const std::string& service, const char* path, const char* interface,
                    const char* method, GVariant* parameters) {
    g_variant_ref_sink(parameters);
    auto answer = std::async(std::launch::async, [&] {
        return g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    });
    pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
    GVariant* reply = answer.get();
    g_variant_unref(parameters);
    return reply;
}

struct MenuEntry {
    std::string label;
    bool enabled = false;
};

std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const std::string& service) {
    GVariant* reply = tray_call(bus, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuEntry> out;
    if (reply == nullptr) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        MenuEntry entry;
        const gchar* label = nullptr;
        gboolean enabled = FALSE;
        if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
        out.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

void click(GDBusConnection* bus, const std::string& service, int id) {
    GVariant* reply = tray_call(bus, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
}

std::string item_property(GDBusConnection* bus, const std::string& service, const char* name) {
    GVariant* reply = tray_call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return "<no answer>";
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* value = g_variant_get_variant(boxed);
    std::string out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        out = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const gchar* title = nullptr;
        const gchar* text = nullptr;
        g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, &text);
        out = std::string(title) + " / " + text;
    }
    g_variant_unref(value);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
}

ondova::ledger::ContinuityEventEnvelope phone_event(std::string id, std::string account, std::string domain,
                                                    std::string type, json::Value data) {
    ondova::ledger::ContinuityEventEnvelope e;
    e.event_id = std::move(id);
    e.origin.account_ref = std::move(account);
    e.payload.domain = std::move(domain);
    e.payload.event_type = std::move(type);
    e.payload.data = std::move(data);
    return e;
}

ondova::ledger::ContinuityEventEnvelope message(int n, std::string text, std::string account = "account.7") {
    return phone_event("msg-" + std::to_string(n), std::move(account), "conversations.messages", "message.created",
                       {{"conversationId", "conversation-secret-id"}, {"text", std::move(text)}});
}

class CompanionBus : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("companion-bus");
        m_env.set("XDG_CONFIG_HOME", (m_dir->path() / "config").string());
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_NE(address, nullptr);
        m_desktop.emplace(address);
        ASSERT_NE(m_desktop->connection(), nullptr);
    }

    // Pushes a batch as the sync route does once the ledger accepted it.
    void push(const std::vector<ondova::ledger::ContinuityEventEnvelope>& events) {
        auto connection = db();
        auto account = accounts::authority::current(connection);
        ASSERT_TRUE(account && *account);
        std::vector<std::string> accepted;
        for (const auto& e : events) accepted.push_back(e.event_id);
        background::handle_authenticated_continuity_events(connection, **account, events, accepted);
    }

    std::optional<std::string> activity(const char* column) {
        return text(std::string("SELECT ") + column +
                    " FROM desktop_background_account_activity WHERE owner_account_ref = 'account.7'");
    }

    std::size_t events_named(std::string_view name) {
        std::size_t n = 0;
        for (const auto& e : m_app->events())
            if (e.name == name) ++n;
        return n;
    }

    std::optional<DesktopStandIn> m_desktop;
};

TEST_F(CompanionBus, TrayMenuCloseRuleSettingsAndPhoneNotifications) {
    auto window = m_app->open_window("main");
    char program[] = "talix-os";
    char* arguments[] = {program};
    background::set_process_arguments(arguments);
    background::register_background_app(m_app);
    // Launch at login as the shell registers it: the real autostart entry.
    background::register_launch_at_login(background::LaunchAtLoginService{
        .is_enabled = [] { return shell::plugins::LaunchAtLogin().is_enabled(); },
        .enable = [] { return shell::plugins::LaunchAtLogin().enable(); },
        .disable = [] { return shell::plugins::LaunchAtLogin().disable(); },
    });
    ASSERT_TRUE(background::initialize(*m_app, *m_states, m_root, "device-test"));
    ASSERT_TRUE(background::initialize(*m_app, *m_states, m_root, "device-test")) << "a second start changes nothing";
    EXPECT_EQ(count("SELECT start_count FROM desktop_background_companion WHERE device_id = 'device-test'"), 1);
    auto state = m_states->get<background::BackgroundCompanionState>();
    ASSERT_NE(state, nullptr);
    std::vector<int> exits;
    state->request_exit = [&](int code) { exits.push_back(code); };
    start_dispatcher({background::command_table()});

    // The item registers with the tray host and shows the four entries.
    ASSERT_TRUE(pump_until([&] { return !m_desktop->registered_items().empty(); }));
    const std::string service = m_desktop->registered_items().front();
    GDBusConnection* bus = m_desktop->connection();
    EXPECT_EQ(item_property(bus, service, "Id"), "talix-background-companion");
    // Regression: the item carried only IconName "talix-os", which no theme
    // of a build run from its folder has, so the panel drew nothing.
    {
        GVariant* reply = tray_call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
        ASSERT_NE(reply, nullptr);
        GVariant* boxed = g_variant_get_child_value(reply, 0);
        GVariant* pixmaps = g_variant_get_variant(boxed);
        ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
        ASSERT_GE(g_variant_n_children(pixmaps), 1u);
        for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
            gint32 width = 0;
            gint32 height = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
            EXPECT_EQ(width, height);
            EXPECT_EQ(g_variant_get_size(bytes), static_cast<gsize>(width) * height * 4);
            g_variant_unref(bytes);
        }
        g_variant_unref(pixmaps);
        g_variant_unref(boxed);
        g_variant_unref(reply);
    }
    const std::string line = "foreground only | continuity inactive | no trusted devices | scheduler inactive";
    EXPECT_EQ(item_property(bus, service, "ToolTip"), "TALIX OS / TALIX OS | " + line);
    auto menu = menu_layout(bus, service);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].label, "Status: " + line);
    EXPECT_FALSE(menu[0].enabled) << "the status line is information only";
    EXPECT_EQ(menu[1].label, "Show TALIX OS");
    EXPECT_TRUE(menu[1].enabled);
    EXPECT_EQ(menu[2].label, "Hide to tray");
    EXPECT_FALSE(menu[2].enabled) << "close to tray is off on a new device";
    EXPECT_EQ(menu[3].label, "Quit TALIX OS");
    click(bus, service, 3);
    EXPECT_EQ(window->requests(), std::vector<std::string>{}) << "Hide does nothing while close to tray is off";

    // Bad settings input is refused with the reader's message and changes nothing.
    struct Bad {
        std::string name;
        json::Value input;
        std::string expected;
    };
    const Bad bad[] = {
        {"missing", json::Value::parse(R"({"closeToTray":true,"launchAtLogin":false})"), "notificationsEnabled"},
        {"null", json::Value::parse(R"({"closeToTray":null,"launchAtLogin":false,"notificationsEnabled":true})"), "closeToTray"},
        {"string", json::Value::parse(R"({"closeToTray":true,"launchAtLogin":"yes","notificationsEnabled":true})"), "launchAtLogin"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        auto answer = call("update_background_companion_settings", {{"input", c.input}});
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.value.dump().find(c.expected), std::string::npos) << answer.value.dump();
    }
    EXPECT_EQ(count("SELECT close_to_tray FROM desktop_background_companion"), 0);

    // Launch at login: a file where the autostart folder should be refuses
    // with the sentence and saves nothing.
    ASSERT_TRUE(m_dir->write_file("config/autostart", "not a folder"));
    const json::Value turn_on = {{"input", {{"closeToTray", true}, {"launchAtLogin", true}, {"notificationsEnabled", true}}}};
    auto refused = call("update_background_companion_settings", turn_on);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Windows login launch could not be enabled.");
    EXPECT_EQ(count("SELECT close_to_tray FROM desktop_background_companion"), 0);
    std::filesystem::remove(m_dir->path() / "config/autostart");

    auto status = call("update_background_companion_settings", turn_on);
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["launchAtLoginState"], "enabled");
    EXPECT_EQ(status.value["processMode"], "foreground-companion");
    EXPECT_EQ(status.value["deviceScope"].get<std::string>().size(), 30u);
    EXPECT_NE(status.value["listenerStatus"], "inactive") << "close to tray starts the listener";
    auto entry = test::read_text_file(m_dir->path() / "config/autostart/talix-os.desktop");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_NE(entry->find("--background"), std::string::npos);
    EXPECT_EQ(count("SELECT close_to_tray + notifications_enabled + launch_at_login_desired FROM "
                    "desktop_background_companion"), 3);

    // Hide from the tray: the window hides and the mode reads background.
    ASSERT_TRUE(pump_until([&] { return menu_layout(bus, service)[2].enabled; }));
    click(bus, service, 3);
    EXPECT_EQ(window->requests(), std::vector<std::string>{"hide"});
    menu = menu_layout(bus, service);
    EXPECT_TRUE(menu[0].label.starts_with("Status: background companion | continuity ")) << menu[0].label;

    // Twenty messages and two transitions of one work while hidden: one
    // notification for the last message and one for the later transition,
    // ids as digests, markup escaped.
    std::vector<ondova::ledger::ContinuityEventEnvelope> batch;
    for (int i = 0; i < 19; ++i) batch.push_back(message(i, "earlier " + std::to_string(i)));
    batch.push_back(message(19, "last <b>bold</b> & done"));
    const json::Value waiting = {{"workRef", "work-secret"}, {"body", {{"type", "lifecycle_observed"}, {"state", "waiting"}}}};
    const json::Value finished = {{"workRef", "work-secret"}, {"body", {{"type", "terminal_reported"}, {"summary", "ok"}}}};
    batch.push_back(phone_event("w1", "account.7", "zurirorer.work", "work.event.appended", waiting));
    batch.push_back(phone_event("w2", "account.7", "zurirorer.work", "work.event.appended", finished));
    push(batch);
    auto shown = m_desktop->notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].summary.starts_with("TALIX OS - new message (conversation ")) << shown[0].summary;
    EXPECT_EQ(shown[0].summary.size(), std::string("TALIX OS - new message (conversation 12345678)").size());
    EXPECT_EQ(shown[0].body, "last &lt;b&gt;bold&lt;/b&gt; &amp; done");
    EXPECT_TRUE(shown[1].summary.starts_with("TALIX OS - Zurirorer: Finished (work ")) << shown[1].summary;
    EXPECT_EQ(shown[1].body, "Finished. ok");
    for (const auto& n : shown) EXPECT_EQ(n.summary.find("secret"), std::string::npos) << "ids never in the clear";
    EXPECT_TRUE(activity("last_notification_at"));
    EXPECT_FALSE(activity("last_error"));
    ASSERT_TRUE(pump_until([&] { return events_named("ondova://messages-updated") == 1; }));
    for (const auto& e : m_app->events())
        if (e.name == "ondova://messages-updated") {
            EXPECT_EQ(e.payload["reason"], "continuity-push");
            ASSERT_EQ(e.payload["zurirorer"].size(), 1u) << "one pending signal per work";
            EXPECT_EQ(e.payload["zurirorer"][0]["transition"], "terminal");
        }

    // A server that refuses: the activity row keeps the sentence.
    m_desktop->set_refuse_notifications(true);
    push({message(30, "refused")});
    EXPECT_EQ(activity("last_error"), "A desktop notification could not be displayed.");
    m_desktop->set_refuse_notifications(false);

    // Another account's envelopes are ignored entirely.
    exec("UPDATE desktop_background_account_activity SET updated_at = 'marker'");
    push({message(40, "not ours", "account.8")});
    EXPECT_EQ(activity("updated_at"), "marker");

    // Shown again from the tray: nothing is notified while visible, the
    // row still records the signal and clears the error.
    click(bus, service, 2);
    EXPECT_EQ(window->requests(), (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
    exec("UPDATE desktop_background_account_activity SET last_notification_at = 'earlier'");
    push({message(50, "while visible")});
    EXPECT_EQ(m_desktop->notifications().size(), 2u);
    EXPECT_EQ(activity("last_notification_at"), "earlier");
    EXPECT_FALSE(activity("last_error"));

    // Close rule: close to tray hides; after Quit every close quits.
    EXPECT_EQ(background::handle_window_event(*m_states, "other", background::WindowEvent::close_requested),
              background::WindowEventOutcome::pass);
    EXPECT_EQ(background::handle_window_event(*m_states, "main", background::WindowEvent::close_requested),
              background::WindowEventOutcome::hide_to_tray);
    click(bus, service, 4);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(background::handle_window_event(*m_states, "main", background::WindowEvent::close_requested),
              background::WindowEventOutcome::exit_application);

    // A save that fails after the entry was removed puts the entry back.
    const auto autostart = m_dir->path() / "config/autostart/talix-os.desktop";
    ASSERT_TRUE(std::filesystem::exists(autostart));
    exec("ALTER TABLE desktop_background_companion RENAME TO desktop_background_companion_away");
    const json::Value turn_off = {{"input", {{"closeToTray", true}, {"launchAtLogin", false}, {"notificationsEnabled", true}}}};
    auto unsaved = call("update_background_companion_settings", turn_off);
    EXPECT_FALSE(unsaved.ok);
    EXPECT_EQ(unsaved.value, "Unable to save desktop companion settings.");
    EXPECT_TRUE(std::filesystem::exists(autostart)) << "the removed entry was put back";
    exec("ALTER TABLE desktop_background_companion_away RENAME TO desktop_background_companion");

    // Broken locks give their sentences instead of working on half-changed state.
    state->listener_lock.lock_ignoring_poison().poison();
    background::ensure_continuity_listener(*state);
    auto detail = state->runtime.with_locked("", [](background::RuntimeRecord& r) { return r.listener_detail; });
    ASSERT_TRUE(detail);
    EXPECT_EQ(*detail, "Continuity listener coordination is unavailable.");
    (void)state->runtime.lock("")->poison();
    EXPECT_EQ(state->settings().error(), "Desktop companion runtime state is unavailable.");
    auto unavailable = call("read_background_companion_status");
    EXPECT_FALSE(unavailable.ok);
    EXPECT_EQ(unavailable.value, "Desktop companion runtime state is unavailable.");
}

}  // namespace companion_bus_test
