// SecretStore over libsecret. Items are addressed only by the attributes
// "service" and "username" (no schema attribute is added), searched for
// across all collections, and created in the default collection.
#include "keyring/stores.h"

// The object-path calls (secret-paths.h) are part of the unstable API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/c_handle.h"
#include "base/thread.h"

namespace talix::keyring {
namespace {

constexpr const char* SECRET_SERVICE_BUS_NAME = "org.freedesktop.secrets";

using ServiceHandle = CHandle<SecretService, g_object_unref>;
using CollectionHandle = CHandle<SecretCollection, g_object_unref>;
using ItemHandle = CHandle<SecretItem, g_object_unref>;
using ValueHandle = CHandle<SecretValue, secret_value_unref>;
using AttributeTable = CHandle<GHashTable, g_hash_table_unref>;
using VariantHandle = CHandle<GVariant, g_variant_unref>;

// Owns a GError set by a GLib call.
class GErrorSlot {
public:
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;
    ~GErrorSlot() {
        if (m_error != nullptr) g_error_free(m_error);
    }
    GError** out() { return &m_error; }
    GError* get() const { return m_error; }
    explicit operator bool() const { return m_error != nullptr; }

private:
    GError* m_error = nullptr;
};

// Items found by one search, released together.
class ItemList {
public:
    explicit ItemList(GList* items) : m_items(items) {}
    ItemList(ItemList&& other) noexcept : m_items(std::exchange(other.m_items, nullptr)) {}
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(m_items, g_object_unref); }

    std::size_t size() const { return g_list_length(m_items); }
    SecretItem* first() const { return m_items != nullptr ? SECRET_ITEM(m_items->data) : nullptr; }
    // Object paths of the items, for the ambiguous error (no secrets).
    std::string paths() const {
        std::string out;
        for (GList* node = m_items; node != nullptr; node = node->next) {
            if (!out.empty()) out += ", ";
            const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data));
            out += path != nullptr ? path : "(unknown item)";
        }
        return out;
    }

private:
    GList* m_items;
};

// Object paths returned by a search or an unlock, released together.
class PathList {
public:
    PathList() = default;
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;
    ~PathList() { g_strfreev(m_paths); }

    gchar*** out() { return &m_paths; }
    std::size_t size() const { return m_paths != nullptr ? g_strv_length(m_paths) : 0; }
    const gchar* at(std::size_t i) const { return m_paths[i]; }
    // Both lists' paths, for the ambiguous error (no secrets).
    std::string joined(const PathList& other) const {
        std::string out;
        for (const PathList* list : {this, &other}) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (!out.empty()) out += ", ";
                out += list->at(i);
            }
        }
        return out;
    }

private:
    gchar** m_paths = nullptr;
};

CredentialStoreError secret_service_error(const GError* error) {
    const std::string_view message = error != nullptr && error->message != nullptr
                                         ? std::string_view(error->message)
                                         : std::string_view("Secret Service call failed");
    if (error != nullptr && error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED) return CredentialStoreError::no_storage_access(message);
        // The item went away between the search and the call on it.
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return CredentialStoreError::no_entry();
    }
    return CredentialStoreError::platform_failure(message);
}

// Milliseconds as GDBus takes a call's time-out, at least 1 (0 would not
// mean "no time left").
int timeout_ms(std::chrono::milliseconds limit) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, INT_MAX));
}

// Cancels its GCancellable when `limit` passes before it is destroyed. The
// synchronous libsecret and GDBus calls given the cancellable then return
// G_IO_ERROR_CANCELLED, which bounds a connection to a service that accepted
// the call and never answers.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_cancellable(g_cancellable_new()), m_end(std::chrono::steady_clock::now() + limit) {
        m_watch = start_named_thread("talix-secret-service-deadline", [this](std::stop_token stop) {
            std::unique_lock lock(m_mutex);
            // Wakes early only when the owner is done (stop requested).
            m_wake.wait_until(lock, stop, m_end, [] { return false; });
            if (stop.stop_requested()) return;
            m_expired = true;
            g_cancellable_cancel(m_cancellable.get());
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        m_watch.request_stop();
        m_watch.join();
    }

    GCancellable* cancellable() const { return m_cancellable.get(); }
    bool expired() const {
        std::lock_guard lock(m_mutex);
        return m_expired;
    }
    std::chrono::milliseconds remaining() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    }

