#include "ondova/crypto/data_keys.h"

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "crypto/random.h"
#include "crypto/uuid.h"
#include "ondova/crypto/db_location.h"
#include "ondova/crypto/errors.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

namespace {

std::atomic<KeyRegisteredObserver> g_key_registered_observer{nullptr};

// Creation of a first key is a check-then-create over the keyring and the
// registry. Without a guard, two threads that both find no active key would
// each write a keyring entry, and the later insert would fail on the unique
// active index, failing a seal that had every reason to succeed. The locks are
// striped by database file: callers for one file always meet on the same
// lock, callers for different files rarely wait for each other, and the set
// never grows. They guard no memory, only the order of calls, so a holder
// that fails leaves nothing to poison.
constexpr std::size_t CREATION_LOCK_STRIPES = 16;

std::mutex& creation_lock_for(storage::Connection& db) {
    static std::array<std::mutex, CREATION_LOCK_STRIPES> locks;
    std::size_t hash = 0;
    if (auto location = continuity_db_location(db)) {
        hash = location->identity ? std::hash<std::uint64_t>{}(location->identity->device * 1000003u ^
                                                               location->identity->inode)
                                  : std::hash<std::string>{}(location->path);
    }
    // Databases without a file (in memory) are private to their connection
    // and all share stripe 0, which only costs them a little waiting.
    return locks[hash % CREATION_LOCK_STRIPES];
}

std::string now_rfc3339_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Result<ActiveDataKey> create_active_key(storage::Connection& db, ContinuityKeyStore& store) {
    const std::string hex = talix::crypto::Uuid::random_v4().compact();
    std::string key_id = std::string(CONTINUITY_KEY_ID_PREFIX) + hex;
    const std::string account = std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) + hex;

    SecretBuffer key(CONTINUITY_KEY_SIZE);
    talix::crypto::fill_random(key.mutable_bytes());

    TRY(store.store(account, key));

    auto inserted = db.execute(
        "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, status, "
        "created_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5)",
        key_id, CONTINUITY_KEYRING_SERVICE, account, CONTINUITY_KEY_ALGORITHM, now_rfc3339_seconds());
    if (!inserted) {
        // Nothing refers to the entry just written; remove it so the keyring
        // holds no orphan. Its own failure changes nothing for the caller.
        (void)store.remove(account);
        key.clear();
        return fail(std::string(STORAGE_UNAVAILABLE));
    }

    if (auto observer = g_key_registered_observer.load(std::memory_order_acquire)) observer(db);
    return ActiveDataKey{std::move(key_id), std::move(key)};
}

}  // namespace

void set_key_registered_observer(KeyRegisteredObserver observer) noexcept {
    g_key_registered_observer.store(observer, std::memory_order_release);
}

Result<bool> table_exists(storage::Connection& db, std::string_view table) {
    auto count = db.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                              [](const storage::Statement& row) { return row.column_int64(0); }, table);
    if (!count) return fail(std::string(STORAGE_UNAVAILABLE));
    return count->value_or(0) == 1;
}

Result<std::optional<std::string>> active_key_id(storage::Connection& db) {
    // Kept prepared: every sealed value asks for it.
    auto id = db.query_one_cached("SELECT key_id FROM ondova_continuity_crypto_keys WHERE status = 'active'",
                                  [](const storage::Statement& row) { return row.column_text(0); });
    if (!id) return fail(std::string(STORAGE_UNAVAILABLE));
    return std::move(*id);
}

Result<SecretBuffer> load_key(storage::Connection& db, ContinuityKeyStore& store, std::string_view key_id) {
    // Kept prepared: a list of sealed values asks once per value.
    auto account = db.query_one_cached(
        "SELECT keyring_account FROM ondova_continuity_crypto_keys WHERE key_id = ?1 AND status <> 'retired'",
        [](const storage::Statement& row) { return row.column_text(0); }, key_id);
    if (!account) return fail(std::string(STORAGE_UNAVAILABLE));
    if (!*account) return fail(std::string(KEY_MISSING));

    auto key = TRY(store.load(**account));
    if (!key) return fail(std::string(KEY_MISSING));
    return std::move(*key);
}

Result<ActiveDataKey> ensure_active_key(storage::Connection& db, ContinuityKeyStore& store) {
    if (auto id = TRY(active_key_id(db))) {
        auto key = TRY(load_key(db, store, *id));
        return ActiveDataKey{std::move(*id), std::move(key)};
    }

    std::lock_guard creating(creation_lock_for(db));
    // Another thread may have registered the key while this one waited.
    if (auto id = TRY(active_key_id(db))) {
        auto key = TRY(load_key(db, store, *id));
        return ActiveDataKey{std::move(*id), std::move(key)};
    }
    return create_active_key(db, store);
}

}  // namespace talix::ondova::crypto
