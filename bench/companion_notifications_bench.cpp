// A phone's push of 100 accepted message envelopes through the desktop
// companion (handle_authenticated_continuity_events: the account checks, the
// signals, one desktop notification, the activity row and the tray) to a
// notification server on a private session bus, beside its floor: one
// direct Notify call to the same server plus the activity upsert on an open
// connection. The ratio is reported as "x_floor" on the push.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "background/companion_state.h"
#include "background/desktop_notify.h"
#include "background/storage.h"
#include "background/tray.h"
#include "dispatcher/state_registry.h"
#include "dispatcher/test_support.h"
#include "ondova/companion_continuity.h"
#include "ondova/ledger/records.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"

namespace {

using namespace talix;

constexpr const char* NOTIFICATIONS_XML = R"xml(
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
</interface></node>)xml";

// A notification server on its own connection and thread; it answers every
// Notify with a fresh id.
class NotificationServer {
public:
    explicit NotificationServer(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_ready_changed.wait(lock, [&] { return m_ready; });
    }
    ~NotificationServer() {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, nullptr);
        static const GDBusInterfaceVTable VTABLE = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<NotificationServer*>(data);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->m_count));
            },
            nullptr, nullptr, {}};
        if (bus != nullptr) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &VTABLE,
                                              this, nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (owned != nullptr) g_variant_unref(owned);
        }
        {
            std::lock_guard lock(m_mutex);
            m_ready = true;
        }
        m_ready_changed.notify_all();
        g_main_loop_run(m_loop);
        if (bus != nullptr) g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_ready_changed;
    bool m_ready = false;
    guint32 m_count = 0;
};

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "cannot set up the companion benchmark: %s\n", what.c_str());
    std::abort();
}

// The private bus, the server, a signed-in workspace and the started
// companion (hidden, notifications on), made once for the program.
struct Setup {
    std::unique_ptr<test::EmptySessionBus> bus;
    std::optional<NotificationServer> server;
    std::optional<test::TempDir> dir;
    std::filesystem::path root;
    std::optional<storage::Connection> db;
    accounts::authority::ActiveAccountAuthority authority;
    std::shared_ptr<dispatcher::testing::TestApp> app = std::make_shared<dispatcher::testing::TestApp>();
    std::shared_ptr<dispatcher::StateRegistry> states = std::make_shared<dispatcher::StateRegistry>();
    std::vector<ondova::ledger::ContinuityEventEnvelope> batch;
    std::vector<std::string> accepted;
};

Setup& setup() {
    static std::optional<Setup> made;
    if (made) return *made;
    made.emplace();
    Setup& s = *made;
    auto bus = test::EmptySessionBus::start();
    if (!bus) give_up(bus.error());
    s.bus = std::move(*bus);
    s.server.emplace(s.bus->bus_address());
    auto dir = test::TempDir::create("talix-companion-bench");
    if (!dir) give_up(dir.error());
    s.dir.emplace(std::move(*dir));
    s.root = s.dir->path() / "workspace";
    std::filesystem::create_directories(s.root / "system");
    auto db = workspace::open_database(s.root);
    if (!db) give_up(db.error());
    s.db.emplace(std::move(*db));
    auto schema = [&]() -> Result<void> {
        TRY(workspace::create_core_tables(*s.db));
        TRY(ondova::migrations::create_ledger(*s.db));
        TRY(ondova::migrations::apply_all(*s.db, ondova::migrations::MIGRATIONS));
        return s.db->exec(
            "INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, "
            "signed_in, updated_at) VALUES ('default', 'active', 7, 'cred', 'm', 1, '2026-01-01T00:00:00Z');"
            "INSERT OR REPLACE INTO ondova_account_authority (id, active_account_ref, authority_revision, "
            "transition_state, updated_at) VALUES ('default', 'account.7', 5, 'active', '2026-01-01T00:00:00Z')");
    }();
    if (!schema) give_up(schema.error());
    auto current = accounts::authority::current(*s.db);
    if (!current || !*current) give_up(current ? "nobody signed in" : current.error());
    s.authority = **current;
    s.app->open_window("main");
    background::register_background_app(s.app);
    if (auto started = background::initialize(*s.app, *s.states, s.root, "device-bench"); !started)
        give_up(started.error());
    auto state = s.states->get<background::BackgroundCompanionState>();
    (void)state->runtime.with_locked("", [](background::RuntimeRecord& r) {
        r.settings.notifications_enabled = true;
        r.window_visible = false;
    });
    for (int i = 0; i < 100; ++i) {
        ondova::ledger::ContinuityEventEnvelope e;
        e.event_id = "event-" + std::to_string(i);
        e.origin.account_ref = "account.7";
        e.payload.domain = "conversations.messages";
        e.payload.event_type = "message.created";
        e.payload.data = {{"conversationId", "conversation-" + std::to_string(i % 7)},
                          {"text", "A message from the phone, number " + std::to_string(i)}};
        s.accepted.push_back(e.event_id);
        s.batch.push_back(std::move(e));
    }
    return s;
}

void BM_DirectNotifyAndActivityUpsert(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto shown = background::show_desktop_notification("TALIX OS - new message (conversation 0123abcd)",
                                                           "A message from the phone, number 99");
        auto row = background::storage::record_continuity_signal(*s.db, "account.7", "device-bench", true,
                                                                 std::nullopt);
        if (!shown || !row) state.SkipWithError("the floor's call failed");
        benchmark::DoNotOptimize(row);
    }
}

void BM_PushOfHundredMessages(benchmark::State& state) {
    Setup& s = setup();
    // The floor measured here too, in the same run, so the ratio compares
    // like with like.
    const auto floor_start = std::chrono::steady_clock::now();
    constexpr int FLOOR_ROUNDS = 50;
    for (int i = 0; i < FLOOR_ROUNDS; ++i) {
        (void)background::show_desktop_notification("TALIX OS - new message (conversation 0123abcd)", "floor");
        (void)background::storage::record_continuity_signal(*s.db, "account.7", "device-bench", true, std::nullopt);
    }
    const double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - floor_start).count() /
                         FLOOR_ROUNDS;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t pushes = 0;
    for (auto _ : state) {
        background::handle_authenticated_continuity_events(*s.db, s.authority, s.batch, s.accepted);
        ++pushes;
    }
    const double push = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(pushes);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["push_us"] = push * 1e6;
    state.counters["x_floor"] = floor > 0 ? push / floor : 0;
}

}  // namespace

BENCHMARK(BM_DirectNotifyAndActivityUpsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushOfHundredMessages)->Unit(benchmark::kMicrosecond);