private:
    CHandle<GCancellable, g_object_unref> m_cancellable;
    std::chrono::steady_clock::time_point m_end;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_expired = false;
    std::jthread m_watch;  // last: stopped and joined before the rest goes
};

CredentialStoreError no_answer_within(std::chrono::milliseconds limit) {
    return CredentialStoreError::platform_failure(
        fmt::format("the Secret Service did not answer within {} ms", limit.count()));
}

// The inner texts of the unlock's own failures.
constexpr std::string_view UNLOCK_NOT_ANSWERED =
    "the keyring is locked and its unlock prompt has not been answered; unlock it in the desktop's prompt, then "
    "try again";
constexpr std::string_view UNLOCK_DISMISSED =
    "the keyring stayed locked; unlock it when the desktop asks, then try again";
constexpr std::string_view ITEM_LOCKED = "the keyring item is locked";

// One unlock prompt at a time for the whole store. The first caller that
// needs a locked item or collection opens the prompt on a thread of its
// own ("talix-secret-service-unlock"); whoever needs one while it is open
// joins it instead of opening a second. Each caller waits for the prompt at
// most its limit, holding no lock of the store, and the prompt stays open
// for the next caller when the limit passes. State shared with the prompt
// thread, which outlives the store if it must; its mutex is a leaf.
class UnlockFlight {
public:
    // Unlocks the objects at `paths` (items or collections) through `service`.
    CredentialResult<void> unlock(SecretService* service, std::vector<std::string> paths,
                                  std::chrono::milliseconds limit) {
        std::unique_lock lock(m_state->mutex);
        std::shared_ptr<Prompt> prompt = m_state->open;
        if (!prompt) {
            prompt = std::make_shared<Prompt>();
            try {
                start_prompt(m_state, prompt, ServiceHandle(SECRET_SERVICE(g_object_ref(service))), std::move(paths));
            } catch (const std::system_error&) {
                return fail(CredentialStoreError::platform_failure("the keyring's unlock could not be started"));
            }
            m_state->open = prompt;
        }
        if (!m_state->answered.wait_for(lock, limit, [&] { return prompt->done; }))
            return fail(CredentialStoreError::no_storage_access(UNLOCK_NOT_ANSWERED));
        if (prompt->error) return fail(*prompt->error);
        return {};
    }

private:
    struct Prompt {
        bool done = false;
        std::optional<CredentialStoreError> error;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable answered;
        std::shared_ptr<Prompt> open;
    };

