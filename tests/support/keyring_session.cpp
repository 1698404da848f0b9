#include "support/keyring_session.h"

#include "support/bus_config.h"
#include "support/private_bus.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace talix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto READY_TIMEOUT = 20s;
// The keyring is a throwaway; the password only has to reach the daemon on
// stdin so it creates and unlocks "login".
constexpr std::string_view KEYRING_PASSWORD = "talix-throwaway-keyring";
constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";

std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

Result<int> open_log(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("could not open {}: {}", path, std::strerror(errno)));
    return fd;
}

std::string tail_of(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return "(no log)";
    return text->size() > 4000 ? "..." + text->substr(text->size() - 4000) : *text;
}

// Value of one key of a D-Bus address ("unix:path=/x,guid=abc").
std::string address_field(const std::string& address, std::string_view key) {
    std::string needle = fmt::format("{}=", key);
    std::size_t pos = address.find(':');
    if (pos == std::string::npos) return {};
    for (++pos; pos < address.size();) {
        std::size_t end = address.find(',', pos);
        std::string_view item(address.data() + pos, (end == std::string::npos ? address.size() : end) - pos);
        if (item.starts_with(needle)) return std::string(item.substr(needle.size()));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return {};
}

// The private dbus-daemon and this process's GDBus session connection bound
// to it; lives until the process exits.
struct PrivateBus {
    std::optional<TempDir> dir;
    ChildProcess daemon;
    std::string address;
    GDBusConnection* connection = nullptr;  // the process-wide one; never released
};

std::mutex g_bus_mutex;
std::unique_ptr<PrivateBus> g_bus;  // destroyed at exit: stops the daemon
std::atomic<bool> g_session_active = false;

// The keyring daemon an ended session left for the next one, with its
// folder. Main thread only (as sessions are); destroyed at exit before the
// bus, which stops the daemon.
struct ParkedKeyring {
    std::optional<TempDir> dir;
    ChildProcess daemon;
};
std::unique_ptr<ParkedKeyring> g_parked;
// What a newly started daemon offers: its collections and the collection
// behind the "default" alias. An emptied daemon must offer exactly these.
std::vector<std::string> g_fresh_collections;
std::string g_fresh_default;

Result<std::unique_ptr<PrivateBus>> start_private_bus() {
    auto bus = std::make_unique<PrivateBus>();
    bus->dir = TRY(TempDir::create("talix-dbus"));
    const TempDir& dir = *bus->dir;
    // Our own configuration: the socket inside the private folder, no
    // service activation (so nothing of the real system starts on it).
    std::string config = private_session_bus_config("unix:dir=" + dir.path().string());
    auto config_path = TRY(dir.write_file("bus.conf", config));

    Pipe address_pipe = TRY(Pipe::create());
    int log = TRY(open_log(dir.file("bus.log")));
    SpawnOptions options;
    options.argv = {"dbus-daemon", "--config-file=" + config_path.string(), "--nofork", "--print-address=3"};
    options.stdout_fd = log;
    options.stderr_fd = log;
    options.extra_fds = {{address_pipe.write, 3}};
    auto daemon = ChildProcess::spawn(options);
    ::close(log);
    if (!daemon) return fail(daemon.error());
    bus->daemon = std::move(*daemon);
    address_pipe.close_write();

    std::string line;
    while (line.find('\n') == std::string::npos) {
        TRY(wait_readable(address_pipe.read, READY_TIMEOUT, "dbus-daemon to print its address"));
        char buffer[512];
        ssize_t n = ::read(address_pipe.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return fail(fmt::format("dbus-daemon ended before printing its address; log: {}",
                                    tail_of(dir.path() / "bus.log")));
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    bus->address = line.substr(0, line.find('\n'));

    // Never run against the user's own bus: the address must be new and its
    // socket must live in our private folder.
    if (env_value("DBUS_SESSION_BUS_ADDRESS") == bus->address) {
        return fail("refusing to run: the private bus has the address of the existing session bus");
    }
    if (!address_field(bus->address, "path").starts_with(dir.path().string() + "/")) {
        return fail(fmt::format("refusing to run: dbus-daemon listens outside {}: {}", dir.path().string(),
                                bus->address));
    }

    // Bind GDBus's process-wide session connection (which libsecret uses)
    // to the private bus, and make sure it really is that bus: a connection
    // opened earlier by other code would still point at the user's.
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus->address);
    env.unset("DBUS_STARTER_ADDRESS");
    env.unset("DBUS_STARTER_BUS_TYPE");
    secret_service_disconnect();
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) return fail(fmt::format("could not open the session bus: {}", take_error(error)));
    const char* guid = g_dbus_connection_get_guid(connection);
    std::string expected_guid = address_field(bus->address, "guid");
    if (expected_guid.empty() || guid == nullptr || expected_guid != guid) {
        g_object_unref(connection);
        return fail("refusing to run: this process already holds a connection to another session bus");
    }
    // GDBus ends the process when a bus connection closes under it; the
    // private bus goes away at exit, which must not turn into a SIGTERM.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bus->connection = connection;
    return bus;
}

Result<PrivateBus*> private_bus() {
    std::lock_guard lock(g_bus_mutex);
    if (!g_bus) g_bus = TRY(start_private_bus());
    if (!g_bus->daemon.running()) return fail("the private dbus-daemon of this process has ended");
    return g_bus.get();
}

// True when `name` has an owner on the bus; an error when the bus fails.
Result<bool> name_has_owner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                                  nullptr, &error);
    if (reply == nullptr) return fail(fmt::format("the private bus did not answer: {}", take_error(error)));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Locked state of the collection behind the "default" alias, or nullopt