    static void start_prompt(std::shared_ptr<State> state, std::shared_ptr<Prompt> prompt, ServiceHandle service,
                             std::vector<std::string> paths) {
        std::thread([state = std::move(state), prompt = std::move(prompt), service = std::move(service),
                     paths = std::move(paths)]() mutable {
            set_current_thread_name("talix-secret-service-unlock");
            std::vector<const gchar*> targets;
            for (const auto& path : paths) targets.push_back(path.c_str());
            targets.push_back(nullptr);
            PathList opened;
            GErrorSlot error;
            const gint count =
                secret_service_unlock_dbus_paths_sync(service.get(), targets.data(), nullptr, opened.out(), error.out());
            std::optional<CredentialStoreError> failure;
            // However the unlock failed (dismissed, no prompt could be
            // shown), what it was for stays locked.
            if (error) failure = CredentialStoreError::no_storage_access(secret_service_error(error.get()).text());
            else if (count < 1) failure = CredentialStoreError::no_storage_access(UNLOCK_DISMISSED);
            service.reset();
            std::lock_guard lock(state->mutex);
            prompt->done = true;
            prompt->error = std::move(failure);
            if (state->open == prompt) state->open.reset();
            state->answered.notify_all();
        }).detach();
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A found credential's item: its object path and whether it is locked.
struct ItemPath {
    std::string path;
    bool locked = false;
};

// Counts the changes of the Secret Service name's owner on one bus
// connection, as the bus daemon announces them (NameOwnerChanged), so the
// store knows the daemon it opened its session with is still the one behind
// the name without asking the bus before every call. The bus sends the
// signal before it routes any later call to a new owner, and the connection
// delivers its messages in order: a call whose reply came after the change
// finds the count already moved. Its filter runs on GDBus's worker thread.
class OwnerWatch {
public:
    OwnerWatch() = default;
    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;
    ~OwnerWatch() { stop(); }

    // Watches `connection` (stopping any earlier watch). False when the bus
    // refused the match rule: the caller then asks the bus every time.
    bool start(GDBusConnection* connection, std::chrono::milliseconds limit) {
        stop();
        auto* counter = new Counter();
        m_filter = g_dbus_connection_add_filter(connection, on_message, counter, release);
        m_connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
        m_counter = counter;
        GErrorSlot error;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
            g_variant_new("(s)", MATCH_RULE), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms(limit), nullptr, error.out());
        if (reply == nullptr) {
            stop();
            return false;
        }
        g_variant_unref(reply);
        m_matched = true;
        return true;
    }

    // The changes counted so far; none while nothing is watched.
    std::optional<std::uint64_t> changes() const {
        if (m_counter == nullptr) return std::nullopt;
        return m_counter->changes.load(std::memory_order_acquire);
    }

    bool watching(GDBusConnection* connection) const {
        return m_counter != nullptr && m_connection && m_connection.get() == connection &&
               !g_dbus_connection_is_closed(connection);
    }

    // Whether `connection` is the watched one and still open, and the owner
    // has not changed since `seen` was taken.
    bool unchanged_since(GDBusConnection* connection, std::optional<std::uint64_t> seen) const {
        return seen && watching(connection) && changes() == seen;
    }

    void stop() {
        if (m_connection && m_filter != 0) g_dbus_connection_remove_filter(m_connection.get(), m_filter);
        // The rule goes from a bus that is still there, without waiting.
        if (m_connection && m_matched && !g_dbus_connection_is_closed(m_connection.get()))
            g_dbus_connection_call(m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "RemoveMatch", g_variant_new("(s)", MATCH_RULE), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        m_matched = false;
        m_filter = 0;
        m_counter = nullptr;  // freed by GDBus once its filter can no longer run
        m_connection.reset();
    }

private:
    static constexpr const char* MATCH_RULE =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.freedesktop.secrets'";

    struct Counter {
        std::atomic<std::uint64_t> changes{0};
    };

    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
        if (g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0 ||
            g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus") != 0 ||
            g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0)
            return message;
        GVariant* body = g_dbus_message_get_body(message);
        if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return message;
        const gchar* name = nullptr;
        g_variant_get_child(body, 0, "&s", &name);
        if (g_strcmp0(name, SECRET_SERVICE_BUS_NAME) == 0)
            static_cast<Counter*>(data)->changes.fetch_add(1, std::memory_order_release);
        return message;
    }
    static void release(gpointer data) { delete static_cast<Counter*>(data); }

    CHandle<GDBusConnection, g_object_unref> m_connection;
    guint m_filter = 0;
    bool m_matched = false;
    Counter* m_counter = nullptr;
};

class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds unlock_wait) : m_unlock_wait(unlock_wait) {}

    CredentialResult<void> connect(std::chrono::milliseconds limit) override {
        std::lock_guard lock(m_mutex);
        auto service = current_service(limit);
        if (!service) return fail(std::move(service).error());
        return {};
    }

    // By object path: one search and one transfer of the secret, without
    // building an item object (its properties and its signal match rule
    // would cost three more round trips on the bus for every read, and
    // each item object made keeps memory in libsecret 0.20).
    CredentialResult<SecretBuffer> read(std::string_view service_name, std::string_view user) override {
        std::lock_guard lock(m_mutex);
        return on_current_service([&](SecretService* service) -> CredentialResult<SecretBuffer> {
            auto path = find_one_path(service, service_name, user);
            if (!path) return fail(std::move(path).error());
            if (path->locked) return fail(CredentialStoreError::no_storage_access(ITEM_LOCKED));
            auto bytes = bytes_at(service, path->path);
            if (bytes) remember(service_name, user, path->path);
            return bytes;
        });
    }

    CredentialResult<void> write(std::string_view service_name, std::string_view user,
                                 std::span<const std::uint8_t> secret) override {
        std::lock_guard lock(m_mutex);
        return on_current_service([&](SecretService* service) -> CredentialResult<void> {
            auto written = write_known_or_found(service, service_name, user, secret);
            if (!written) return fail(std::move(written).error());
            return {};
        });
    }

    // The secret read again from the item the write has just gone to, under
    // the same check of the service's owner and the same search: a separate
    // read would ask both again and find that item.
    CredentialResult<SecretBuffer> write_and_read_back(std::string_view service_name, std::string_view user,
                                                       std::span<const std::uint8_t> secret) override {
        std::lock_guard lock(m_mutex);
        return on_current_service([&](SecretService* service) -> CredentialResult<SecretBuffer> {
            auto path = write_known_or_found(service, service_name, user, secret);
            if (!path) return fail(std::move(path).error());
            auto bytes = bytes_at(service, *path);
            if (!bytes) forget();
            return bytes;
        });
    }

    CredentialResult<void> unlock_default_collection() override {
        // Twice at most: a prompt this call joined may have been opened for
        // something else.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ServiceHandle service;
            std::string path;
            {
                std::lock_guard lock(m_mutex);
                auto current = current_service(SECRET_SERVICE_CONNECT_LIMIT);
                if (!current) return fail(std::move(current).error());
                auto collection = default_collection(*current);
                if (!collection) return fail(std::move(collection).error());
                if (!secret_collection_get_locked(collection->get())) return {};
                service.reset(SECRET_SERVICE(g_object_ref(*current)));
                path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection->get()));
            }
            auto unlocked = m_unlock.unlock(service.get(), {std::move(path)}, m_unlock_wait);
            if (!unlocked) return fail(std::move(unlocked).error());
        }
        return fail(CredentialStoreError::no_storage_access("the default keyring collection is locked"));
    }

    CredentialResult<bool> unlock_item(std::string_view service_name, std::string_view user) override {
        for (int attempt = 0; attempt < 2; ++attempt) {
            ServiceHandle service;
            std::string path;
            {
                std::lock_guard lock(m_mutex);
                auto current = current_service(SECRET_SERVICE_CONNECT_LIMIT);
                if (!current) return fail(std::move(current).error());
                auto found = find_one_path(*current, service_name, user);
                if (!found) {
                    // No item, or several: the operation itself says so.
                    if (found.error().is_no_entry() || found.error().kind() == CredentialErrorKind::Ambiguous)
                        return false;
                    return fail(std::move(found).error());
                }
                if (!found->locked) return true;
                service.reset(SECRET_SERVICE(g_object_ref(*current)));
                path = std::move(found->path);
            }
            auto unlocked = m_unlock.unlock(service.get(), {std::move(path)}, m_unlock_wait);
            if (!unlocked) return fail(std::move(unlocked).error());
        }
        return fail(CredentialStoreError::no_storage_access(ITEM_LOCKED));
    }

    CredentialResult<void> remove(std::string_view service_name, std::string_view user) override {
        std::lock_guard lock(m_mutex);
        auto service = current_service(SECRET_SERVICE_CONNECT_LIMIT);
        if (!service) return fail(std::move(service).error());
        forget();
        auto items = find_one(*service, service_name, user);
        if (!items) return fail(std::move(items).error());
        if (secret_item_get_locked(items->first())) return fail(CredentialStoreError::no_storage_access(ITEM_LOCKED));
        GErrorSlot error;
        if (!secret_item_delete_sync(items->first(), nullptr, error.out())) {
            return fail(secret_service_error(error.get()));
        }
        return {};
    }