// while the daemon cannot answer yet.
std::optional<bool> default_collection_locked(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, SECRETS_NAME, "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> locked;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

// Waits (bounded) until nobody owns the Secret Service name, so the next
// daemon can claim it.
void wait_name_released() {
    std::lock_guard lock(g_bus_mutex);
    if (!g_bus || g_bus->connection == nullptr) return;
    auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        auto owned = name_has_owner(g_bus->connection, SECRETS_NAME);
        if (!owned || !*owned) return;
        std::this_thread::sleep_for(10ms);
    }
}

// Calls `method` on the Secret Service; the reply, or an error.
Result<GVariant*> call_secrets(GDBusConnection* bus, const std::string& path, const char* interface,
                               const char* method, GVariant* parameters, const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, SECRETS_NAME, path.c_str(), interface, method, parameters,
                                                  reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                                                  &error);
    if (reply == nullptr) return fail(fmt::format("{}.{} on {}: {}", interface, method, path, take_error(error)));
    return reply;
}

// The object paths of an "ao" property.
Result<std::vector<std::string>> path_list(GDBusConnection* bus, const std::string& path, const char* interface,
                                           const char* property) {
    GVariant* reply = TRY(call_secrets(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)")));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::vector<std::string> paths;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("ao"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&o", &item)) paths.emplace_back(item);
    }
    const bool typed = g_variant_is_of_type(value, G_VARIANT_TYPE("ao"));
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!typed) return fail(fmt::format("{} of {} is not a list of objects", property, path));
    std::sort(paths.begin(), paths.end());
    return paths;
}