private:
    // The item this store last read or wrote for one (service, user): its
    // object path, valid while the service it was found through is open.
    struct KnownItem {
        std::string service;
        std::string user;
        std::string path;
    };

    void remember(std::string_view service_name, std::string_view user, const std::string& path) {
        m_known = KnownItem{std::string(service_name), std::string(user), path};
    }
    void forget() { m_known.reset(); }

    // write_locked, straight to the item last read or written for the pair
    // when there is one: SetSecret on it, without searching the collections
    // again. Should that fail in any way (the item deleted or made again by
    // another client, or locked since), the search decides as it always
    // does, with its own answers. Caller holds m_mutex.
    CredentialResult<std::string> write_known_or_found(SecretService* service, std::string_view service_name,
                                                       std::string_view user, std::span<const std::uint8_t> secret) {
        if (m_known && m_known->service == service_name && m_known->user == user) {
            ValueHandle value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                               static_cast<gssize>(secret.size()), "text/plain"));
            std::string path = m_known->path;
            if (set_secret_at(service, path, value.get())) return path;
        }
        forget();
        auto path = write_locked(service, service_name, user, secret);
        if (path) remember(service_name, user, *path);
        return path;
    }

    // Replaces the secret of the one matching item, or creates the item in
    // the default collection when there is none; the item's object path.
    // Caller holds m_mutex.
    static CredentialResult<std::string> write_locked(SecretService* service, std::string_view service_name,
                                                      std::string_view user, std::span<const std::uint8_t> secret) {
        // libsecret copies the bytes into its own wiped memory.
        ValueHandle value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                           static_cast<gssize>(secret.size()), "text/plain"));
        auto existing = find_one_path(service, service_name, user);
        if (existing) {
            if (existing->locked) return fail(CredentialStoreError::no_storage_access(ITEM_LOCKED));
            auto set = set_secret_at(service, existing->path, value.get());
            if (!set) return fail(std::move(set).error());
            return std::move(existing->path);
        }
        if (!existing.error().is_no_entry()) return fail(std::move(existing).error());

        GErrorSlot error;

        auto collection = default_collection(service);
        if (!collection) return fail(std::move(collection).error());
        if (secret_collection_get_locked(collection->get()))
            return fail(CredentialStoreError::no_storage_access("the default keyring collection is locked"));
        const std::string service_text(service_name);
        const std::string user_text(user);
        AttributeTable attributes = lookup_attributes(service_text, user_text);
        const std::string label = fmt::format("TALIX OS: {}@{}", user, service_name);
        // REPLACE: should another process have created the item since our
        // search, its secret is replaced instead of a second item appearing.
        ItemHandle created(secret_item_create_sync(collection->get(), nullptr, attributes.get(), label.c_str(),
                                                   value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
        if (!created) return fail(secret_service_error(error.get()));
        const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.get()));
        if (path == nullptr) return fail(CredentialStoreError::platform_failure("the keyring item made has no path"));
        return std::string(path);
    }

    // The secret of the unlocked item at `path`, copied out of libsecret's
    // value.
    static CredentialResult<SecretBuffer> bytes_at(SecretService* service, const std::string& path) {
        auto value = secret_at(service, path);
        if (!value) return fail(std::move(value).error());
        gsize length = 0;
        const gchar* bytes = secret_value_get(value->get(), &length);
        return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
    }

    static AttributeTable lookup_attributes(const std::string& service, const std::string& user) {
        // Keys and values are borrowed from the caller's strings.
        AttributeTable table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(user.c_str()));
        return table;
    }

    static CredentialResult<ItemList> find(SecretService* service, std::string_view service_name,
                                           std::string_view user) {
        const std::string service_text(service_name);
        const std::string user_text(user);
        AttributeTable attributes = lookup_attributes(service_text, user_text);
        GErrorSlot error;
        // Locked items are found as they are; unlocking is unlock_item()'s.
        GList* found =
            secret_service_search_sync(service, nullptr, attributes.get(), SECRET_SEARCH_ALL, nullptr, error.out());
        ItemList items(found);
        if (error) return fail(secret_service_error(error.get()));
        return items;
    }

    // The secret of the item at `path`, transferred under the service's
    // session: GetSecrets called here and its reply decoded by libsecret.
    // secret_service_get_secret_for_dbus_path_sync does the same, but the
    // libsecret of Debian 12 (0.20.5) never releases that call's reply, so
    // every read through it kept about 1.3 KB for good. A locked item is
    // left out of the reply.
    static CredentialResult<ValueHandle> secret_at(SecretService* service, const std::string& path) {
        GErrorSlot error;
        const gchar* session = secret_service_get_session_dbus_path(service);
        if (session == nullptr) {
            if (!secret_service_ensure_session_sync(service, nullptr, error.out()))
                return fail(secret_service_error(error.get()));
            session = secret_service_get_session_dbus_path(service);
            if (session == nullptr)
                return fail(CredentialStoreError::platform_failure("the Secret Service opened no session"));
        }
        const gchar* paths[] = {path.c_str()};
        VariantHandle reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "GetSecrets",
                                                   g_variant_new("(@aoo)", g_variant_new_objv(paths, 1), session),
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error.out()));
        if (!reply) {
            // The service's own error name goes, as libsecret's calls drop it.
            if (error) g_dbus_error_strip_remote_error(error.get());
            return fail(secret_service_error(error.get()));
        }
        if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(a{o(oayays)})")))
            return fail(CredentialStoreError::platform_failure("the Secret Service answered GetSecrets in another form"));
        VariantHandle secrets(g_variant_get_child_value(reply.get(), 0));
        VariantHandle secret(g_variant_lookup_value(secrets.get(), path.c_str(), G_VARIANT_TYPE("(oayays)")));
        if (!secret) return fail(CredentialStoreError::no_storage_access("the keyring item is locked"));
        ValueHandle value(secret_service_decode_dbus_secret(service, secret.get()));
        if (!value) return fail(CredentialStoreError::platform_failure("the keyring item's secret could not be decoded"));
        return value;
    }

    // Replaces the secret of the item at `path`, sent under the service's
    // session: SetSecret called here, as secret_at reads, without building
    // an item object (a search of whole items, their properties and signal
    // match rules would cost several more round trips on the bus).
    static CredentialResult<void> set_secret_at(SecretService* service, const std::string& path, SecretValue* value) {
        GErrorSlot error;
        if (secret_service_get_session_dbus_path(service) == nullptr &&
            !secret_service_ensure_session_sync(service, nullptr, error.out()))
            return fail(secret_service_error(error.get()));
        GVariant* encoded = secret_service_encode_dbus_secret(service, value);
        if (encoded == nullptr)
            return fail(CredentialStoreError::platform_failure("the secret could not be encoded for the keyring"));
        VariantHandle held(g_variant_ref_sink(encoded));
        VariantHandle reply(g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
            path.c_str(), "org.freedesktop.Secret.Item", "SetSecret", g_variant_new("(@(oayays))", held.get()),
            G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error.out()));
        if (!reply) {
            if (error) g_dbus_error_strip_remote_error(error.get());
            return fail(secret_service_error(error.get()));
        }
        return {};
    }

    // The one matching item: none is no entry, several are ambiguous.
    static CredentialResult<ItemList> find_one(SecretService* service, std::string_view service_name,
                                               std::string_view user) {
        auto items = find(service, service_name, user);
        if (!items) return fail(std::move(items).error());
        if (items->size() == 0) return fail(CredentialStoreError::no_entry());
        if (items->size() > 1) return fail(CredentialStoreError::ambiguous(items->size(), items->paths()));
        return items;
    }

    // The object path of the one matching item and whether it is locked:
    // none is no entry, several (locked or not) are ambiguous.
    static CredentialResult<ItemPath> find_one_path(SecretService* service, std::string_view service_name,
                                                    std::string_view user) {
        const std::string service_text(service_name);
        const std::string user_text(user);
        AttributeTable attributes = lookup_attributes(service_text, user_text);
        GErrorSlot error;
        PathList unlocked;
        PathList locked;
        if (!secret_service_search_for_dbus_paths_sync(service, nullptr, attributes.get(), nullptr, unlocked.out(),
                                                       locked.out(), error.out())) {
            return fail(secret_service_error(error.get()));
        }
        const std::size_t count = unlocked.size() + locked.size();
        if (count == 0) return fail(CredentialStoreError::no_entry());
        if (count > 1) return fail(CredentialStoreError::ambiguous(count, unlocked.joined(locked)));
        if (unlocked.size() == 1) return ItemPath{unlocked.at(0), false};
        return ItemPath{locked.at(0), true};
    }

    static CredentialResult<CollectionHandle> default_collection(SecretService* service) {
        GErrorSlot error;
        CollectionHandle collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, nullptr, error.out()));
        if (error) return fail(secret_service_error(error.get()));
        if (!collection) return fail(CredentialStoreError::no_default_store());
        return collection;
    }

    // Unique bus name now owning the Secret Service name, or none. The bus
    // daemon answers this itself; `limit` bounds the wait all the same.
    static std::optional<std::string> bus_owner(SecretService* service, std::chrono::milliseconds limit) {
        GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
        if (connection == nullptr) return std::nullopt;
        GErrorSlot error;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", SECRET_SERVICE_BUS_NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            timeout_ms(limit), nullptr, error.out());
        if (reply == nullptr) return std::nullopt;
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner != nullptr ? owner : "";
        g_variant_unref(reply);
        return out;
    }

    // The open service, reopened when the keyring daemon behind the bus
    // name changed: a session opened with the previous daemon is unknown to
    // the new one, and every transfer of a secret would fail. While the
    // watch of the name (OwnerWatch) has counted no change on the service's
    // open connection since the owner was last asked for, the bus is not
    // asked again; without a watch it is asked every time. Opening waits at
    // most `limit`. Caller holds m_mutex.
    CredentialResult<SecretService*> current_service(std::chrono::milliseconds limit) {
        if (m_service) {
            GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(m_service.get()));
            if (m_owner_watch.unchanged_since(connection, m_seen)) return m_service.get();
            // Taken before the question: a change during it is counted after.
            const auto seen = m_owner_watch.changes();
            auto owner = bus_owner(m_service.get(), limit);
            if (owner && *owner == m_owner) {
                m_seen = seen;
                return m_service.get();
            }
            m_service.reset();
            m_owner.clear();
            m_seen.reset();
            forget();
        }
        Deadline deadline(limit);
        GErrorSlot error;
        ServiceHandle service(static_cast<SecretService*>(secret_service_open_sync(
            SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), error.out())));
        if (!service) {
            if (deadline.expired()) return fail(no_answer_within(limit));
            return fail(secret_service_error(error.get()));
        }
        GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
        if (connection != nullptr && !m_owner_watch.watching(connection))
            (void)m_owner_watch.start(connection, deadline.remaining());
        const auto seen = m_owner_watch.changes();
        auto owner = bus_owner(service.get(), deadline.remaining());
        if (!owner) return fail(CredentialStoreError::platform_failure("the Secret Service left the session bus"));
        m_owner = std::move(*owner);
        m_service = std::move(service);
        m_seen = seen;
        return m_service.get();
    }

    // Runs `op` on the current service, and once more on the service opened
    // anew when it failed while the name's owner changed under it (a new
    // daemon answered a call made under the old one's session). Caller holds
    // m_mutex.
    template <class Op>
    auto on_current_service(Op op) -> decltype(op(static_cast<SecretService*>(nullptr))) {
        for (int attempt = 0;; ++attempt) {
            auto service = current_service(SECRET_SERVICE_CONNECT_LIMIT);
            if (!service) return fail(std::move(service).error());
            const auto seen = m_seen;
            auto result = op(*service);
            if (result || attempt > 0 || !seen) return result;
            GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(*service));
            if (m_owner_watch.unchanged_since(connection, seen)) return result;
        }
    }

    // Serialises every call into libsecret through this store but the
    // unlock prompt, and guards the cached service. Held only for calls the
    // service answers itself, never while a person is asked: an unlock
    // releases it first. Nothing else is taken while it is held.
    std::mutex m_mutex;
    ServiceHandle m_service;
    std::string m_owner;
    // Counts the owner's changes; m_seen is its count when m_owner was last
    // confirmed.
    OwnerWatch m_owner_watch;
    std::optional<std::uint64_t> m_seen;
    std::optional<KnownItem> m_known;
    const std::chrono::milliseconds m_unlock_wait;
    UnlockFlight m_unlock;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store() {
    // Never destroyed: releasing D-Bus objects during exit races GLib's own
    // tear-down, and the process-wide connection lives until exit anyway.
    static const auto* store =
        new std::shared_ptr<SecretStore>(std::make_shared<SecretServiceStore>(SECRET_SERVICE_UNLOCK_WAIT));
    return *store;
}

std::shared_ptr<SecretStore> secret_service_store_waiting(std::chrono::milliseconds unlock_wait) {
    return std::make_shared<SecretServiceStore>(unlock_wait);
}

}  // namespace talix::keyring