Result<std::vector<std::string>> collections(GDBusConnection* bus) {
    return path_list(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections");
}

Result<std::vector<std::string>> items_of(GDBusConnection* bus, const std::string& collection) {
    return path_list(bus, collection, "org.freedesktop.Secret.Collection", "Items");
}

Result<std::string> default_alias(GDBusConnection* bus) {
    GVariant* reply = TRY(call_secrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                       g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)")));
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path != nullptr ? path : "";
    g_variant_unref(reply);
    return out;
}

// Deletes an item or a collection; one that asks for a prompt is refused.
Result<void> delete_object(GDBusConnection* bus, const std::string& path, const char* interface) {
    GVariant* reply = TRY(call_secrets(bus, path, interface, "Delete", nullptr, G_VARIANT_TYPE("(o)")));
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(&o)", &prompt);
    const bool prompted = prompt == nullptr || std::string_view(prompt) != "/";
    g_variant_unref(reply);
    if (prompted) return fail(fmt::format("deleting {} needs a prompt", path));
    return {};
}

// Records what a newly started daemon offers (the same for every daemon of
// this kind), the state an emptied daemon must be back in.
Result<void> note_fresh_keyring(GDBusConnection* bus) {
    g_fresh_collections = TRY(collections(bus));
    g_fresh_default = TRY(default_alias(bus));
    return {};
}

// Deletes every item of every collection and every collection a new daemon
// does not have, then proves the keyring is as a new daemon offers it: the
// same collections, none holding an item, the default one unlocked.
Result<void> empty_keyring(GDBusConnection* bus) {
    if (g_fresh_collections.empty() || g_fresh_default.empty()) return fail("no new keyring seen yet");
    for (const std::string& collection : TRY(collections(bus))) {
        for (const std::string& item : TRY(items_of(bus, collection)))
            TRY(delete_object(bus, item, "org.freedesktop.Secret.Item"));
        if (!std::binary_search(g_fresh_collections.begin(), g_fresh_collections.end(), collection))
            TRY(delete_object(bus, collection, "org.freedesktop.Secret.Collection"));
    }
    const auto left = TRY(collections(bus));
    if (left != g_fresh_collections) return fail("the keyring's collections differ from a new keyring's");
    for (const std::string& collection : left) {
        const auto items = TRY(items_of(bus, collection));
        if (!items.empty()) return fail(fmt::format("{} still holds {} item(s)", collection, items.size()));
    }
    if (TRY(default_alias(bus)) != g_fresh_default) return fail("the default alias names another collection");
    const auto locked = default_collection_locked(bus);
    if (!locked || *locked) return fail("the default collection is not unlocked");
    return {};
}

// Empties the folders a kept daemon's session hands to children (HOME and
// the XDG folders), keeping only the daemon's own files: its keyrings and
// its runtime folder.
Result<void> empty_session_folders(const TempDir& dir) {
    for (const char* sub : {"home", "config", "cache", "data"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / sub, ec)) {
            if (std::string_view(sub) == "data" && entry.path().filename() == "keyrings") continue;
            std::filesystem::remove_all(entry.path(), ec);
            if (ec) return fail(fmt::format("could not empty {}: {}", entry.path().string(), ec.message()));
        }
        if (ec) return fail(fmt::format("could not list {}: {}", dir.file(sub), ec.message()));
    }
    return {};
}

// Ends a kept daemon, if any, and waits until its name is free.
void discard_parked_keyring() {
    if (!g_parked) return;
    g_parked->daemon.stop();
    g_parked.reset();
    wait_name_released();
}

}  // namespace

namespace {

// A synchronous call to the keyring on the bus at `address`.
Result<GVariant*> bus_call(const std::string& address, const char* path, const char* interface, const char* method,
                           GVariant* parameters, const GVariantType* reply_type) {
    auto connected = connect_to_bus(address);
    if (!connected) return fail("session bus: " + connected.error());
    GDBusConnection* bus = *connected;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, parameters,
                                                  reply_type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return fail(fmt::format("{}.{}: {}", interface, method, text));
    }
    return reply;
}

constexpr const char* LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login";

}  // namespace

Result<void> lock_login_collection(const std::string& bus_address) {
    const char* objects[] = {LOGIN_COLLECTION, nullptr};
    GVariant* reply = TRY(bus_call(bus_address, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                   g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)")));
    g_variant_unref(reply);
    return {};
}

Result<void> unlock_login_collection(const std::string& bus_address) {
    // gnome-keyring's own unlock with the password, over a plain session
    // (the password crosses the private bus of this test only), which
    // belongs to the connection that opened it: both calls share one.
    auto connected = connect_to_bus(bus_address);
    if (!connected) return fail("session bus: " + connected.error());
    GDBusConnection* bus = *connected;
    GError* error = nullptr;
    auto call = [&](const char* interface, const char* method, GVariant* parameters,
                    const GVariantType* reply_type) -> Result<GVariant*> {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      interface, method, parameters, reply_type,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply != nullptr) return reply;
        std::string text = error->message;
        g_clear_error(&error);
        return fail(fmt::format("{}.{}: {}", interface, method, text));
    };
    struct Closer {
        GDBusConnection* bus;
        ~Closer() {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    } closer{bus};
    GVariant* opened = TRY(call("org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)")));
    const char* session = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, KEYRING_PASSWORD.data(), KEYRING_PASSWORD.size(), 1),
        "text/plain");
    GVariant* reply = TRY(call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                               g_variant_new("(o@(oayays))", LOGIN_COLLECTION, secret), nullptr));
    g_variant_unref(reply);
    return {};
}

Result<void> KeyringSession::lock_login_collection() { return talix::test::lock_login_collection(m_bus_address); }
Result<void> KeyringSession::unlock_login_collection() { return talix::test::unlock_login_collection(m_bus_address); }

Result<ChildProcess> spawn_unlocked_keyring_daemon(std::vector<std::string> env, const std::filesystem::path& log) {
    // No display: a prompt must fail here rather than appear on any screen.
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=");
    });
    Pipe password = TRY(Pipe::create());
    int log_fd = TRY(open_log(log.string()));
    SpawnOptions options;
    options.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    options.env = std::move(env);
    options.stdin_fd = password.read;
    options.stdout_fd = log_fd;
    options.stderr_fd = log_fd;
    auto keyring = ChildProcess::spawn(options);
    ::close(log_fd);
    if (!keyring) return fail(keyring.error());
    password.close_read();
    // The password goes through stdin, never the command line; the daemon
    // reads to end of file.
    if (::write(password.write, KEYRING_PASSWORD.data(), KEYRING_PASSWORD.size()) !=
        static_cast<ssize_t>(KEYRING_PASSWORD.size())) {
        return fail(fmt::format("could not hand the password to gnome-keyring-daemon; log: {}", tail_of(log)));
    }
    password.close_write();
    return std::move(*keyring);
}

Result<std::unique_ptr<KeyringSession>> KeyringSession::start() { return start(false); }

Result<std::unique_ptr<KeyringSession>> KeyringSession::start_fresh() { return start(true); }

Result<std::unique_ptr<KeyringSession>> KeyringSession::start(bool fresh) {
    bool expected = false;
    if (!g_session_active.compare_exchange_strong(expected, true)) {
        return fail("refusing to run: another KeyringSession is active in this process");
    }
    std::unique_ptr<KeyringSession> session(new KeyringSession());
    session->m_active = true;
    PrivateBus* bus = TRY(private_bus());
    session->m_bus_address = bus->address;
    session->m_env.set("DBUS_SESSION_BUS_ADDRESS", bus->address);
    session->m_env.unset("DBUS_STARTER_ADDRESS");
    session->m_env.unset("DBUS_STARTER_BUS_TYPE");

    if (!fresh && g_parked && g_parked->daemon.running()) {
        // The daemon of an earlier session: handed out only once it is
        // proven empty, otherwise replaced.
        if (empty_keyring(bus->connection) && empty_session_folders(*g_parked->dir)) {
            session->m_dir = std::move(g_parked->dir);
            session->m_keyring = std::move(g_parked->daemon);
            g_parked.reset();
            session->m_reused = true;
            return session;
        }
    }
    discard_parked_keyring();
    TRY(session->start_new_daemon());
    return session;
}

Result<void> KeyringSession::start_new_daemon() {
    m_dir = TRY(TempDir::create("talix-keyring"));
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
        std::error_code ec;
        std::filesystem::create_directories(m_dir->path() / sub, ec);
        if (ec) return fail(fmt::format("could not create {}: {}", m_dir->file(sub), ec.message()));
    }
    ::chmod(m_dir->file("runtime").c_str(), 0700);
    // gnome-keyring-daemon can abort on its own start-up race: a property
    // read that reaches the collection before the daemon has set it up
    // (GDBus "invoke_get_property_in_idle_cb" assertion). A daemon that died
    // before it offered its collection is started again, a few times at most.
    constexpr int START_ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        TRY(start_keyring());
        auto ready = wait_until_unlocked();
        if (ready) break;
        if (attempt == START_ATTEMPTS || !m_keyring.exit_status()) return ready;
        wait_name_released();
    }
    TRY(note_fresh_keyring(TRY(private_bus())->connection));
    return {};
}

KeyringSession::~KeyringSession() {
    // libsecret caches its service proxy; drop it so the next session's
    // calls start from a new connection.
    secret_service_disconnect();
    if (m_active && m_dir && m_keyring.running()) {
        // Kept for the next session, which empties it first.
        discard_parked_keyring();
        g_parked = std::make_unique<ParkedKeyring>();
        g_parked->dir = std::move(m_dir);
        g_parked->daemon = std::move(m_keyring);
    } else {
        stop_keyring_daemon();
    }
    m_env.restore();
    m_dir.reset();
    if (m_active) g_session_active = false;
}

std::vector<std::pair<std::string, std::optional<std::string>>> KeyringSession::child_environment() const {
    const TempDir& dir = *m_dir;
    return {
        {"DBUS_SESSION_BUS_ADDRESS", m_bus_address},
        {"DBUS_STARTER_ADDRESS", std::nullopt},
        {"DBUS_STARTER_BUS_TYPE", std::nullopt},
        {"HOME", dir.file("home")},
        {"XDG_DATA_HOME", dir.file("data")},
        {"XDG_CONFIG_HOME", dir.file("config")},
        {"XDG_CACHE_HOME", dir.file("cache")},
        {"XDG_RUNTIME_DIR", dir.file("runtime")},
        {"GNOME_KEYRING_CONTROL", std::nullopt},
        {"SSH_AUTH_SOCK", std::nullopt},
    };
}

Result<void> KeyringSession::start_keyring() {
    m_keyring =
        TRY(spawn_unlocked_keyring_daemon(environment_with(child_environment()), m_dir->path() / "keyring.log"));
    return {};
}

Result<void> KeyringSession::wait_until_unlocked() {
    GDBusConnection* bus = TRY(private_bus())->connection;
    auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = m_keyring.exit_status()) {
            return fail(fmt::format("gnome-keyring-daemon {}; log: {}", describe_wait_status(*status), log_tail()));
        }
        bool owned = TRY(name_has_owner(bus, SECRETS_NAME));
        if (owned) {
            auto locked = default_collection_locked(bus);
            if (locked && !*locked) return {};
        }
        std::this_thread::sleep_for(20ms);
    }
    return fail(fmt::format("gnome-keyring-daemon did not offer an unlocked default collection within {} s; log: {}",
                            READY_TIMEOUT.count(), log_tail()));
}

Result<void> KeyringSession::lock_all_collections() {
    GDBusConnection* bus = TRY(private_bus())->connection;
    const auto all = TRY(collections(bus));
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const std::string& path : all) g_variant_builder_add(&paths, "o", path.c_str());
    GVariant* reply = TRY(call_secrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                       g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)")));
    g_variant_unref(reply);
    auto locked = default_collection_locked(bus);
    if (!locked || !*locked) return fail("the default collection did not lock");
    return {};
}

Result<void> KeyringSession::unlock_default_collection() {
    GDBusConnection* bus = TRY(private_bus())->connection;
    const std::string collection = TRY(default_alias(bus));
    // gnome-keyring's own interface for unlocking with the password, with
    // the secret passed in a plain session (the bus is private to the test).
    GVariant* opened = TRY(call_secrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                        G_VARIANT_TYPE("(vo)")));
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session != nullptr ? session : "";
    g_variant_unref(output);
    g_variant_unref(opened);
    GVariant* password = g_variant_new("(o@ay@ays)", session_path.c_str(),
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, KEYRING_PASSWORD.data(),
                                                                 KEYRING_PASSWORD.size(), 1),
                                       "text/plain");
    GVariant* reply = TRY(call_secrets(bus, "/org/freedesktop/secrets",
                                       "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                       "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(),
                                                                                 password),
                                       G_VARIANT_TYPE("()")));
    g_variant_unref(reply);
    auto locked = default_collection_locked(bus);
    if (!locked || *locked) return fail("the default collection did not unlock");
    return {};
}

void KeyringSession::stop_keyring_daemon() {
    if (m_keyring.pid() <= 0) return;
    m_keyring.stop();
    wait_name_released();
}

std::string KeyringSession::log_tail() const { return tail_of(m_dir->path() / "keyring.log"); }

Result<std::unique_ptr<EmptySessionBus>> EmptySessionBus::start() {
    bool expected = false;
    if (!g_session_active.compare_exchange_strong(expected, true)) {
        return fail("refusing to run: a KeyringSession or EmptySessionBus is active in this process");
    }
    std::unique_ptr<EmptySessionBus> bus(new EmptySessionBus());
    bus->m_active = true;
    PrivateBus* shared = TRY(private_bus());
    bus->m_bus_address = shared->address;
    // A daemon kept from an earlier KeyringSession would still offer the
    // Secret Service.
    discard_parked_keyring();
    wait_name_released();
    {
        std::lock_guard lock(g_bus_mutex);
        if (TRY(name_has_owner(g_bus->connection, SECRETS_NAME)))
            return fail("the Secret Service name is still owned on the private bus");
    }
    secret_service_disconnect();
    bus->m_env.set("DBUS_SESSION_BUS_ADDRESS", shared->address);
    bus->m_env.unset("DBUS_STARTER_ADDRESS");
    bus->m_env.unset("DBUS_STARTER_BUS_TYPE");
    return bus;
}

EmptySessionBus::~EmptySessionBus() {
    secret_service_disconnect();
    m_env.restore();
    if (m_active) g_session_active = false;
}

}  // namespace talix::test
